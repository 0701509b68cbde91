#pragma once

// Shared by the stage tests: a logger whose lines are kept in memory, and
// environment variables set for the length of a test.

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/slog/slog.h"
#include "internal/platform/slog/text_handler.h"
#include "testsupport/process.h"

namespace cleanup::testing {

class MemorySink : public platform::slog::LineSink {
 public:
  platform::Result<> WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  // Every line written so far, without its leading time field.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : testsupport::Lines(text_)) {
      size_t space = l.find(' ');
      out.push_back(l.starts_with("time=") && space != std::string::npos ? l.substr(space + 1) : l);
    }
    return out;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A text-handler logger at INFO over a MemorySink.
struct CapturedLog {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  platform::slog::Logger log{platform::slog::NewTextHandler(sink, {})};
};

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
