#include "internal/util/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/dotenv/dotenv.h"
#include "internal/platform/fs/source_tree.h"
#include "internal/platform/once/never_destroyed.h"
#include "internal/platform/once/once.h"
#include "internal/platform/process/exit.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/process/standard_streams.h"
#include "internal/platform/slog/fd_sink.h"
#include "internal/platform/slog/text_handler.h"
#include "internal/util/logger/multi_handler.h"
#include "internal/util/logger/stdout_handler.h"
#include "internal/util/logger/victorialogs_writer.h"

namespace logger {

namespace slog = platform::slog;
using platform::Result;

namespace {

Result<> runEnsureEnvLoaded();
Result<> runInitLogger();
Result<> runShutdownVictoriaLogs();

// The package's state, for the life of the process (NeverDestroyed):
// threads that still log while the process ends never meet a torn-down
// logger.
struct Package {
  platform::Once shutdownVictoriaLogs{runShutdownVictoriaLogs};
  platform::Once ensureEnvLoaded{runEnsureEnvLoaded};
  platform::Once initLogger{runInitLogger};

  Logger loggerInstance;  // written once, inside initLogger
  std::mutex writerMu;    // ShutdownVictoriaLogs may run on any thread
  std::shared_ptr<VictoriaLogsWriter> victoriaLogsWriter;
};

Package& package() {
  static platform::NeverDestroyed<Package> p;
  return *p;
}

// Standard output of the process logger, shared with the plain start-up
// lines.
const std::shared_ptr<slog::LineSink>& stdoutSink() {
  static platform::NeverDestroyed<std::shared_ptr<slog::LineSink>> sink(newStdoutSink());
  return *sink;
}

// Plain start-up lines go straight to the descriptor, unbuffered, so they
// keep their place before the logger's own lines. A line that cannot be
// written has nowhere else to go.
void printPlain(std::string_view text) { (void)stdoutSink()->WriteLine(text); }

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string getVictoriaLogsURL() { return getenvOrEmpty("VICTORIA_LOGS_URL"); }
std::string getVictoriaLogsUsername() { return getenvOrEmpty("VICTORIA_LOGS_USERNAME"); }
std::string getVictoriaLogsPassword() { return getenvOrEmpty("VICTORIA_LOGS_PASSWORD"); }

// The loader finds the same tree the same way, so both read the same
// ".env".
Result<> runEnsureEnvLoaded() {
  platform::fs::LocatedSourceTree located = platform::fs::LocateSourceTree();
  if (located.cwdError) {
    printPlain("Warning: could not get current working directory: " + located.cwdError->Text() + "\n");
  }
  const std::string& envPath = located.tree.envPath;
  bool loaded = false;
  try {
    loaded = platform::dotenv::Load(envPath).has_value();
  } catch (const std::exception&) {
    // Out of memory on a huge file is a failed load like any other; the
    // environment stays as it was.
  }
  if (!loaded) {
    printPlain("Logger: .env file not found at repo root, using existing environment variables\n");
  } else {
    printPlain("Logger: loaded .env from " + envPath + "\n");
  }
  return {};
}

// The writer when VICTORIA_LOGS_URL is set (after the ".env" seeding), else
// null. The writer is also null while shipping is not built in.
std::shared_ptr<VictoriaLogsWriter> tryInitVictoriaLogs() {
  (void)package().ensureEnvLoaded.Run();  // always succeeds: a missing .env is reported, not failed
  std::string url = getVictoriaLogsURL();
  std::string username = getVictoriaLogsUsername();
  std::string password = getVictoriaLogsPassword();
  if (url.empty()) {
    printPlain("VictoriaLogs URL is not set\n");
    return nullptr;
  }
  return NewVictoriaLogsWriter(std::move(url), std::move(username), std::move(password));
}

Result<> runInitLogger() {
  Package& p = package();
  auto textHandler = newStdoutHandler(stdoutSink());
  auto writer = tryInitVictoriaLogs();
  {
    std::lock_guard lock(p.writerMu);
    p.victoriaLogsWriter = writer;
  }
  // Every way the process ends goes through Exit, which runs this hook, so
  // records still queued for VictoriaLogs are delivered before it ends.
  platform::process::SetBeforeExit([] { ShutdownVictoriaLogs(); });
  p.loggerInstance = Logger(NewMultiHandler(std::move(textHandler), writer));
  p.loggerInstance.Info("Text structured logger initialized");
  p.loggerInstance.Info(writer ? "VictoriaLogs enabled" : "VictoriaLogs disabled");
  return {};
}

Result<> runShutdownVictoriaLogs() {
  Package& p = package();
  std::shared_ptr<VictoriaLogsWriter> writer;
  {
    std::lock_guard lock(p.writerMu);
    writer = p.victoriaLogsWriter;
  }
  if (writer) writer->Shutdown();
  return {};
}

}  // namespace

std::shared_ptr<const slog::Handler> newStdoutHandler(std::shared_ptr<slog::LineSink> sink) {
  slog::TextHandlerOptions options;
  options.minLevel = slog::Level::Info;
  // "time", wherever it stands, shows the local time of the line; "level"
  // is printed nowhere, so the built-in level never shows either.
  options.keyRules = {{"time", slog::KeyRule::LocalClock}, {"level", slog::KeyRule::Drop}};
  return slog::NewTextHandler(std::move(sink), std::move(options));
}

std::shared_ptr<slog::LineSink> newStdoutSink() {
  slog::InterruptibleSinkOptions options{platform::process::Interrupted, kStdoutPatience};
  options.failure = &platform::process::StdoutFailure();
  return slog::NewInterruptibleFdSink(1, options);
}

const Logger& GetLogger() {
  Package& p = package();
  if (auto r = p.initLogger.Run(); !r) {
    std::string line = "logger: cannot build the process logger: " + r.error().Text() + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  return p.loggerInstance;
}

void ShutdownVictoriaLogs() {
  (void)package().shutdownVictoriaLogs.Run();  // always succeeds
}

}  // namespace logger
