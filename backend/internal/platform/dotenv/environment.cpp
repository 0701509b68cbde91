#include "internal/platform/dotenv/environment.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "internal/platform/once/never_destroyed.h"

extern char** environ;

namespace platform::dotenv {

namespace {

// The environment arrays and entries that SetMissing made, for the life of
// the process (NeverDestroyed): another thread may still be reading an
// earlier array, and the entries stay in use.
struct Made {
  std::vector<std::unique_ptr<char*[]>> arrays;
  std::vector<std::unique_ptr<char[]>> entries;
};

Made& made() {
  static NeverDestroyed<Made> m;
  return *m;
}

}  // namespace

// One new environment array instead of a setenv per name: setenv and
// getenv search the whole environment for each name, which made a file of
// many statements quadratic.
void SetMissing(const std::vector<std::pair<std::string, std::string>>& statements) {
  std::unordered_set<std::string_view> present;
  size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count) {
    std::string_view entry(*e);
    if (size_t eq = entry.find('='); eq != std::string_view::npos) present.insert(entry.substr(0, eq));
  }
  std::vector<const std::pair<std::string, std::string>*> missing;
  size_t bytes = 0;
  for (const auto& statement : statements) {
    if (present.contains(statement.first)) continue;
    missing.push_back(&statement);
    bytes += statement.first.size() + statement.second.size() + 2;
  }
  if (missing.empty()) return;
  auto array = std::make_unique<char*[]>(count + missing.size() + 1);
  auto entries = std::make_unique<char[]>(bytes);
  if (count > 0) std::memcpy(array.get(), environ, count * sizeof(char*));
  char* at = entries.get();
  for (size_t i = 0; i < missing.size(); ++i) {
    const auto& [name, value] = *missing[i];
    array[count + i] = at;
    at = std::copy(name.begin(), name.end(), at);
    *at++ = '=';
    at = std::copy(value.begin(), value.end(), at);
    *at++ = '\0';
  }
  array[count + missing.size()] = nullptr;
  environ = array.get();
  made().arrays.push_back(std::move(array));
  made().entries.push_back(std::move(entries));
}

}  // namespace platform::dotenv
