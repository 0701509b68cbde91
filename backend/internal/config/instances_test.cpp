#include "internal/config/instances.h"

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/env_reader.h"

namespace config {
namespace {

// Each row's key is the one the environment reader fills its field from,
// and the fields are one consecutive run of the record in declared order.
TEST(TestInstances, KeysAndFieldsFollowTheRecord) {
  std::span<const EnvField> fields = envFields();
  size_t first = 0;
  while (first < fields.size() && std::string_view(fields[first].name) != "TestLogicalPostgres12Port") ++first;
  ASSERT_LE(first + kTestInstances.size(), fields.size());
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    const EnvField& field = fields[first + i];
    const auto* member = std::get_if<std::string EnvVariables::*>(&field.member);
    EXPECT_TRUE(member != nullptr && *member == kTestInstances[i].portField)
        << kTestInstances[i].label << " reads field " << field.name;
    EXPECT_EQ(std::string(field.key), kTestInstances[i].portKey) << kTestInstances[i].label;
  }
}

// "label key" for each row of the TE_INSTANCES array of the test
// environment's scripts: one double-quoted row a line, blank-separated
// fields label, major version, key, kind. A line of another shape is kept
// whole, so that the comparison shows it.
std::vector<std::string> scriptRows(std::istream& in) {
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(in, line) && line != "TE_INSTANCES=(") {
  }
  while (std::getline(in, line) && line != ")") {
    std::istringstream fields(line);
    std::string label, major, key, kind, extra;
    fields >> label >> major >> key >> kind >> extra;
    bool quoted = label.size() > 1 && label.front() == '"' && kind.size() > 1 && kind.back() == '"';
    if (!quoted || !extra.empty()) {
      rows.push_back("unexpected line: " + line);
      continue;
    }
    rows.push_back(label.substr(1) + " " + key);
  }
  return rows;
}

// The scripts that start the test servers keep their own copy of the table
// in bash; it must name the same instances and keys in the same order.
TEST(TestInstances, TestEnvironmentScriptsListTheSameRows) {
  std::ifstream script(TESTENV_COMMON_SH);
  ASSERT_TRUE(script) << "cannot read " << TESTENV_COMMON_SH;
  std::vector<std::string> want;
  for (const TestInstance& instance : kTestInstances) want.push_back(std::string(instance.label) + " " + instance.portKey);
  EXPECT_EQ(scriptRows(script), want);
}

}  // namespace
}  // namespace config
