#pragma once

// Test support: throwaway directories and child processes.

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/handles.h"

namespace testsupport {

// A fresh directory under the system temp dir, removed with its contents
// when the object goes away. When the process ends without that (an abort,
// a signal, an exit that skips destructors, in it or in a child it forked
// without exec), a reaper process removes it once they have all ended and
// no process works in it any more. Throws std::runtime_error when it can
// make no directory or start no reaper.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory and PWD (unset when pwd is null) for the
// object's lifetime, restoring both afterwards.
class InDirectory {
 public:
  InDirectory(const std::filesystem::path& dir, const char* pwd);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path saved_;
  std::optional<std::string> savedPwd_;
};

// Writes text to path (creating parent directories), with the given mode.
void WriteFile(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);
// The whole content of path, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is the program path (exec'd as is)
  std::optional<std::string> argv0;  // what the child sees as argv[0], when it differs
  std::map<std::string, std::string> env;  // the child's whole environment
  std::filesystem::path cwd;  // empty: the parent's
  // The child is killed after it: within a unit test's 30 s, so that the
  // test says what hung before CTest ends it.
  std::chrono::milliseconds timeout{25000};
  std::optional<uid_t> uid;  // drop to this user (and its group) before exec; root only
  // The child's RLIMIT_FSIZE in bytes, with SIGXFSZ ignored: a write past it
  // is cut short, then fails with EFBIG, as on a full disk.
  std::optional<rlim_t> fileSizeLimit;
};

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal or the timeout
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
  std::chrono::milliseconds elapsed{0};
  long peakRssKiB = 0;  // the child's peak resident memory (Run only)
};

// Runs a child to completion and collects its output.
RunResult Run(const RunOptions& options);

// Says on standard error, in the test's output, that the wait for program
// ran out after waited and the program was killed: a hung child then
// fails its test with the name of what it waited for.
void ReportKilledAfter(std::chrono::milliseconds waited, const std::string& program);

// Starts the child Run runs (options' timeout aside) with its standard
// output and error on the write ends of out and err, which the parent then
// closes. Throws std::runtime_error when it cannot fork.
ChildProcess Spawn(const RunOptions& options, Pipe& out, Pipe& err);

// Splits text into lines, without their newlines.
std::vector<std::string> Lines(const std::string& text);

// The text of a log line after its leading time="..." field, e.g.
// `msg="Environment variables loaded successfully!"`, or the whole line when
// it has no such field.
std::string WithoutTime(const std::string& line);

// The absolute path of the built cleanup_test_db binary.
std::filesystem::path CommandBinary();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport
