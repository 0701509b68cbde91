/*
 * Turns environment text into typed settings. readEnvVariables walks the field table, and the type
 * of member pointer held in each entry picks the store overload, which keeps the text or sends it
 * through parseBool or parseInt64. Failures travel back as results, gaining the field's name and
 * key on the way out.
 */
#include "internal/config/env_reader.h"

#include <cstdlib>
#include <string>
#include <variant>

#include "internal/platform/slog/format.h"

namespace config {

namespace {

// Only boolean and integer values reach a conversion failure, and those
// are never secrets, so the failure may show the value.
std::string quoted(std::string_view s) {
  std::string out;
  platform::slog::AppendQuoted(out, s);
  return out;
}

std::unexpected<platform::Error> badInteger(std::string_view text, const std::string& why) {
  return platform::Fail("invalid integer " + quoted(text) + " (" + why + ")");
}

// 99 lies above every base in use, so the caller's one test against the base rejects foreign
// characters and too-large digits alike.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Splits off the base prefix: 0x, 0o, 0b or a bare leading 0 (which, like
// the others, may be followed by an underscore).
int basePrefix(std::string_view& digits) {
  // A lone "0" stays decimal with its digit kept, so parseInt64 still counts a digit.
  if (digits.size() < 2 || digits[0] != '0') return 10;
  switch (digits[1]) {
    case 'x': case 'X': digits.remove_prefix(2); return 16;
    case 'o': case 'O': digits.remove_prefix(2); return 8;
    case 'b': case 'B': digits.remove_prefix(2); return 2;
    default: digits.remove_prefix(1); return 8;
  }
}

platform::Result<> store(std::string& field, const char* value) {
  field = value;
  return {};
}

platform::Result<> store(bool& field, const char* value) {
  auto parsed = parseBool(value);
  if (!parsed) return platform::Fail(parsed.error());
  field = *parsed;
  return {};
}

platform::Result<> store(int64_t& field, const char* value) {
  auto parsed = parseInt64(value);
  if (!parsed) return platform::Fail(parsed.error());
  field = *parsed;
  return {};
}

}  // namespace

std::span<const EnvField> envFields() { return kEnvFields; }

platform::Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return platform::Fail("invalid boolean " + quoted(text) +
                        " (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)");
}

platform::Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // Taken before basePrefix runs, since that call strips the prefix from digits.
  const bool prefixed = digits.size() >= 2 && digits[0] == '0';
  const int base = basePrefix(digits);
  // The negative side reaches one further: INT64_MIN has magnitude 2^63.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t value = 0;
  bool afterDigit = prefixed;  // an underscore may follow the prefix
  bool anyDigit = false;
  for (char c : digits) {
    if (c == '_') {
      if (!afterDigit) return badInteger(text, "misplaced underscore");
      afterDigit = false;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) {
      return badInteger(text, quoted(std::string_view(&c, 1)) + " is not a base-" + std::to_string(base) + " digit");
    }
    // Tested before multiplying, so value never wraps. In base 10, 922337203685477580 followed by
    // 7 just fits; followed by 8 the quotient drops to 922337203685477579 and the text fails.
    if (value > (limit - uint64_t(d)) / uint64_t(base)) {
      return platform::Fail("integer " + quoted(text) + " is out of the 64-bit range");
    }
    value = value * uint64_t(base) + uint64_t(d);
    afterDigit = anyDigit = true;
  }
  // Comes before the underscore test, because empty text also leaves afterDigit false.
  if (!anyDigit) return badInteger(text, "no digits");
  if (!afterDigit) return badInteger(text, "misplaced underscore");
  // Negated while unsigned: 2^63 has no positive int64_t to negate.
  return negative ? int64_t(0 - value) : int64_t(value);
}

platform::Result<> readEnvVariables(EnvVariables& env) {
  for (const EnvField& field : kEnvFields) {
    if (field.key == nullptr) continue;
    const char* value = std::getenv(field.key);
    // A variable set to empty text is present: it empties a text field but fails a boolean or
    // integer one.
    if (value == nullptr) continue;
    platform::Result<> stored = std::visit([&](auto member) { return store(env.*member, value); }, field.member);
    // Fields stored before the failure keep their new values.
    if (!stored) {
      return platform::Wrapf(std::string("parsing field ") + field.name + " env " + field.key, stored.error());
    }
  }
  return {};
}

}  // namespace config
