// The ".env" reader: whatever it reads, each statement written back in a
// quoted form (and bare, where a bare value survives) reads again to the
// same names, order and values; and a failure shows no text of the input
// but one character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/platform/dotenv/dotenv.h"

namespace {

using fuzz::Check;
using Statements = std::vector<std::pair<std::string, std::string>>;

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Single quotes take the value literally; only a quote inside, or a CR LF
// pair (read as a plain LF before anything else), cannot be written so.
bool singleQuotable(std::string_view v) {
  return v.find('\'') == std::string_view::npos && v.find("\r\n") == std::string_view::npos;
}

std::string singleQuoted(std::string_view v) { return "'" + std::string(v) + "'"; }

// Double quotes hold any value once the backslash, the quote, "$" and the
// two line-end characters are escaped.
std::string doubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A bare value reads back unchanged when it has no line end, no reference,
// no surrounding blanks, no leading quote and no comment ("#" after a blank).
bool bareWritable(std::string_view v) {
  if (v.empty()) return true;
  if (v.find_first_of("\n\r$") != std::string_view::npos) return false;
  if (isBlank(v.front()) || isBlank(v.back()) || v.front() == '\'' || v.front() == '"') return false;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && isBlank(v[i - 1])) return false;
  }
  return true;
}

// Writes every statement on a line of its own, in order; the value in the
// form chosen by form, or nothing when that form cannot hold it.
template <class Form>
bool writeBack(const Statements& statements, Form form, std::string& out) {
  for (const auto& [name, value] : statements) {
    std::string written;
    if (!form(value, written)) return false;
    out += name + "=" + written + "\n";
  }
  return true;
}

void checkReadsBack(const Statements& statements, const std::string& text, const char* what) {
  auto again = platform::dotenv::Parse(text);
  Check(again.has_value(), what);
  Check(*again == statements, what);
}

// The line number of a failure: digits, at least 1 and at most the number
// of lines of the input.
void checkLineNumber(std::string_view number, std::string_view input) {
  Check(!number.empty() && number.size() <= 19 && number.find_first_not_of("0123456789") == std::string_view::npos,
        "the line of a failure is not a number");
  const size_t line = std::stoull(std::string(number));
  size_t lines = 1;
  for (char c : input) lines += c == '\n';
  Check(line >= 1 && line <= lines, "the line of a failure lies outside the input");
}

// A failure quotes nothing of the input but one character: it names the
// offending character and its line, or the line the input ends on, or the
// variable whose quoted value is unterminated or too long. So no value can
// reach it, save one character that no name may hold.
void checkFailureText(const std::string& text, std::string_view input) {
  static constexpr std::string_view kUnexpected = "unexpected character ";
  static constexpr std::string_view kOnLine = " in variable name on line ";
  static constexpr std::string_view kEnd = "unexpected end of input after variable name on line ";
  static constexpr std::string_view kUnterminated = "unterminated quoted value ";
  static constexpr std::string_view kValueOf = "value of ";
  static constexpr std::string_view kTooLong = " too long";
  std::string_view t = text;
  std::string_view name;
  if (t.starts_with(kUnterminated)) {
    name = t.substr(kUnterminated.size());
  } else if (t.starts_with(kValueOf) && t.ends_with(kTooLong)) {
    name = t.substr(kValueOf.size(), t.size() - kValueOf.size() - kTooLong.size());
  }
  if (!name.empty()) {
    for (char c : name) Check(isNameChar(c), "a failure about a value shows more than a name");
    return;
  }
  if (t.starts_with(kEnd)) {
    checkLineNumber(t.substr(kEnd.size()), input);
    return;
  }
  Check(t.starts_with(kUnexpected), "failure text of an unknown form");
  size_t at = t.find(kOnLine);
  Check(at != std::string_view::npos, "unexpected-character failure without its line");
  auto c = fuzz::Unquote(t.substr(kUnexpected.size(), at - kUnexpected.size()));
  Check(c.has_value() && !c->empty(), "the unexpected character is not one quoted text");
  auto rune = fuzz::DecodeUtf8(*c, 0);
  Check(c->size() == (rune ? rune->width : 1), "the unexpected character is more than one character");
  Check(c->size() > 1 || !isNameChar((*c)[0]), "the unexpected character is one that names may hold");
  checkLineNumber(t.substr(at + kOnLine.size()), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::dotenv::Parse(input);
  if (!parsed) {
    checkFailureText(parsed.error().Text(), input);
    return 0;
  }
  const Statements& statements = *parsed;
  for (size_t i = 0; i < statements.size(); ++i) {
    const std::string& name = statements[i].first;
    Check(!name.empty(), "a statement with an empty name");
    for (char c : name) Check(isNameChar(c), "a name with a character names cannot hold");
    Check(statements[i].second.size() <= size_t(1) << 20, "a value longer than 1 MiB");
    for (size_t k = 0; k < i; ++k) Check(statements[k].first != name, "a name listed twice");
  }

  std::string text;
  Check(writeBack(statements, [](std::string_view v, std::string& out) { return out = doubleQuoted(v), true; }, text),
        "double quotes cannot hold a value");
  checkReadsBack(statements, text, "double-quoted statements do not read back the same");

  // The usual written form: single quotes where they can hold the value.
  text.clear();
  writeBack(statements, [](std::string_view v, std::string& out) {
    out = singleQuotable(v) ? singleQuoted(v) : doubleQuoted(v);
    return true;
  }, text);
  checkReadsBack(statements, text, "quoted statements do not read back the same");

  text.clear();
  if (writeBack(statements, [](std::string_view v, std::string& out) {
        if (!bareWritable(v)) return false;
        out = std::string(v);
        return true;
      }, text)) {
    checkReadsBack(statements, text, "bare statements do not read back the same");
  }
  return 0;
}
