#include "internal/platform/valkey/request.h"

#include <charconv>

namespace platform::valkey {

namespace {

// Appends mark, count in decimal and "\r\n": every head of the format.
void appendHead(std::string& out, char mark, size_t count) {
  // Room for the mark, the 20 digits of the largest 64-bit count and the line end; to_chars is
  // kept off the last two bytes for that. '$' and 100 give "$100\r\n".
  char head[24];
  head[0] = mark;
  char* end = std::to_chars(head + 1, head + sizeof head - 2, count).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(head, size_t(end - head));
}

}  // namespace

void AppendArrayHeader(std::string& out, size_t count) { appendHead(out, '*', count); }

void AppendBulkHeader(std::string& out, size_t length) { appendHead(out, '$', length); }

void AppendBulk(std::string& out, std::string_view arg) {
  AppendBulkHeader(out, arg.size());
  out.append(arg);
  out.append("\r\n", 2);
}

void FormatCommand(std::string& out, std::span<const std::string_view> args) {
  out.clear();
  AppendArrayHeader(out, args.size());
  for (std::string_view arg : args) AppendBulk(out, arg);
}

}  // namespace platform::valkey
