/*
 * Encodes queued log records as JSON text, always appending to the caller's string. AppendJsonLine
 * writes the fixed fields, then hands each attribute to AppendJsonValue, which picks the form by
 * kind and sends texts on to AppendJsonString. Only a float can fail, and that error travels up
 * unchanged and ends the line early. What stood in the string before the call is untouched, so a
 * caller can cut it back to its former length.
 */
#include "internal/util/logger/jsonline.h"

#include <charconv>
#include <cmath>

#include "internal/platform/slog/format.h"

namespace logger {

namespace {

namespace slog = platform::slog;

// Printable ASCII that stands for itself inside a JSON string.
bool isPlain(unsigned char c) {
  // Bytes from 0x80 up are excluded so that they reach the UTF-8 decoder; 0x7f passes unescaped.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendTime(std::string& out, const slog::Time& t) {
  out += '"';
  slog::AppendTimeNanos(out, t);
  out += '"';
}

platform::Result<> appendFloat(std::string& out, double f) {
  if (std::isnan(f)) return platform::Fail("json: unsupported value: NaN");
  if (std::isinf(f)) return platform::Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, which would print it as 0e+00.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, size_t(r.ptr - buf));
  // A negative exponent loses its leading zero: 1e-07 becomes 1e-7.
  size_t n = s.size();
  // For 1e-07 the length is 5, so "1e-" is copied and then the 7. In 1.5e-100 the fourth character
  // from the end is '-', not 'e', so it stays whole.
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
  // The longest 64-bit values, signed or unsigned, take 20 characters.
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
          out += slog::kHexDigits[c >> 4];
          out += slog::kHexDigits[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t width;
    int32_t r = slog::DecodeRune(s, i, width);
    // Only a failed decode is negative. A U+FFFD really present in the text decodes normally and
    // is copied below.
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // U+2028 and U+2029 end lines in some JavaScript readers.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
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
    // The temporary copy lives until the end of this statement, so its text stays valid during the
    // call.
    case slog::Kind::Group: AppendJsonString(out, slog::OwnedCopy(v).Str()); return {};
  }
  return {};
}

void AppendUtcTime(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t) {
  slog::AppendTimeNanos(out, slog::Time{t, 0});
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
  // A newline inside a text is escaped, so this raw one is the record's only line break.
  out += "}}\n";
  return {};
}

}  // namespace logger
