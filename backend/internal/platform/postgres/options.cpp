#include "internal/platform/postgres/options.h"

#include <algorithm>
#include <cstdlib>

#include "internal/platform/dotenv/environment.h"

namespace platform::postgres {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void addSecret(std::vector<std::string>& secrets, std::string_view s) {
  if (!s.empty()) secrets.emplace_back(s);
}

// Whether the secret found at [at, end) of text stands there as a value:
// the whole content between two equal quotes (as libpq and the server
// quote values back), or what follows "password=" up to a blank, a quote
// or the end (a connection string). A secret met anywhere else is part of
// the message's own words.
bool standsAsValue(std::string_view text, size_t at, size_t end) {
  const char before = at > 0 ? text[at - 1] : '\0';
  const char after = end < text.size() ? text[end] : '\0';
  if ((before == '"' || before == '\'') && after == before) return true;
  const bool valueEnds = end == text.size() || after == ' ' || after == '\t' || after == '\n' || after == '"' ||
                         after == '\'';
  return valueEnds && text.substr(0, at).ends_with("password=");
}

}  // namespace

const std::string kBoundLockWait = std::string("SELECT pg_catalog.set_config('lock_timeout', '") +
                                   kDefaultLockTimeout +
                                   "', false) WHERE pg_catalog.current_setting('lock_timeout') OPERATOR(pg_catalog.=) '0'";

void DropRedirectingEnvironment() { dotenv::Unset({"PGHOSTADDR", "PGSERVICE"}); }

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
  // libpq falls back to it when no password is given.
  if (isSet("PGPASSWORD")) addSecret(secrets, std::getenv("PGPASSWORD"));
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
    for (size_t at = text.find(secret); at != std::string::npos;) {
      if (standsAsValue(text, at, at + secret.size())) {
        text.replace(at, secret.size(), kMask);
        at = text.find(secret, at + kMask.size());
      } else {
        at = text.find(secret, at + 1);
      }
    }
  }
  return text;
}

}  // namespace platform::postgres
