// The verification as a whole process sees it: each case runs the probe in a
// fresh child, because the tools directory is located once per process.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tools_tree.h"

namespace {

namespace fs = std::filesystem;

// Spells one expected log line for a result. The error field is left out entirely when error is
// empty, as in the success lines; message and error are quoted, the other fields are not.
std::string resultLine(const std::string& level, const std::string& msg, const std::string& db,
                       const std::string& version, const std::string& path, const std::string& error = "") {
  std::string line = "level=" + level + " msg=\"" + msg + "\" db=" + db + " version=" + version + " path=" + path;
  if (!error.empty()) line += " error=\"" + error + "\"";
  return line;
}

std::string verified(const std::string& db, const std::string& version, const std::string& path) {
  return resultLine("INFO", "client tools verified", db, version, path);
}

// The 14 success lines, in reporting order, for tools directory t.
std::vector<std::string> allVerified(const std::string& t) {
  // The order has to match CheckAllClientTools, since the cases compare whole outputs and cut this
  // list by position: index 5, for instance, is PostgreSQL 17.
  std::vector<std::string> lines;
  for (const char* v : {"12", "13", "14", "15", "16", "17", "18"}) {
    lines.push_back(verified("postgresql", v, t + "/postgresql/postgresql-" + v + "/bin"));
  }
  for (const char* v : {"5.7", "8.0", "8.4", "9"}) lines.push_back(verified("mysql", v, t + "/mysql/mysql-" + v + "/bin"));
  for (const char* v : {"10.6", "12.1"}) {
    lines.push_back(verified("mariadb", v, t + "/mariadb/mariadb-" + v + "/bin"));
  }
  lines.push_back(verified("mongodb", "tools", t + "/mongodb/bin"));
  return lines;
}

// Joins groups of lines in the order given, which lets a case splice expected errors between runs
// of success lines.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The expected ERROR lines once removePg17BackupPrograms has run, one for each missing program.
// Their order is that of the required list for version 17, not the order in which the files were
// deleted.
std::vector<std::string> pg17MissingLines(const std::string& t) {
  const std::string bin = t + "/postgresql/postgresql-17/bin";
  std::vector<std::string> lines;
  for (const char* p : {"pg_basebackup", "pg_receivewal", "pg_combinebackup"}) {
    lines.push_back(resultLine("ERROR", "client tools check failed", "postgresql", "17", bin,
                               "client command not found: " + bin + "/" + p));
  }
  return lines;
}

// Leaves pg_dump and psql in place, so the bin directory still exists and each missing program is
// reported by itself.
void removePg17BackupPrograms(const fs::path& t) {
  for (const char* p : {"pg_basebackup", "pg_receivewal", "pg_combinebackup"}) {
    fs::remove(t / "postgresql/postgresql-17/bin" / p);
  }
}

// What a finished probe left behind: its output split into lines, and its exit status.
struct Child {
  std::vector<std::string> lines;  // standard output
  int exitCode;
};

// Runs the probe from cwd with the given arguments and collects its output. With no uid it keeps
// the user of the test; another probe path is passed when that user needs a copy it can reach.
Child runProbe(const fs::path& cwd, std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::optional<uid_t> uid = std::nullopt, std::string probe = TOOLS_PROBE) {
  testsupport::RunOptions options;
  options.argv = {probe};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.cwd = cwd;
  options.uid = uid;
  auto result = testsupport::Run(options);
  // Every run must leave standard error empty. EXPECT is used because the ASSERT macros need a
  // function returning void, and this one returns the child.
  EXPECT_EQ(result.err, "");
  Child child{{}, result.exitCode};
  child.lines = testsupport::Lines(result.out);
  return child;
}

// The last line tells whether the call came back: "returned" is expected with status 0 and is
// absent with status 1. Comparing the complete output also catches extra, missing or reordered log
// lines.
TEST(LogAndExitIfClientToolsBroken, ReportsEveryResultThenExitsOnlyWhenFatal) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& t)> breakTree;
    std::vector<std::string> args;
    // A function, not a fixed list, because the expected paths contain the temporary directory,
    // which does not exist until the case runs.
    std::function<std::vector<std::string>(const std::string& t)> want;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"complete, quiet", [](const fs::path&) {}, {"report"},
       [](const std::string&) { return std::vector<std::string>{"returned"}; }, 0},
      {"complete, showing successes", [](const fs::path&) {}, {"report", "show"},
       [](const std::string& t) { return concat({allVerified(t), {"returned"}}); }, 0},
      {"mysql tree missing", [](const fs::path& t) { fs::remove_all(t / "mysql"); }, {"report"},
       [](const std::string& t) {
         // A missing bin directory gives one error instead of one per program, so four versions
         // make four warnings. MySQL is not fatal, so the call still returns.
         std::vector<std::string> lines;
         for (const char* v : {"5.7", "8.0", "8.4", "9"}) {
           const std::string bin = t + "/mysql/mysql-" + v + "/bin";
           lines.push_back(resultLine("WARN", "client tools check failed - support disabled", "mysql", v, bin,
                                      "client tools bin directory not found: " + bin));
         }
         lines.push_back("returned");
         return lines;
       },
       0},
      {"postgresql 17 with two programs, showing successes", removePg17BackupPrograms, {"report", "show"},
       [](const std::string& t) {
         auto ok = allVerified(t);
         return concat({{ok.begin(), ok.begin() + 5}, pg17MissingLines(t), {ok.begin() + 6, ok.end()}});
       },
       1},
      {"postgresql 17 with two programs and mongodb unusable, quiet",
       [](const fs::path& t) {
         removePg17BackupPrograms(t);
         fs::permissions(t / "mongodb/bin/mongorestore", static_cast<fs::perms>(0644));
       },
       {"report"},
       [](const std::string& t) {
         const std::string bin = t + "/mongodb/bin";
         // The MongoDB warning follows the fatal PostgreSQL errors, so the exit has to wait for
         // the last engine. Without "show" the sound results leave no line.
         return concat({pg17MissingLines(t),
                        {resultLine("WARN", "client tools check failed - support disabled", "mongodb", "tools", bin,
                                    "client command not executable: " + bin + "/mongorestore")}});
       },
       1},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    // Resolved first, because the expected lines compare paths as text and the child may report
    // its working directory without links.
    const fs::path root = fs::canonical(tmp.Path());
    testsupport::MakeToolsTree(root);
    const fs::path t = root / "assets/tools/x64";
    c.breakTree(t);
    auto child = runProbe(root, c.args);
    EXPECT_EQ(child.lines, c.want(t.string())) << c.name;
    EXPECT_EQ(child.exitCode, c.exitCode) << c.name;
  }
}

