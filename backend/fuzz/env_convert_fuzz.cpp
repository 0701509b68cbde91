// The environment reader's conversions: an integer is accepted exactly when
// a small reference reading of the same rules accepts it, with the same
// value; a boolean exactly for the twelve spellings. Failures have their
// documented texts.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/config/env_reader.h"
#include "internal/platform/slog/format.h"

namespace {

using fuzz::Check;

std::string quoted(std::string_view s) {
  std::string out;
  platform::slog::AppendQuoted(out, s);
  return out;
}

struct Reference {
  bool wellFormed = false;  // sign, prefix, digits and underscores as the rules allow
  bool fits = false;        // and the value fits in 64 signed bits
  int64_t value = 0;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The reading the rules describe, written plainly: take the sign, choose
// the base from the prefix (a letter prefix needs a digit place after it),
// require each underscore to stand between two digits or right after the
// prefix, strip the underscores, then read the digits.
Reference referenceInt(std::string_view text) {
  Reference ref;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ref;
  int base = 10;
  size_t bodyStart = 0;
  bool letterPrefix = false;
  if (s[0] == '0' && s.size() >= 3 && (lower(s[1]) == 'x' || lower(s[1]) == 'o' || lower(s[1]) == 'b')) {
    base = lower(s[1]) == 'x' ? 16 : lower(s[1]) == 'o' ? 8 : 2;
    bodyStart = 2;
    letterPrefix = true;
  } else if (s[0] == '0' && s.size() >= 2) {
    base = 8;
    bodyStart = 1;
  }
  // Underscores: never first, never last, never two in a row. One after a
  // letter prefix follows its letter, and any other letter before or after
  // one fails below as a digit of the wrong base.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && (i == 0 || i + 1 == s.size() || s[i + 1] == '_')) return ref;
  }
  std::string body;
  for (char c : s.substr(bodyStart)) {
    if (c != '_') body += c;
  }
  if (body.empty() && letterPrefix) return ref;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = negative ? static_cast<unsigned __int128>(1) << 63 : (static_cast<unsigned __int128>(1) << 63) - 1;
  bool overflow = false;
  for (char c : body) {
    int d = c >= '0' && c <= '9' ? c - '0' : lower(c) >= 'a' && lower(c) <= 'z' ? lower(c) - 'a' + 10 : 99;
    if (d >= base) return ref;
    if (!overflow) v = v * unsigned(base) + unsigned(d);
    overflow = overflow || v > limit;
  }
  ref.wellFormed = true;
  ref.fits = !overflow;
  if (ref.fits) ref.value = negative ? int64_t(-static_cast<__int128>(v)) : int64_t(v);
  return ref;
}

void checkInteger(std::string_view text) {
  Reference ref = referenceInt(text);
  auto got = config::parseInt64(text);
  const std::string rangeText = "integer " + quoted(text) + " is out of the 64-bit range";
  if (ref.wellFormed && ref.fits) {
    Check(got.has_value(), "a well-formed integer was refused");
    Check(*got == ref.value, "an integer read to a different value");
  } else {
    Check(!got.has_value(), "a malformed or too large integer was accepted");
    const std::string& t = got.error().Text();
    const std::string malformed = "invalid integer " + quoted(text) + " (";
    if (ref.wellFormed) {
      Check(t == rangeText, "a too large integer failed with another text");
    } else {
      // A malformed text that is also too large may be reported either way,
      // by whichever the reading meets first.
      Check(t == rangeText || (t.starts_with(malformed) && t.back() == ')'), "a malformed integer failed with another text");
    }
  }
  if (!got) return;
  // The decimal and hexadecimal forms of an accepted value read back to it.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, *got).ptr;
  auto decimal = config::parseInt64(std::string_view(buf, size_t(end - buf)));
  Check(decimal && *decimal == *got, "the decimal form of a value does not read back");
  uint64_t magnitude = *got < 0 ? uint64_t(0) - uint64_t(*got) : uint64_t(*got);
  std::string hex = *got < 0 ? "-0x" : "0x";
  end = std::to_chars(buf, buf + sizeof buf, magnitude, 16).ptr;
  hex.append(buf, end);
  auto hexadecimal = config::parseInt64(hex);
  Check(hexadecimal && *hexadecimal == *got, "the hexadecimal form of a value does not read back");
}

std::optional<bool> referenceBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

void checkBoolean(std::string_view text) {
  auto want = referenceBool(text);
  auto got = config::parseBool(text);
  if (want) {
    Check(got.has_value() && *got == *want, "a boolean spelling read wrong");
    return;
  }
  Check(!got.has_value(), "a text outside the twelve spellings was accepted as a boolean");
  Check(got.error().Text() ==
            "invalid boolean " + quoted(text) + " (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)",
        "a refused boolean failed with another text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkInteger(text);
  checkBoolean(text);
  return 0;
}
