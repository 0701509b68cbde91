#include "internal/platform/slog/constant_text.h"

#include <link.h>

#include <algorithm>
#include <span>
#include <utility>

namespace platform::slog::constant_text {

namespace {

struct Segment {
  uintptr_t begin = 0, end = 0;
  bool writable = false;
};

// The loadable segments of the executable, the first object the dynamic
// linker lists. Filled in a C callback, so with nothing that could throw.
struct Segments {
  std::array<Segment, 16> list;
  size_t count = 0;
};

Segments executableSegments() {
  Segments segments;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        auto& s = *static_cast<Segments*>(out);
        for (int i = 0; i < info->dlpi_phnum && s.count < s.list.size(); ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          s.list[s.count++] = {begin, begin + ph.p_memsz, (ph.p_flags & PF_W) != 0};
        }
        return 1;  // the libraries are not needed
      },
      &segments);
  return segments;
}

// The span of the read-only segments when no writable one lies within it
// (the usual layout: the writable segments come last); else the largest
// read-only segment alone.
Range readOnlyRange() {
  const Segments segments = executableSegments();
  const std::span<const Segment> loaded(segments.list.data(), segments.count);
  Range all{UINTPTR_MAX, 0}, largest;
  for (const Segment& s : loaded) {
    if (s.writable) continue;
    all = {std::min(all.begin, s.begin), std::max(all.end, s.end)};
    if (s.end - s.begin > largest.end - largest.begin) largest = {s.begin, s.end};
  }
  for (const Segment& s : loaded) {
    if (s.writable && s.begin < all.end && all.begin < s.end) return largest;
  }
  return all.begin < all.end ? all : Range{};
}

// What AppendMaybeQuoted makes of text, told by what it writes, so that the
// form kept is the same by construction.
Form decide(std::string_view text) {
  std::string formatted;
  AppendMaybeQuoted(formatted, text);
  if (formatted == text) return Form::Bare;
  if (formatted.size() == text.size() + 2 && std::string_view(formatted).substr(1, text.size()) == text) {
    return Form::Quoted;
  }
  return Form::Escaped;
}

}  // namespace

// Found before main runs, before any thread of the program's own.
Range readOnly = readOnlyRange();

Form Remember(std::string_view text, Known* set) {
  if (set[1].data == text.data() && set[1].size == text.size()) {
    std::swap(set[0], set[1]);  // the one met last comes first
  } else {
    set[1] = set[0];
    set[0] = Known{text.data(), uint32_t(text.size()), decide(text)};
  }
  return set[0].form;
}

}  // namespace platform::slog::constant_text
