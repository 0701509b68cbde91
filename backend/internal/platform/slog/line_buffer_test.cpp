#include "internal/platform/slog/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/slog/format.h"

namespace platform::slog {
namespace {

using namespace std::chrono_literals;

// Whatever the sizes of the pieces, across the buffer's growth too, the
// buffer holds them one after another, as a std::string does.
TEST(LineBuffer, HoldsThePiecesInOrder) {
  const struct {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"nothing", {}},
      {"empty pieces", {0, 0}},
      {"one byte", {1}},
      {"just the first room", {256}},
      {"one past the first room", {255, 2}},
      {"growing past twice the room", {100, 600, 3}},
      {"one long piece", {5000}},
      {"many small pieces", std::vector<size_t>(700, 3)},
  };
  for (const auto& c : cases) {
    LineBuffer buffer;
    std::string want;
    char next = 'a';
    for (size_t size : c.sizes) {
      std::string piece(size, next);
      next = next == 'z' ? 'a' : char(next + 1);
      Put(buffer, piece);
      want += piece;
    }
    Put(buffer, '\n');
    want += '\n';
    EXPECT_EQ(buffer.View(), want) << c.name;
  }
}

// A line that fits where a longer one was built reuses its memory.
TEST(LineBuffer, ClearKeepsTheMemory) {
  LineBuffer buffer;
  Put(buffer, std::string(1000, 'x'));
  const char* memory = buffer.View().data();
  buffer.Clear();
  EXPECT_EQ(buffer.View(), "");
  Put(buffer, "short line");
  Put(buffer, std::string(900, 'y'));
  EXPECT_EQ(buffer.View().data(), memory);
  EXPECT_EQ(buffer.View(), "short line" + std::string(900, 'y'));
}

// The formatting functions write the same bytes into either kind of buffer.
TEST(LineBuffer, FormatsAsAString) {
  const Value values[] = {
      Value("bare"),  Value("two words"), Value("tab\there \xff"), Value(""),         Value(-42),
      Value(7u),      Value(0.25),        Value(1e21),              Value(1500ms),     Value(true),
      Value::Any("[1 2]"), Value(Time{std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + 5s, 3600}),
  };
  for (const Value& v : values) {
    std::string want = "k=";
    AppendValue(want, v);
    LineBuffer got;
    Put(got, "k=");
    AppendValue(got, v);
    EXPECT_EQ(got.View(), want);
  }
}

}  // namespace
}  // namespace platform::slog