// Where the walk starts: the working directory, spelled as PWD has it when
// PWD names it.
TEST(LogAndExitIfClientToolsBroken, LocatesTheToolsFromTheWorkingDirectory) {
  struct Case {
    std::string name;
    std::string cwd;                           // relative to root
    std::map<std::string, std::string> env;    // "<R>" stands for root
    std::vector<std::string> args;
    std::function<std::vector<std::string>(const std::string& root)> want;
    int exitCode;
  };
  // Makes an expectation from a directory below the root: every success line under it, then
  // "returned". The root is filled in when the case runs.
  auto verifiedUnder = [](std::string dir) {
    return [dir](const std::string& root) { return concat({allVerified(root + dir), {"returned"}}); };
  };
  auto notFound = [](std::string error) {
    return [error](const std::string& root) {
      std::string text = error;
      // Puts the real root in place of "<R>". The text for a removed working directory has no such
      // mark and stays as it is.
      if (auto at = text.find("<R>"); at != std::string::npos) text.replace(at, 3, root);
      return std::vector<std::string>{"level=ERROR msg=\"client tools directory not found\" error=\"" + text + "\""};
    };
  };
  const std::vector<Case> cases = {
      {"from deep inside the tools tree", "real/assets/tools/x64/postgresql/postgresql-12/bin", {}, {"report", "show"},
       verifiedUnder("/real/assets/tools/x64"), 0},
      {"past a regular file named x64", "real/sub", {}, {"report", "show"}, verifiedUnder("/real/assets/tools/x64"), 0},
      {"through a link, PWD naming it", "link", {{"PWD", "<R>/link"}}, {"report", "show"},
       verifiedUnder("/link/assets/tools/x64"), 0},
      {"through a link, without PWD", "link", {}, {"report", "show"}, verifiedUnder("/real/assets/tools/x64"), 0},
      {"PWD naming another directory", "link", {{"PWD", "/"}}, {"report", "show"},
       verifiedUnder("/real/assets/tools/x64"), 0},
      {"no tools directory", "elsewhere", {}, {"report", "show"},
       notFound("could not locate assets/tools/x64 starting from <R>/elsewhere"), 1},
      {"working directory removed", "elsewhere", {}, {"report", "show", "remove-cwd"},
       notFound("could not get cwd: No such file or directory"), 1},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const fs::path root = fs::canonical(tmp.Path());
    // One layout serves every case: "real" holds the complete tree, "link" leads to it, and
    // "elsewhere" has no tools. "real/sub" has a regular file named x64 at the nearest candidate,
    // so a walk from there must go on up to "real".
    testsupport::MakeToolsTree(root / "real");
    testsupport::WriteFile(root / "real/sub/assets/tools/x64", "", 0755);
    fs::create_directory_symlink(root / "real", root / "link");
    fs::create_directories(root / "elsewhere");
    std::map<std::string, std::string> env;
    // Only a leading "<R>" is replaced: "<R>/link" becomes the link's full path, while "/" is
    // passed unchanged and so names a directory the child is not in.
    for (auto [k, v] : c.env) env[k] = v.rfind("<R>", 0) == 0 ? root.string() + v.substr(3) : v;
    // Starting through the link makes the spelling visible: the same directory is reported under
    // "/link" when PWD names it so, and under "/real" otherwise.
    auto child = runProbe(root / c.cwd, c.args, env);
    EXPECT_EQ(child.lines, c.want(root.string())) << c.name;
    EXPECT_EQ(child.exitCode, c.exitCode) << c.name;
  }
}

