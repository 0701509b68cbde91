#include "internal/platform/slog/format.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace platform::slog {

namespace {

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
  for (unsigned c = 0x21; c < 0x7f; ++c) t[c] = c != '=' && c != '"';
  return t;
}();
constexpr auto kPlainInQuotes = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Word-at-a-time scans for the runs of plain ASCII that most texts are made
// of: eight bytes are checked at once, and only a word that holds a byte of
// interest is walked byte by byte. Each test is exact as to whether any byte
// of the word qualifies.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Some byte is below n (n <= 128).
constexpr uint64_t anyBelow(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
// Some byte is above n (n <= 127).
constexpr uint64_t anyAbove(uint64_t w, uint64_t n) { return ((w + kOnes * (127 - n)) | w) & kHighs; }
constexpr uint64_t anyEqual(uint64_t w, unsigned char c) { return anyBelow(w ^ (kOnes * c), 1); }

// The length of the leading run of s[from..] whose bytes table holds: the
// ASCII bytes from low to 0x7e other than a and b. The bounds are template
// arguments so that each scan's masks are constants.
template <const std::array<bool, 256>& table, uint64_t low, unsigned char a, unsigned char b>
size_t asciiRun(std::string_view s, size_t from) {
  size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = loadWord(s.data() + i);
    if (anyBelow(w, low) | anyAbove(w, 0x7e) | anyEqual(w, a) | anyEqual(w, b)) break;
  }
  while (i < s.size() && table[static_cast<unsigned char>(s[i])]) ++i;
  return i - from;
}

// The runs that stand bare, and that stand for themselves inside quotes.
size_t bareRun(std::string_view s, size_t from) { return asciiRun<kBareAscii, 0x21, '=', '"'>(s, from); }
size_t plainRun(std::string_view s, size_t from) { return asciiRun<kPlainInQuotes, 0x20, '"', '\\'>(s, from); }

template <class Out>
void appendHex(Out& out, const char* prefix, uint32_t v, int digits) {
  Put(out, prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) Put(out, kHexDigits[(v >> shift) & 0xF]);
}

// Appends the character at s[i], which is not plain printable ASCII, as it
// stands inside quotes, and returns its width in bytes.
template <class Out>
size_t appendEscaped(Out& out, std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t width = 1;
  int32_t r = b;
  if (b >= 0x80) {
    r = DecodeRune(s, i, width);
    if (r < 0) {
      appendHex(out, "\\x", b, 2);
      return 1;
    }
  }
  if (r == '"' || r == '\\') {
    Put(out, '\\');
    Put(out, static_cast<char>(r));
    return 1;
  }
  if (isPrintable(r)) {
    Put(out, s.substr(i, width));
    return width;
  }
  switch (r) {
    case '\a': Put(out, "\\a"); break;
    case '\b': Put(out, "\\b"); break;
    case '\f': Put(out, "\\f"); break;
    case '\n': Put(out, "\\n"); break;
    case '\r': Put(out, "\\r"); break;
    case '\t': Put(out, "\\t"); break;
    case '\v': Put(out, "\\v"); break;
    default:
      if (r < ' ' || r == 0x7f) appendHex(out, "\\x", uint32_t(r), 2);
      else if (r < 0x10000) appendHex(out, "\\u", uint32_t(r), 4);
      else appendHex(out, "\\U", uint32_t(r), 8);
  }
  return width;
}

}  // namespace

int32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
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
    int32_t r = DecodeRune(s, i, width);
    if (r < 0 || !isPrintable(r)) return true;
    i += width;
  }
  return false;
}

template <class Out>
void AppendQuoted(Out& out, std::string_view s) {
  Put(out, '"');
  for (size_t i = 0; i < s.size();) {
    size_t run = plainRun(s, i);
    Put(out, std::string_view(s.data() + i, run));
    i += run;
    if (i < s.size()) i += appendEscaped(out, s, i);
  }
  Put(out, '"');
}

template <class Out>
void AppendMaybeQuoted(Out& out, std::string_view s) {
  // Most keys and values are plain ASCII words: settle those with one cheap
  // pass before looking at Unicode.
  size_t bare = bareRun(s, 0);
  if (bare == s.size() && !s.empty()) {
    Put(out, s);
    return;
  }
  // An ASCII byte that stops the run forces the quotes, DEL excepted.
  auto stop = bare < s.size() ? static_cast<unsigned char>(s[bare]) : 0;
  if ((stop < 0x80 && stop != 0x7f) || NeedsQuoting(s.substr(bare))) AppendQuoted(out, s);
  else Put(out, s);
}

template <class Out>
void AppendValue(Out& out, const Value& v) {
  switch (v.GetKind()) {
    case Kind::Empty: break;
    case Kind::String:
    case Kind::Any: AppendMaybeQuoted(out, v.Str()); break;
    case Kind::Int64: AppendDecimal(out, v.Int64()); break;
    case Kind::Uint64: AppendDecimal(out, v.Uint64()); break;
    case Kind::Float64: AppendFloat(out, v.Float64()); break;
    case Kind::Bool: Put(out, v.Bool() ? std::string_view("true") : std::string_view("false")); break;
    case Kind::Duration: AppendDuration(out, v.Duration()); break;
    case Kind::Time: AppendTimeMillis(out, v.TimeValue()); break;
    case Kind::Group: break;  // groups are flattened by the handler
  }
}

template void AppendQuoted(std::string&, std::string_view);
template void AppendQuoted(LineBuffer&, std::string_view);
template void AppendMaybeQuoted(std::string&, std::string_view);
template void AppendMaybeQuoted(LineBuffer&, std::string_view);
template void AppendValue(std::string&, const Value&);
template void AppendValue(LineBuffer&, const Value&);

}  // namespace platform::slog
