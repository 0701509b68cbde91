// The connection-string rewrite: it accepts exactly the
// key=value strings a libpq-style reading accepts, names the last dbname,
// and its output reads again to the same parameters with every dbname
// replaced; rewriting the output again changes nothing. Where every key is
// one libpq knows, libpq itself must read the same values.
//
// Input: the connection string, optionally followed by a NUL byte and the
// new database name (else "postgres").

#include <libpq-fe.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/postgres/dsn.h"
#include "internal/platform/postgres/postgres.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Check;
using Params = std::vector<std::pair<std::string, std::string>>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// libpq's reading of a key=value string: a key runs to "=" or white space;
// white space may stand around "="; a value is bare (to white space) or in
// single quotes, and in both a backslash takes the next character as it is.
std::optional<Params> referenceRead(std::string_view s) {
  Params out;
  size_t i = 0, n = s.size();
  while (true) {
    while (i < n && isSpace(s[i])) ++i;
    if (i == n) return out;
    size_t keyStart = i;
    while (i < n && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string key(s.substr(keyStart, i - keyStart));
    while (i < n && isSpace(s[i])) ++i;
    if (i == n || s[i] != '=') return std::nullopt;
    ++i;
    while (i < n && isSpace(s[i])) ++i;
    std::string value;
    bool quotedValue = i < n && s[i] == '\'';
    if (quotedValue) ++i;
    bool closed = !quotedValue;
    while (i < n) {
      char c = s[i++];
      if (c == '\\') {
        if (i < n) value += s[i++];
      } else if (quotedValue && c == '\'') {
        closed = true;
        break;
      } else if (!quotedValue && isSpace(c)) {
        break;
      } else {
        value += c;
      }
    }
    if (!closed) return std::nullopt;
    out.emplace_back(std::move(key), std::move(value));
  }
}

const std::set<std::string>& libpqKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> k;
    platform::postgres::ConninfoPtr options(PQconndefaults());
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) k.insert(o->keyword);
    k.erase("requiressl");  // libpq maps it onto sslmode
    return k;
  }();
  return keywords;
}

// The value libpq ends up with for each key: the last one given.
std::map<std::string, std::string> lastValues(const Params& params) {
  std::map<std::string, std::string> last;
  for (const auto& [k, v] : params) last[k] = v;
  return last;
}

// Where libpq can read s (no NUL inside, not the URL form, every key one it
// knows), it must accept it and read the same last values.
void checkAgainstLibpq(std::string_view s, const std::optional<Params>& ours) {
  if (s.find('\0') != std::string_view::npos) return;
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) return;
  if (ours) {
    for (const auto& [k, v] : *ours) {
      if (!libpqKeywords().contains(k)) return;
    }
  }
  std::string text(s);
  char* err = nullptr;
  platform::postgres::ConninfoPtr options(PQconninfoParse(text.c_str(), &err));
  if (err != nullptr) PQfreemem(err);
  if (!ours) {
    // A string we refuse may still carry an unknown key before the fault;
    // libpq must refuse it either way.
    Check(options == nullptr, "libpq reads a string we refuse");
    return;
  }
  Check(options != nullptr, "libpq refuses a string we read");
  auto want = lastValues(*ours);
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    auto it = want.find(o->keyword);
    if (it == want.end()) {
      Check(o->val == nullptr, "libpq reads a key that is not there");
    } else {
      Check(o->val != nullptr && it->second == o->val, "libpq reads another value");
    }
  }
}

void checkFailure(const platform::Result<platform::postgres::RewrittenDsn>& got, const char* text, const char* what) {
  Check(!got.has_value(), what);
  Check(got.error().Text() == text, "a failure with another text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view dsn = input, newDbName = "postgres";
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    dsn = input.substr(0, nul);
    newDbName = input.substr(nul + 1);
    newDbName = newDbName.substr(0, newDbName.find('\0'));
  }

  auto params = referenceRead(dsn);
  checkAgainstLibpq(dsn, params);
  auto got = platform::postgres::RewriteDbName(dsn, newDbName);
  // A URL, blanks before it or not, is refused as what it is.
  std::string_view start = dsn.substr(std::min(dsn.find_first_not_of(" \t\n\r\f\v"), dsn.size()));
  if (start.starts_with("postgres://") || start.starts_with("postgresql://")) {
    checkFailure(got, "a URL is not supported, write it as key=value pairs", "a URL was accepted");
    return 0;
  }
  if (!params) {
    checkFailure(got, "invalid DSN token", "a string libpq cannot read was accepted");
    return 0;
  }

  std::string lastDbName;
  for (const auto& [k, v] : *params) {
    if (k == "dbname") lastDbName = v;
  }
  if (lastDbName.empty()) {
    checkFailure(got, "DSN missing dbname", "a string without a dbname was accepted");
    return 0;
  }
  Check(got.has_value(), "a readable string with a dbname was refused");
  Check(got->origDbName == lastDbName, "the target is not the last dbname");

  auto again = referenceRead(got->rewritten);
  Check(again.has_value(), "the rewritten string cannot be read");
  Params want = *params;
  for (auto& [k, v] : want) {
    if (k == "dbname") v = std::string(newDbName);
  }
  Check(*again == want, "the rewritten string reads to other parameters");
  checkAgainstLibpq(got->rewritten, again);

  auto twice = platform::postgres::RewriteDbName(got->rewritten, newDbName);
  if (newDbName.empty()) {
    checkFailure(twice, "DSN missing dbname", "an empty new dbname was accepted");
    return 0;
  }
  Check(twice.has_value(), "the rewritten string cannot be rewritten again");
  Check(twice->origDbName == newDbName, "the rewritten string names another database");
  Check(twice->rewritten == got->rewritten, "rewriting again changes the string");
  return 0;
}