// Success and failure are both remembered, so each is tried with the opposite kind of directory as
// the argument.
TEST(AssetsToolsDir, KeepsTheFirstOutcomeForTheProcess) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.Path());
  testsupport::MakeToolsTree(root / "tree");
  fs::create_directories(root / "elsewhere");
  const std::string t = (root / "tree/assets/tools/x64").string();
  const std::string failure = "error could not locate assets/tools/x64 starting from " + root.string() + "/elsewhere";

  // The probe starts in the tree and is given a directory without tools; both lines must still
  // show the path found from the start.
  auto found = runProbe(root / "tree", {"assets-dir", (root / "elsewhere").string()});
  EXPECT_EQ(found.lines, (std::vector<std::string>{"ok " + t, "ok " + t}));
  // The reverse: the start has no tools and the argument does, yet the failure must be repeated
  // word for word.
  auto failed = runProbe(root / "elsewhere", {"assets-dir", (root / "tree").string()});
  EXPECT_EQ(failed.lines, (std::vector<std::string>{failure, failure}));
}

// Permission checks do not apply to root, so these run as an unprivileged
// user: the mode bits alone decide, and when the bin directory cannot be
// searched, or not even examined, every program is reported as unusable.
// Root runs the probe as nobody; anyone else is unprivileged already.
TEST(CheckBinDir, AsAnUnprivilegedUser) {
  // Stays empty when the test is not run by root, and the probe then keeps the current user.
  std::optional<uid_t> unprivileged;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "running as root, and there is no user nobody to drop to";
    // The number is copied out because the record belongs to the C library and a later lookup may
    // overwrite it.
    unprivileged = nobody->pw_uid;
  }
  struct Case {
    std::string name;
    // The two modes block different steps. Mode 0644 on bin lets bin itself be examined but not
    // the programs in it; mode 0600 on outer already stops the look at bin. The second failure is
    // a refusal and not an absence, so the check still goes on to each program.
    unsigned outerMode, binMode;  // of root/outer and root/outer/bin
    std::vector<std::pair<std::string, unsigned>> programs;
    std::vector<std::string> want;  // "<B>" stands for the bin directory
  };
  // In the expected lines a tab separates the error text from the text of its cause. Nothing
  // follows the tab when there is no cause, as for "d", whose mode 0644 has no execute bit.
  const std::vector<Case> cases = {
      {"mode bits decide", 0755, 0755, {{"a", 0700}, {"b", 0710}, {"c", 0001}, {"d", 0644}},
       {"client command not executable: <B>/d\t"}},
      {"bin directory not searchable", 0755, 0644, {{"pg_dump", 0755}, {"psql", 0755}},
       {"cannot stat <B>/pg_dump: Permission denied\tPermission denied",
        "cannot stat <B>/psql: Permission denied\tPermission denied"}},
      {"bin directory cannot be examined", 0600, 0755, {{"pg_dump", 0755}, {"psql", 0755}},
       {"cannot stat <B>/pg_dump: Permission denied\tPermission denied",
        "cannot stat <B>/psql: Permission denied\tPermission denied"}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const fs::path root = fs::canonical(tmp.Path());
    // The child may run as another user, who must be able to enter the temporary root.
    fs::permissions(root, static_cast<fs::perms>(0755));
    const fs::path probe = root / "tools_probe";
    // A copy inside the root spares that user from needing access to wherever the original probe
    // lies.
    fs::copy_file(TOOLS_PROBE, probe);
    fs::permissions(probe, static_cast<fs::perms>(0755));
    const fs::path bin = root / "outer/bin";
    std::vector<std::string> args = {"check-bin-dir", bin.string()};
    for (const auto& [name, mode] : c.programs) {
      testsupport::WriteFile(bin / name, "#!/bin/sh\n", mode);
      args.push_back(name);
    }
    // Modes are narrowed only after the programs are written, and from the inside out: once outer
    // is 0600, an ordinary user could no longer reach bin to change it.
    fs::permissions(bin, static_cast<fs::perms>(c.binMode));
    fs::permissions(bin.parent_path(), static_cast<fs::perms>(c.outerMode));
    std::vector<std::string> want;
    for (std::string line : c.want) want.push_back(line.replace(line.find("<B>"), 3, bin.string()));
    auto child = runProbe(root, args, {}, unprivileged, probe.string());
    EXPECT_EQ(child.lines, want) << c.name;
    // For this command problems appear in the output alone, so the status is 0 in every case.
    EXPECT_EQ(child.exitCode, 0) << c.name;
  }
}

}  // namespace
