#pragma once

// Test support: log lines kept in memory, and a text-handler logger that
// writes them there.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/slog/slog.h"
#include "internal/platform/slog/text_handler.h"
#include "testsupport/process.h"

namespace testsupport {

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

}  // namespace testsupport
