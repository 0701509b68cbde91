#include "internal/platform/postgres/options.h"

#include <algorithm>
#include <cstdlib>

namespace platform::postgres {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void addSecret(std::vector<std::string>& secrets, std::string_view s) {
  if (!s.empty()) secrets.emplace_back(s);
}

}  // namespace

std::vector<Param> WithDefaultConnectTimeout(std::span<const Param> params) {
  std::vector<Param> out(params.begin(), params.end());
  bool named = std::ranges::any_of(params, [](const Param& p) { return p.keyword == "connect_timeout"; });
  if (!named && !isSet("PGCONNECT_TIMEOUT")) out.push_back({"connect_timeout", kDefaultConnectTimeout});
  return out;
}

std::vector<std::string> SecretsOf(std::span<const Param> params) {
  constexpr std::string_view kMarker = "password=";
  std::vector<std::string> secrets;
  for (const Param& p : params) {
    if (p.keyword == "password") addSecret(secrets, p.value);
    for (size_t at = p.value.find(kMarker); at != std::string::npos; at = p.value.find(kMarker, at + 1)) {
      addSecret(secrets, p.value);
      addSecret(secrets, std::string_view(p.value).substr(at + kMarker.size()));
    }
  }
  // libpq falls back to these when no password is given; the command's
  // own instance password is masked wherever it turns up.
  for (const char* name : {"PGPASSWORD", "TEST_POSTGRES_PASSWORD"}) {
    if (isSet(name)) addSecret(secrets, std::getenv(name));
  }
  // Longest first, so no piece of a longer secret survives a shorter one.
  std::ranges::sort(secrets, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string Masked(std::string text, std::span<const std::string> secrets) {
  constexpr std::string_view kMask = "***";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

}  // namespace platform::postgres
