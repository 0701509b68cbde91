#pragma once

// Text forms shared by the text handler and other encoders. The functions
// that take an Out append to a std::string or to a LineBuffer alike.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/slog/line_buffer.h"
#include "internal/platform/slog/slog.h"

namespace platform::slog {

// Appends s to out. The common case, room left in out, is done inline: the
// string's own append is a call into the standard library for every piece,
// and a line is made of some thirty pieces. The new size is returned from
// our own count: the library of GCC 12 hands the operation the grown
// capacity instead of the size asked for.
inline void Put(std::string& out, std::string_view s) {
  size_t n = out.size();
  out.resize_and_overwrite(n + s.size(), [&](char* p, size_t) {
    if (!s.empty()) std::memcpy(p + n, s.data(), s.size());
    return n + s.size();
  });
}
inline void Put(std::string& out, char c) {
  size_t n = out.size();
  out.resize_and_overwrite(n + 1, [&](char* p, size_t) {
    p[n] = c;
    return n + 1;
  });
}
inline void Put(std::string& out, char before, std::string_view s, char after) {
  Put(out, before);
  Put(out, s);
  Put(out, after);
}

// Appends v in decimal, straight into a line buffer's own memory.
template <class Out, std::integral Int>
inline void AppendDecimal(Out& out, Int v) {
  constexpr size_t kMost = 20;  // the sign and digits of any 64-bit value
  static_assert(sizeof(Int) <= 8);
  if constexpr (std::same_as<Out, LineBuffer>) {
    char* at = out.Extend(kMost);
    out.Trim(size_t(at + kMost - std::to_chars(at, at + kMost, v).ptr));
  } else {
    char buf[kMost];
    Put(out, std::string_view(buf, size_t(std::to_chars(buf, buf + kMost, v).ptr - buf)));
  }
}

// The hexadecimal digits in lower case, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes the UTF-8 character at s[i], i < s.size(): returns its code point
// and sets width to its length in bytes, or returns -1 and sets width to 1
// when the byte there starts no well-formed sequence (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, a
// truncated sequence).
int32_t DecodeRune(std::string_view s, size_t i, size_t& width);

// Appends v in decimal, zero-padded to at least width digits; a minus sign
// comes before the zeros.
template <class Out>
void AppendPadded(Out& out, long v, int width);

// True when s must stand in double quotes in a key=value line: it is empty;
// it holds a space, "=", a double quote or a control byte; or it holds
// invalid UTF-8 or a non-ASCII character that is not printable (Unicode
// spaces included). A backslash alone does not count.
bool NeedsQuoting(std::string_view s);

// Appends s in double quotes with backslash escapes: \" \\ \a \b \f \n \r
// \t \v, \xNN for other control bytes, DEL and invalid UTF-8 bytes, \uNNNN
// or \UNNNNNNNN for other unprintable characters; printable characters as
// they are.
template <class Out>
void AppendQuoted(Out& out, std::string_view s);

// Appends s bare, or quoted when NeedsQuoting(s).
template <class Out>
void AppendMaybeQuoted(Out& out, std::string_view s);

// The shortest decimal form that reads back exactly; exponent form (at
// least two exponent digits, signed) when the decimal exponent is below -4
// or at least 6: 123456, 0.0001, 1e+06, 1.5e-05. NaN, +Inf, -Inf.
template <class Out>
void AppendFloat(Out& out, double f);

// Compact unit form: 0s, 1ns, 1.5µs, 250ms, 1.5s, 1h2m0s, -3s.
template <class Out>
void AppendDuration(Out& out, std::chrono::nanoseconds d);

// RFC 3339 with exactly three fractional digits in the value's own zone:
// 2025-03-07T14:05:09.123+01:00, or ...Z when the offset is zero.
template <class Out>
void AppendTimeMillis(Out& out, const Time& t);

// RFC 3339 with nanoseconds in the value's own zone, the fraction's
// trailing zeros removed and the point too when nothing is left:
// 2025-03-07T14:05:09.5+01:00, 2025-03-07T13:05:09Z.
void AppendTimeNanos(std::string& out, const Time& t);

// Local wall-clock form "2025/03/07 14:05:09".
void AppendClock(std::string& out, const Time& t);

// Appends a value as the text handler prints it (texts quoted as needed).
template <class Out>
void AppendValue(Out& out, const Value& v);

}  // namespace platform::slog
