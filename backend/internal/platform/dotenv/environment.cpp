#include "internal/platform/dotenv/environment.h"

#include <algorithm>
#include <atomic>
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
// The release store publishes the array's entries to a thread that loads
// environ with acquire ordering; a plain load still gets the whole pointer.
void install(std::unique_ptr<char*[]> array) {
  std::atomic_ref(environ).store(array.get(), std::memory_order_release);
  made().arrays.push_back(std::move(array));
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Installs a copy of the environment without the entries for which
// removed is true; nothing changes when there are none. unsetenv would
// instead shift the entries of the live array in place, under a thread
// that may be reading it.
template <class Removed>
void installWithout(Removed removed) {
  size_t count = 0, kept = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count) kept += removed(*e) ? 0 : 1;
  if (kept == count) return;
  auto array = std::make_unique<char*[]>(kept + 1);
  char** at = array.get();
  for (char** e = environ; *e != nullptr; ++e) {
    if (!removed(*e)) *at++ = *e;
  }
  *at = nullptr;
  install(std::move(array));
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
  made().entries.push_back(std::move(entries));
  install(std::move(array));
}

void Unset(std::initializer_list<std::string_view> names) {
  installWithout([&](const char* entry) { return std::ranges::find(names, nameOf(entry)) != names.end(); });
}

// One set of the empty names instead of an unsetenv per name: unsetenv
// searches the whole environment each time, which made a file of many
// empty statements quadratic.
void UnsetEmpty() {
  std::unordered_set<std::string_view> empty;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (size_t eq = entry.find('='); eq != std::string_view::npos && eq + 1 == entry.size()) {
      empty.insert(entry.substr(0, eq));
    }
  }
  if (empty.empty()) return;
  installWithout([&](std::string_view entry) {
    size_t eq = entry.find('=');
    return eq != std::string_view::npos && empty.contains(entry.substr(0, eq));
  });
}

}  // namespace platform::dotenv
