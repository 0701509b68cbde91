#include "testsupport/scratch_tree.h"

#include <stdexcept>

#include "testsupport/tools_tree.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// One ".env" statement. Values without a single quote are taken literally
// inside single quotes; the others go in double quotes, where only the
// double quote needs its backslash as long as the value holds no backslash
// and no "$".
std::string dotenvStatement(const std::string& key, const std::string& value) {
  if (value.find_first_of("\\$\n") != std::string::npos)
    throw std::invalid_argument("unsupported .env value for " + key);
  if (value.find('\'') == std::string::npos) return key + "='" + value + "'\n";
  std::string quoted;
  for (char c : value) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return key + "=\"" + quoted + "\"\n";
}

}  // namespace

ScratchTree::ScratchTree(bool withTools) : root_(fs::canonical(tmp_.Path())) {
  WriteFile(Backend() / "CMakePresets.json", "{}\n");
  fs::create_directories(Backend() / "cmd" / "x");
  if (withTools) MakeToolsTree(root_);
}

void ScratchTree::WriteDotenv(const std::string& text, unsigned mode) const { WriteFile(root_ / ".env", text, mode); }

RunOptions ScratchTree::Prepare(const Settings& settings, std::chrono::milliseconds limit) const {
  std::string dotenv = "# the test environment of this tree\n";
  for (const auto& [key, value] : settings) dotenv += dotenvStatement(key, value);
  WriteDotenv(dotenv, 0600);
  RunOptions options;
  options.argv = {CommandBinary().string()};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.cwd = Backend();
  options.timeout = limit;
  return options;
}

RunResult ScratchTree::Run(const Settings& settings, std::chrono::milliseconds limit) const {
  return testsupport::Run(Prepare(settings, limit));
}

}  // namespace testsupport
