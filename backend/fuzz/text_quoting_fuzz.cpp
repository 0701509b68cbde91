// The text handler's quoting: a quoted text reads back to the very bytes it
// was made from, it uses the documented escape for each character, and a
// text that stands bare holds nothing that would break a key=value line.

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/platform/slog/format.h"

namespace {

namespace slog = platform::slog;
using fuzz::Check;

// Letters, marks, numbers, punctuation and symbols: the characters that a
// quoted text shows as they are.
bool printableNonAscii(uint32_t cp) {
  const char* cat = utf8proc_category_string(utf8proc_int32_t(cp));
  return cat[0] == 'L' || cat[0] == 'M' || cat[0] == 'N' || cat[0] == 'P' || cat[0] == 'S';
}

// Every escape must be the one the format prescribes for its character.
void checkEscape(const fuzz::EscapeSeen& e) {
  switch (e.form) {
    case fuzz::EscapeForm::Short:
      break;
    case fuzz::EscapeForm::Hex2:
      // control bytes without a short form, DEL, and bytes of invalid UTF-8
      Check(e.value != '\a' && e.value != '\b' && e.value != '\f' && e.value != '\n' && e.value != '\r' &&
                e.value != '\t' && e.value != '\v',
            "\\x used where a short escape exists");
      Check(e.value < 0x20 || e.value == 0x7f || e.value >= 0x80, "\\x used for a printable ASCII byte");
      break;
    case fuzz::EscapeForm::Hex4:
      Check(e.value >= 0x80 && !printableNonAscii(e.value), "\\u used for ASCII or a printable character");
      break;
    case fuzz::EscapeForm::Hex8:
      Check(e.value >= 0x10000 && !printableNonAscii(e.value), "\\U used below U+10000 or for a printable character");
      break;
  }
}

// The raw (unescaped) part of a quoted text: valid UTF-8, no control byte,
// no DEL, and only printable non-ASCII characters.
void checkRawQuotedBytes(std::string_view q) {
  for (size_t i = 0; i < q.size();) {
    auto r = fuzz::DecodeUtf8(q, i);
    Check(r.has_value(), "quoted text is not valid UTF-8");
    Check(r->cp >= 0x20 && r->cp != 0x7f, "quoted text holds a raw control byte");
    Check(r->cp < 0x80 || printableNonAscii(r->cp), "quoted text holds a raw unprintable character");
    i += r->width;
  }
}

// The documented rule for a text that may stand bare: not empty; no space,
// "=", double quote or control byte (0x00 to 0x1F); valid UTF-8 whose
// non-ASCII characters are all printable (Unicode spaces are not).
bool mayStandBare(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    auto r = fuzz::DecodeUtf8(s, i);
    if (!r) return false;
    if (r->cp == ' ' || r->cp == '=' || r->cp == '"' || r->cp < 0x20) return false;
    if (r->cp >= 0x80 && !printableNonAscii(r->cp)) return false;
    i += r->width;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  // Appending keeps what the buffer held before.
  const std::string prefix = "k=";
  std::string quoted = prefix;
  slog::AppendQuoted(quoted, s);
  Check(quoted.compare(0, prefix.size(), prefix) == 0, "AppendQuoted changed the text before it");
  std::string_view q = std::string_view(quoted).substr(prefix.size());

  auto back = fuzz::Unquote(q, checkEscape);
  Check(back.has_value(), "AppendQuoted wrote something that is not one quoted text");
  Check(*back == s, "quoted text does not read back to the same bytes");
  checkRawQuotedBytes(q);

  std::string maybe;
  slog::AppendMaybeQuoted(maybe, s);
  const bool bare = mayStandBare(s);
  Check(slog::NeedsQuoting(s) == !bare, "NeedsQuoting disagrees with the bare-text rule");
  Check(maybe == (bare ? s : q), "AppendMaybeQuoted is neither the bare text nor AppendQuoted as the rule says");

  // A line buffer gets the very bytes a string gets.
  slog::LineBuffer line;
  slog::Put(line, prefix);
  slog::AppendQuoted(line, s);
  slog::AppendMaybeQuoted(line, s);
  Check(line.View() == quoted + maybe, "a line buffer got other bytes than a string");
  return 0;
}
