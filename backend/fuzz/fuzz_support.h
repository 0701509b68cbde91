#pragma once

// Small helpers shared by the fuzz targets: a property check that stops the
// run, an independent UTF-8 decoder, and a reader for the double-quoted
// text form the logger writes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the run when a property does not hold. libFuzzer sees the abort as
// a crash and keeps the input as the reproducer. what names the property;
// it never carries the input, which may look like a secret.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// One decoded UTF-8 character: its code point and width in bytes, or
// nullopt when the byte at s[i] starts no well-formed sequence (stray
// continuation byte, overlong form, surrogate, above U+10FFFF, truncated).
struct Rune {
  uint32_t cp;
  size_t width;
};

inline std::optional<Rune> DecodeUtf8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return Rune{b, 1};
  size_t width;
  uint32_t cp, min;
  if ((b & 0xE0) == 0xC0) width = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) width = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) width = 4, cp = b & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + width > s.size()) return std::nullopt;
  for (size_t k = 1; k < width; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Rune{cp, width};
}

inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeUtf8(s, i);
    if (!r) return false;
    i += r->width;
  }
  return true;
}

inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// How an escape was written, so callers can check that the quoting chose
// the documented form.
enum class EscapeForm { Short, Hex2, Hex4, Hex8 };

struct EscapeSeen {
  EscapeForm form;
  uint32_t value;
};

// Reads q, which must be exactly one double-quoted text with backslash
// escapes (\" \\ \a \b \f \n \r \t \v \xNN \uNNNN \UNNNNNNNN), back into its
// bytes: \xNN is the single byte NN, \u and \U the code point in UTF-8.
// nullopt for anything else (no quotes, a raw quote inside, an unknown or
// short escape). onEscape, when given, sees every escape.
template <class OnEscape>
std::optional<std::string> Unquote(std::string_view q, OnEscape onEscape) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  auto hex = [&](size_t at, size_t n) -> std::optional<uint32_t> {
    if (at + n > q.size() - 1) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = q[at + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;  // the writer uses lower-case hex only
      v = v * 16 + uint32_t(d);
    }
    return v;
  };
  for (size_t i = 1; i + 1 < q.size();) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 2 >= q.size()) return std::nullopt;  // a backslash before the closing quote
    char e = q[i + 1];
    static constexpr std::string_view kShort = "\"\\abfnrtv";
    static constexpr std::string_view kShortBytes = "\"\\\a\b\f\n\r\t\v";
    if (auto k = kShort.find(e); k != std::string_view::npos) {
      onEscape(EscapeSeen{EscapeForm::Short, uint32_t(static_cast<unsigned char>(kShortBytes[k]))});
      out += kShortBytes[k];
      i += 2;
      continue;
    }
    size_t n = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (n == 0) return std::nullopt;
    auto v = hex(i + 2, n);
    if (!v) return std::nullopt;
    onEscape(EscapeSeen{n == 2 ? EscapeForm::Hex2 : n == 4 ? EscapeForm::Hex4 : EscapeForm::Hex8, *v});
    if (n == 2) {
      out += char(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, *v);
    }
    i += 2 + n;
  }
  return out;
}

inline std::optional<std::string> Unquote(std::string_view q) {
  return Unquote(q, [](const EscapeSeen&) {});
}

}  // namespace fuzz
