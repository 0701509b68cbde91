#include "internal/platform/slog/format.h"

#include <gtest/gtest.h>

namespace platform::slog {
namespace {

TEST(Format, Smoke) {
  std::string s;
  AppendFloat(s, 1e21);
  EXPECT_EQ(s, "1e+21");
}

}  // namespace
}  // namespace platform::slog
