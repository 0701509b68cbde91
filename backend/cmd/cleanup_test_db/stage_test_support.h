#pragma once

// Shared by the tests of the stages and of the run: a logger whose lines
// are kept in memory, and environment variables set for the length of a
// test.

#include <cstdlib>
#include <optional>
#include <string>

#include "testsupport/memory_sink.h"

namespace cleanup::testing {

using testsupport::CapturedLog;
using testsupport::MemorySink;

// Sets (or, with nullopt, unsets) an environment variable until the guard
// goes away, then restores what was there.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace cleanup::testing
