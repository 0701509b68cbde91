#include "internal/util/logger/jsonline.h"

#include <charconv>
#include <cmath>

namespace logger {

namespace {

namespace slog = platform::slog;

constexpr char kHex[] = "0123456789abcdef";

// Returns the length of the valid UTF-8 sequence at s[i], or 0 when the byte
// there does not start one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a truncated sequence).
size_t validSequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  unsigned b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Printable ASCII that stands for itself inside a JSON string.
bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendPadded(std::string& out, long v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = int(r.ptr - buf); n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// Appends "YYYY-MM-DDTHH:MM:SS" and the fraction of t, trimmed, as shown at
// the given offset from UTC.
void appendCivil(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t, int offsetSeconds) {
  using namespace std::chrono;
  auto local = t + seconds(offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd(day);
  auto rest = local - day;
  long secs = long(duration_cast<seconds>(rest).count());
  long nanos = long((rest - seconds(secs)).count());
  appendPadded(out, int(ymd.year()), 4);
  out += '-';
  appendPadded(out, long(unsigned(ymd.month())), 2);
  out += '-';
  appendPadded(out, long(unsigned(ymd.day())), 2);
  out += 'T';
  appendPadded(out, secs / 3600, 2);
  out += ':';
  appendPadded(out, secs / 60 % 60, 2);
  out += ':';
  appendPadded(out, secs % 60, 2);
  if (nanos == 0) return;
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  out += '.';
  appendPadded(out, nanos, digits);
}

void appendTime(std::string& out, const slog::Time& t) {
  out += '"';
  appendCivil(out, t.utc, t.offsetSeconds);
  if (t.offsetSeconds == 0) {
    out += "Z\"";
    return;
  }
  int off = t.offsetSeconds / 60;
  out += off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  appendPadded(out, off / 60, 2);
  out += ':';
  appendPadded(out, off % 60, 2);
  out += '"';
}

platform::Result<> appendFloat(std::string& out, double f) {
  if (std::isnan(f)) return platform::Fail("json: unsupported value: NaN");
  if (std::isinf(f)) return platform::Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double a = std::fabs(f);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, size_t(r.ptr - buf));
  // A negative exponent loses its leading zero: 1e-07 becomes 1e-7.
  size_t n = s.size();
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));
    out += s[n - 1];
    return {};
  }
  out.append(s);
  return {};
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t plain = i;
    while (plain < s.size() && isPlain(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s.substr(i, plain - i));
    if (plain == s.size()) break;
    i = plain;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:  // other control characters and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t width = validSequenceLength(s, i);
    if (width == 0) {
      out += "\\ufffd";
      ++i;
    } else if (width == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in some JavaScript readers.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, width));
      i += width;
    }
  }
  out += '"';
}

platform::Result<> AppendJsonValue(std::string& out, const slog::Value& v) {
  switch (v.GetKind()) {
    case slog::Kind::Empty: out += "null"; return {};
    case slog::Kind::String:
    case slog::Kind::Any: AppendJsonString(out, v.Str()); return {};
    case slog::Kind::Int64: appendInteger(out, v.Int64()); return {};
    case slog::Kind::Uint64: appendInteger(out, v.Uint64()); return {};
    case slog::Kind::Float64: return appendFloat(out, v.Float64());
    case slog::Kind::Bool: out += v.Bool() ? "true" : "false"; return {};
    case slog::Kind::Duration: appendInteger(out, v.Duration().count()); return {};
    case slog::Kind::Time: appendTime(out, v.TimeValue()); return {};
    case slog::Kind::Group: AppendJsonString(out, slog::OwnedCopy(v).Str()); return {};
  }
  return {};
}

void AppendUtcTime(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t) {
  appendCivil(out, t, 0);
  out += 'Z';
}

platform::Result<> AppendJsonLine(std::string& out, const LogEntry& entry) {
  out += "{\"_time\":\"";
  AppendUtcTime(out, entry.time);
  out += "\",\"_msg\":";
  AppendJsonString(out, entry.message);
  out += ",\"level\":";
  AppendJsonString(out, entry.level);
  out += ",\"Attrs\":{";
  bool first = true;
  for (const auto& [key, value] : entry.attrs) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    if (auto r = AppendJsonValue(out, value); !r) return r;
  }
  out += "}}\n";
  return {};
}

}  // namespace logger
