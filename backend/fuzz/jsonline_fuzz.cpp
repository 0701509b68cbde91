// The JSON-lines encoder: every line is one JSON object on one line, its
// keys in the fixed order and the attribute keys in byte order, and every
// string, number and time in it reads back to what was encoded (invalid
// UTF-8 replaced by U+FFFD).

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/util/logger/jsonline.h"

namespace {

namespace slog = platform::slog;
using fuzz::Check;
using nlohmann::json;
using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// s with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto r = fuzz::DecodeUtf8(s, i);
    if (r) {
      out.append(s.substr(i, r->width));
      i += r->width;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Reads an RFC 3339 time as the encoder writes it: seconds, then an optional
// fraction of one to nine digits without trailing zeros, then Z or a
// +HH:MM / -HH:MM offset. The instant it names, or nullopt.
std::optional<Nanos> readTime(std::string_view t) {
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (t[at + k] < '0' || t[at + k] > '9') return std::nullopt;
      v = v * 10 + (t[at + k] - '0');
    }
    return v;
  };
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(unsigned(*month)), std::chrono::day(unsigned(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  Nanos at = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second);
  size_t i = 19;
  if (t[i] == '.') {
    size_t start = ++i;
    int64_t frac = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') frac = frac * 10 + (t[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || digits > 9 || t[i - 1] == '0') return std::nullopt;
    for (size_t k = digits; k < 9; ++k) frac *= 10;
    at += nanoseconds(frac);
  }
  if (t.substr(i) == "Z") return at;
  auto oh = num(i + 1, 2), om = num(i + 4, 2);
  if (t.size() != i + 6 || (t[i] != '+' && t[i] != '-') || t[i + 3] != ':' || !oh || !om) return std::nullopt;
  if (*oh == 0 && *om == 0) return std::nullopt;  // a zero offset is written Z
  auto offset = hours(*oh) + minutes(*om);
  return t[i] == '+' ? at - offset : at + offset;
}

// What one attribute must read back as.
struct Expected {
  slog::Kind kind;
  std::string text = {};  // String and Any
  int64_t i = 0;     // Int64, Duration
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Nanos time{};
};

// An instant at least two days inside the range of nanosecond time stamps:
// the day and the zone arithmetic of a time at the very ends overflows,
// and no clock gives such times.
Nanos consumeInstant(FuzzedDataProvider& p) {
  constexpr int64_t kMargin = int64_t(2) * 86400 * 1000000000;
  return Nanos(std::chrono::nanoseconds(p.ConsumeIntegralInRange(INT64_MIN + kMargin, INT64_MAX - kMargin)));
}

slog::Value makeValue(FuzzedDataProvider& p, Expected& want) {
  switch (p.ConsumeIntegralInRange(0, 8)) {
    case 0: want = {slog::Kind::String, p.ConsumeRandomLengthString(48)}; return slog::Value(std::string(want.text));
    case 1: want = {slog::Kind::Any, p.ConsumeRandomLengthString(48)}; return slog::Value::Any(want.text);
    case 2: want = {slog::Kind::Int64}; want.i = p.ConsumeIntegral<int64_t>(); return slog::Value(want.i);
    case 3: want = {slog::Kind::Uint64}; want.u = p.ConsumeIntegral<uint64_t>(); return slog::Value(want.u);
    case 4: {
      // Any bit pattern, NaN and the infinities included.
      uint64_t bits = p.ConsumeIntegral<uint64_t>();
      want = {slog::Kind::Float64};
      std::memcpy(&want.f, &bits, sizeof bits);
      return slog::Value(want.f);
    }
    case 5: want = {slog::Kind::Bool}; want.b = p.ConsumeBool(); return slog::Value(want.b);
    case 6:
      want = {slog::Kind::Duration};
      want.i = p.ConsumeIntegral<int64_t>();
      return slog::Value(std::chrono::nanoseconds(want.i));
    case 7: {
      want = {slog::Kind::Time};
      want.time = consumeInstant(p);
      // Zones are whole minutes; the form has no place for offset seconds.
      int offset = 60 * p.ConsumeIntegralInRange(-(23 * 60 + 59), 23 * 60 + 59);
      return slog::Value(slog::Time{want.time, offset});
    }
    default: want = {slog::Kind::Empty}; return slog::Value();
  }
}

void checkAttr(const json& got, const Expected& want) {
  switch (want.kind) {
    case slog::Kind::String:
    case slog::Kind::Any:
      Check(got.is_string() && got.get<std::string>() == replaceInvalid(want.text), "a text attribute reads back different");
      break;
    case slog::Kind::Int64:
    case slog::Kind::Duration:
      Check(got.is_number_integer() && got.get<int64_t>() == want.i, "an integer attribute reads back different");
      break;
    case slog::Kind::Uint64:
      Check(got.is_number_integer() && got.get<uint64_t>() == want.u, "an unsigned attribute reads back different");
      break;
    case slog::Kind::Float64:
      Check(got.is_number() && got.get<double>() == want.f, "a float attribute reads back different");
      break;
    case slog::Kind::Bool:
      Check(got.is_boolean() && got.get<bool>() == want.b, "a boolean attribute reads back different");
      break;
    case slog::Kind::Time:
      Check(got.is_string() && readTime(got.get<std::string>()) == want.time, "a time attribute reads back different");
      break;
    default:
      Check(got.is_null(), "an empty attribute is not null");
  }
}

// The raw line: one line, valid UTF-8 (the JSON reader checks that), and
// none of the characters that must be escaped standing bare.
void checkRawLine(std::string_view line) {
  Check(!line.empty() && line.back() == '\n', "the line does not end with a newline");
  line.remove_suffix(1);
  for (char b : line) {
    const auto c = static_cast<unsigned char>(b);
    Check(c >= 0x20 && c != '<' && c != '>' && c != '&', "a raw control character, <, > or & in the line");
  }
  Check(line.find("\xE2\x80\xA8") == std::string_view::npos && line.find("\xE2\x80\xA9") == std::string_view::npos,
        "a raw U+2028 or U+2029 in the line");
}

// Parses the line (without its newline) and collects every key in the
// order it stands, duplicates included.
json parseLine(std::string_view line, std::vector<std::string>& keys) {
  json::parser_callback_t onKey = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  json doc = json::parse(line.substr(0, line.size() - 1), onKey, /*allow_exceptions=*/false);
  Check(!doc.is_discarded() && doc.is_object(), "the line is not one JSON object");
  return doc;
}

void checkAttrs(const json& attrs, const std::map<std::string, Expected>& want) {
  Check(attrs.is_object(), "Attrs is not an object");
  for (auto at = want.begin(); at != want.end(); ++at) {
    // Keys that differ only in invalid bytes collide once replaced; the
    // reader keeps the last, which is the last in byte order too.
    std::string k = replaceInvalid(at->first);
    bool lastOfItsName = true;
    for (auto later = std::next(at); later != want.end(); ++later) {
      lastOfItsName = lastOfItsName && replaceInvalid(later->first) != k;
    }
    if (lastOfItsName) checkAttr(attrs.at(k), at->second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  logger::LogEntry entry;
  entry.time = consumeInstant(p);
  entry.message = p.ConsumeRandomLengthString(96);
  entry.level = p.ConsumeRandomLengthString(16);
  std::map<std::string, Expected> want;
  bool unencodable = false;
  for (int n = p.ConsumeIntegralInRange(0, 8); n > 0; --n) {
    std::string key = p.ConsumeRandomLengthString(24);
    Expected e;
    entry.attrs.insert_or_assign(key, makeValue(p, e));
    want.insert_or_assign(key, e);
  }
  for (const auto& [key, e] : want) unencodable = unencodable || (e.kind == slog::Kind::Float64 && !std::isfinite(e.f));

  std::string line = "before";
  auto r = logger::AppendJsonLine(line, entry);
  Check(line.starts_with("before"), "the encoder changed what the buffer held before");
  if (unencodable) {
    Check(!r.has_value() && r.error().Text().starts_with("json: unsupported value: "),
          "NaN or an infinity was encoded or failed with another text");
    return 0;
  }
  Check(r.has_value(), "an encodable entry failed");
  std::string_view body = std::string_view(line).substr(6);
  checkRawLine(body);

  std::vector<std::string> keys;
  json doc = parseLine(body, keys);
  std::vector<std::string> wantKeys = {"_time", "_msg", "level", "Attrs"};
  for (const auto& [key, e] : want) wantKeys.push_back(replaceInvalid(key));
  Check(keys == wantKeys, "the keys are not _time, _msg, level, Attrs and the attribute keys in byte order");

  Check(doc.at("_time").is_string(), "_time is not a string");
  const std::string time = doc.at("_time").get<std::string>();
  Check(time.ends_with("Z") && readTime(time) == entry.time, "_time does not read back to the entry's instant");
  Check(doc.at("_msg") == replaceInvalid(entry.message), "_msg does not read back");
  Check(doc.at("level") == replaceInvalid(entry.level), "level does not read back");
  checkAttrs(doc.at("Attrs"), want);
  return 0;
}
