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

// The environment arrays and entries made here, for the life of the
// process (NeverDestroyed): another thread may still be reading an earlier
// array, and the entries stay in use.
struct Made {
  std::vector<std::unique_ptr<char*[]>> arrays;
  std::vector<std::unique_ptr<char[]>> entries;
};

Made& made() {
  static NeverDestroyed<Made> m;
  return *m;
}

// Makes array the environment, keeping it (and every earlier one) alive.
void install(std::unique_ptr<char*[]> array) {
  environ = array.get();
  made().arrays.push_back(std::move(array));
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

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
  made().entries.push_back(std::move(entries));
  install(std::move(array));
}

// unsetenv would shift the entries of the live array in place, under a
// thread that may be reading it.
void Unset(std::initializer_list<std::string_view> names) {
  auto named = [&](const char* entry) { return std::ranges::find(names, nameOf(entry)) != names.end(); };
  size_t count = 0, kept = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count) kept += named(*e) ? 0 : 1;
  if (kept == count) return;
  auto array = std::make_unique<char*[]>(kept + 1);
  char** at = array.get();
  for (char** e = environ; *e != nullptr; ++e) {
    if (!named(*e)) *at++ = *e;
  }
  *at = nullptr;
  install(std::move(array));
}

}  // namespace platform::dotenv
