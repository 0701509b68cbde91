#include "internal/platform/slog/format.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

namespace platform::slog {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at s[i]; returns its code point and sets
// width, or returns -1 with width 1 for an invalid or truncated sequence.
int32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    width = 1;
    return -1;
  }
  width = static_cast<size_t>(n);
  return cp;
}

// Letters, marks, numbers, punctuation, symbols, and the ASCII space.
bool isPrintable(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Byte tables for the common ASCII cases. kBareAscii: printable ASCII that
// lets a text stand bare (not space, "=" or a double quote; a backslash is
// fine). kPlainInQuotes: printable ASCII that stands for itself inside
// quotes (not a double quote or a backslash).
constexpr auto kBareAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = c != '=' && c != '"';
  return t;
}();
constexpr auto kPlainInQuotes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Appends the character at s[i], which is not plain printable ASCII, as it
// stands inside quotes, and returns its width in bytes.
size_t appendEscaped(std::string& out, std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t width = 1;
  int32_t r = b;
  if (b >= 0x80) {
    r = decodeRune(s, i, width);
    if (r < 0) {
      appendHex(out, "\\x", b, 2);
      return 1;
    }
  }
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return 1;
  }
  if (isPrintable(r)) {
    out.append(s.substr(i, width));
    return width;
  }
  switch (r) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (r < ' ' || r == 0x7f) appendHex(out, "\\x", uint32_t(r), 2);
      else if (r < 0x10000) appendHex(out, "\\u", uint32_t(r), 4);
      else appendHex(out, "\\U", uint32_t(r), 8);
  }
  return width;
}

// Appends v in decimal, zero-padded to width digits. Written out by hand:
// time fields are formatted on every line.
void appendPadded(std::string& out, long v, int width) {
  char buf[24];
  int w = sizeof buf;
  bool negative = v < 0;
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--w] = char('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (int(sizeof buf) - w < width) buf[--w] = '0';
  if (negative) buf[--w] = '-';
  out.append(buf + w, sizeof buf - size_t(w));
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long nanos;
};

Civil civilOf(const Time& t) {
  using namespace std::chrono;
  auto local = t.utc + seconds(t.offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd(day);
  auto rest = local - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
               unsigned(m.count()), unsigned(s.count()), static_cast<long>(rest.count())};
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    size_t width;
    int32_t r = decodeRune(s, i, width);
    if (r < 0 || !isPrintable(r)) return true;
    i += width;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && kPlainInQuotes[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i < s.size()) i += appendEscaped(out, s, i);
  }
  out += '"';
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  // Most keys and values are plain ASCII words: settle those with one cheap
  // pass before looking at Unicode.
  size_t bare = 0;
  while (bare < s.size() && kBareAscii[static_cast<unsigned char>(s[bare])]) ++bare;
  if (!s.empty() && (bare == s.size() || !NeedsQuoting(s.substr(bare)))) out.append(s);
  else AppendQuoted(out, s);
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) { out += "NaN"; return; }
  if (std::isinf(f)) { out += f > 0 ? "+Inf" : "-Inf"; return; }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, size_t(sci.ptr - buf));
  int exp = 0;
  auto e = s.find('e');
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (f != 0 && (exp < -4 || exp >= 6)) {
    out.append(s);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, size_t(fixed.ptr - buf));
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  // Writes the fraction of v/10^prec without trailing zeros (and without the
  // point when it is zero) and returns v/10^prec.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = char('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) buf[--w] = '0';
    for (; v > 0; v /= 10) buf[--w] = char('0' + v % 10);
  };
  constexpr uint64_t second = 1000000000;
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // µ, U+00B5, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (n < 0) buf[--w] = '-';
  out.append(buf + w, sizeof buf - size_t(w));
}

void AppendTimeMillis(std::string& out, const Time& t) {
  Civil c = civilOf(t);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  out += '.';
  appendPadded(out, c.nanos / 1000000, 3);
  if (t.offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  int off = t.offsetSeconds;
  out += off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  appendPadded(out, off / 3600, 2);
  out += ':';
  appendPadded(out, (off / 60) % 60, 2);
}

void AppendClock(std::string& out, const Time& t) {
  Civil c = civilOf(t);
  appendPadded(out, c.year, 4);
  out += '/';
  appendPadded(out, c.month, 2);
  out += '/';
  appendPadded(out, c.day, 2);
  out += ' ';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
}

void AppendValue(std::string& out, const Value& v) {
  char buf[32];
  switch (v.GetKind()) {
    case Kind::Empty: break;
    case Kind::String:
    case Kind::Any: AppendMaybeQuoted(out, v.Str()); break;
    case Kind::Int64: out.append(buf, size_t(std::to_chars(buf, buf + 32, v.Int64()).ptr - buf)); break;
    case Kind::Uint64: out.append(buf, size_t(std::to_chars(buf, buf + 32, v.Uint64()).ptr - buf)); break;
    case Kind::Float64: AppendFloat(out, v.Float64()); break;
    case Kind::Bool: out += v.Bool() ? "true" : "false"; break;
    case Kind::Duration: AppendDuration(out, v.Duration()); break;
    case Kind::Time: AppendTimeMillis(out, v.TimeValue()); break;
    case Kind::Group: break;  // groups are flattened by the handler
  }
}

}  // namespace platform::slog
