#pragma once

// A throwaway source tree of the backend, laid out as the commands find
// theirs from their working directory, to run them in.

#include <chrono>
#include <filesystem>
#include <string>

#include "testsupport/process.h"
#include "testsupport/settings.h"

namespace testsupport {

// <Root()>/backend holds the root manifest, <Root()>/backend/cmd/x is a
// deeper directory, and <Root()> holds a complete client tools tree
// (MakeToolsTree) unless withTools is false. Root() has no symbolic link
// in it, so the paths the commands print compare whole. Removed with its
// contents when the object goes away.
class ScratchTree {
 public:
  explicit ScratchTree(bool withTools = true);
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Backend() const { return root_ / "backend"; }
  // The ".env" file the commands read, which is not written yet.
  std::string EnvPath() const { return (root_ / ".env").string(); }
  // Writes the ".env" file, replacing any.
  void WriteDotenv(const std::string& text, unsigned mode = 0644) const;

  // What Run runs: the ".env" written with settings (mode 0600) and the
  // built command to run from Backend() with nothing in its environment
  // but PATH, killed after limit. For a test that starts the command
  // itself. Throws std::invalid_argument for a value holding a backslash,
  // a "$" or a newline, which the ".env" writer does not quote.
  RunOptions Prepare(const Settings& settings, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Prepare, then the run to its end.
  RunResult Run(const Settings& settings, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  TempDir tmp_;
  std::filesystem::path root_;
};

}  // namespace testsupport
