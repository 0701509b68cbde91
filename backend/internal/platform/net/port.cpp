#include "internal/platform/net/port.h"

#include <string>

#include "internal/platform/slog/format.h"

namespace platform::net {

// Resolvers take service names and cut numbers to 16 bits ("112636" would
// reach port 47100), and libpq reads a port only when it connects: the
// rule is checked here, before anything is dialled.
Result<uint16_t> PortNumber(std::string_view port) {
  bool digits = !port.empty();
  unsigned value = 0;  // stops growing past 65535, so it cannot overflow
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    if (digits && value <= 65535) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (digits && value >= 1 && value <= 65535) return static_cast<uint16_t>(value);
  std::string text = "invalid port ";
  slog::AppendQuoted(text, port);
  return Fail(text);
}

Result<> CheckPort(std::string_view port) {
  if (auto number = PortNumber(port); !number) return Fail(number.error());
  return {};
}

}  // namespace platform::net
