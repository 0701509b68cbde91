#pragma once

// Texts the program cannot change, its string literals (the messages and
// attribute keys of log records among them), are known by their address and
// length alone: how such a text is quoted is decided the first time a
// thread meets it and kept, instead of decided again on every line. The
// look-up is inline: it runs several times for every line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/slog/format.h"

namespace platform::slog {

namespace constant_text {

// Where the executable's read-only segments lie, found while the program
// starts: [begin, end) holds no writable memory. Until it is known it is
// empty, and no text counts as constant.
struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};
extern Range readOnly;

enum class Form : uint8_t { Unknown, Bare, Quoted, Escaped };

// One remembered text: where it is, and how it is quoted.
struct Known {
  const char* data = nullptr;
  uint32_t size = 0;
  Form form = Form::Unknown;
};

// Sets of two: a text that meets two others in its set replaces the one
// met longer ago, and is decided again when it comes back. A thread meets
// some dozens of constant texts; the table has room for many times that.
// One table per thread, so that a lookup takes no lock.
inline constexpr int kSetBits = 8;
inline constinit thread_local std::array<Known, (2u << kSetBits)> known{};

// The first of the two slots of text's set.
inline size_t SetOf(std::string_view text) {
  uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(text.data())) ^ (uint64_t(text.size()) << 48);
  return size_t((key * 0x9E3779B97F4A7C15ULL) >> (64 - kSetBits)) * 2;
}

// Decides text's form, keeps it first in set, and returns it.
Form Remember(std::string_view text, Known* set);

}  // namespace constant_text

// True when text lies wholly within the read-only segments of the
// program's executable, where its string literals are. Empty texts are not.
inline bool IsConstantText(std::string_view text) {
  auto p = reinterpret_cast<uintptr_t>(text.data());
  return !text.empty() && p >= constant_text::readOnly.begin && p + text.size() <= constant_text::readOnly.end &&
         text.size() <= UINT32_MAX;
}

// How AppendMaybeQuoted writes text when it is a constant text (Bare,
// Quoted or Escaped), looked up in a small table of the calling thread's;
// Unknown for any other text.
inline constant_text::Form ConstantForm(std::string_view text) {
  using namespace constant_text;
  if (!IsConstantText(text)) return Form::Unknown;
  Known* set = &known[SetOf(text)];
  if (set[0].data == text.data() && set[0].size == text.size()) return set[0].form;
  return Remember(text, set);
}

// Appends text exactly as AppendMaybeQuoted does, the quoting of a constant
// text as ConstantForm says. Inline to the last: it runs for the message and
// most values of every line.
template <class Out>
[[gnu::always_inline]] inline void AppendText(Out& out, std::string_view text) {
  using constant_text::Form;
  switch (ConstantForm(text)) {
    case Form::Bare: return Put(out, text);
    case Form::Quoted: return Put(out, '"', text, '"');
    case Form::Escaped: return AppendQuoted(out, text);
    case Form::Unknown: return AppendMaybeQuoted(out, text);
  }
}

}  // namespace platform::slog
