#pragma once

// Log records held back in memory and written later, in the order they
// were logged, through the handlers they were logged through: the same
// lines on standard output and the same records to VictoriaLogs as if
// they had been written at once, each with the time it was logged.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/slog/slog.h"

namespace logger {

class HeldLines {
 public:
  // A logger that writes nothing itself: its records, and those of every
  // logger derived from it, are kept here until Release. The level test is
  // log's. Safe to use from any thread.
  platform::slog::Logger Hold(const platform::slog::Logger& log);

  // Writes every record kept so far, oldest first, and forgets them.
  void Release();

 private:
  struct Held {
    std::shared_ptr<const platform::slog::Handler> handler;
    std::chrono::system_clock::time_point time;
    platform::slog::Level level;
    std::string message;
    std::vector<std::string> keys;
    std::vector<platform::slog::Value> values;
  };
  friend class HoldingHandler;
  void keep(std::shared_ptr<const platform::slog::Handler> handler, const platform::slog::Record& record);

  std::mutex mu_;
  std::vector<Held> held_;
};

}  // namespace logger
