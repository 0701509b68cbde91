// The removal of empty variables, on an environment array of the test's
// own, so the cases can hold what setenv never makes: a name twice, an
// entry without "=".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/loader.h"

extern char** environ;

namespace config {
namespace {

std::vector<std::string> unsetEmptyIn(std::vector<std::string> entries) {
  std::vector<char*> array;
  for (std::string& e : entries) array.push_back(e.data());
  array.push_back(nullptr);
  const std::vector<char*> before = array;
  char** saved = environ;
  environ = array.data();
  unsetEmptyEnvVars();
  std::vector<std::string> left;
  for (char** e = environ; *e != nullptr; ++e) left.emplace_back(*e);
  environ = saved;
  // Another thread may be reading the array it had: the removal goes to a
  // new one and leaves that one as it was.
  EXPECT_EQ(array, before);
  return left;
}

TEST(UnsetEmptyEnvVars, RemovesEveryEntryOfAnEmptyName) {
  const std::vector<std::string> entries = {"A=1", "EMPTY=", "DUP=", "B==", "DUP=x", "NOEQ", "C=", "D=4"};
  EXPECT_EQ(unsetEmptyIn(entries), (std::vector<std::string>{"A=1", "B==", "NOEQ", "D=4"}));
  EXPECT_EQ(unsetEmptyIn({"A=1", "NOEQ"}), (std::vector<std::string>{"A=1", "NOEQ"}));
  EXPECT_EQ(unsetEmptyIn({"E="}), std::vector<std::string>{});
}

}  // namespace
}  // namespace config
