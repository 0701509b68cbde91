#include "internal/util/logger/entry_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logger {
namespace {

// Pushes and pops that go round the ring more than once keep the order,
// refuse an item only when full and leave a refused item untouched.
TEST(EntryQueue, KeepsOrderAroundTheRingAndRefusesWhenFull) {
  EntryQueue<std::string> q(3);
  std::vector<std::string> out;
  for (std::string s : {"a", "b", "c"}) ASSERT_TRUE(q.TryPush(s));
  std::string refused = "d";
  EXPECT_FALSE(q.TryPush(refused));
  EXPECT_EQ(refused, "d");
  q.PopInto(out, 2);
  for (std::string s : {"e", "f"}) ASSERT_TRUE(q.TryPush(s));
  EXPECT_EQ(q.Size(), 3u);
  q.PopInto(out, 10);
  EXPECT_EQ(q.Size(), 0u);
  std::string g = "g";
  ASSERT_TRUE(q.TryPush(g));
  q.PopInto(out, 1);
  q.PopInto(out, 1);  // empty: takes nothing
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "e", "f", "g"}));
}

}  // namespace
}  // namespace logger
