#include "cmd/cleanup_test_db/command_line.h"

#include <charconv>
#include <iterator>
#include <optional>
#include <string>

#include "internal/config/instances.h"
#include "internal/platform/slog/format.h"

namespace cleanup {

namespace {

// The usage text; {instances} stands for the number of test instances in
// words and {maxJobs} for the largest N of --jobs.
constexpr std::string_view kUsageTemplate =
    "Usage: cleanup_test_db [-n | --dry-run] [-j N | --jobs N]\n"
    "       cleanup_test_db -h | --help | -V | --version\n"
    "\n"
    "Returns the backend's test environment to a clean state. It DELETES DATA:\n"
    "  1. every key of database 0 of the Valkey cache (VALKEY_HOST, VALKEY_PORT);\n"
    "  2. the metadata database named by TEST_DATABASE_DSN, dropped and recreated;\n"
    "  3. on each of the {instances} test PostgreSQL instances (TEST_LOCALHOST and the\n"
    "     TEST_LOGICAL_POSTGRES_*_PORT / TEST_PHYSICAL_POSTGRES_*_PORT settings):\n"
    "     leftover replication slots, every database but postgres (then an empty\n"
    "     testdb), every role but postgres, testuser and the built-in roles.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run     connect to every server as a real run would and log what it\n"
    "                    would delete, one line per object; nothing is changed\n"
    "  -j, --jobs N      reset (or, with --dry-run, read) up to N test instances at\n"
    "                    once, on N connections in all; N from 1 to {maxJobs}, default 1\n"
    "                    (also written --jobs=N). Lines come out in table order, as\n"
    "                    one by one; after a failure no further instance is started\n"
    "  -h, --help        print this text and exit\n"
    "  -V, --version     print the version and exit\n"
    "Any other argument is refused with exit status 2, before anything is read or\n"
    "contacted.\n"
    "\n"
    "It refuses to run unless its command line contains \"test\" (its own name does).\n"
    "Settings come from environment variables, seeded from the \".env\" file in the\n"
    "parent of the backend source root (the first directory upward from the working\n"
    "directory that holds CMakePresets.json), which must exist, even empty.\n"
    "Variables already set win over the file.\n"
    "Required: ENV_MODE, TEST_DATABASE_DSN, VALKEY_HOST, VALKEY_PORT, the {instances}\n"
    "PostgreSQL test ports, TEST_MINIO_PORT, TEST_MINIO_CONSOLE_PORT,\n"
    "TEST_AZURITE_BLOB_PORT, TEST_NAS_PORT; TEST_POSTGRES_PASSWORD is the password of\n"
    "testuser. See .env.example for every setting.\n"
    "DANGEROUS_EXTERNAL_DATABASE_DSN replaces the metadata database to drop, and\n"
    "DANGEROUS_VALKEY_HOST (with DANGEROUS_VALKEY_PORT, _USERNAME, _PASSWORD, _IS_SSL)\n"
    "the Valkey server to empty: they point the cleanup at servers outside the test\n"
    "environment.\n"
    "\n"
    "Exit status: 0 when every stage succeeded, 1 after the first failure, 2 for a\n"
    "refused command line, 128 + the signal's number after SIGINT (130), SIGTERM\n"
    "(143), SIGHUP (129) or SIGQUIT (131): the run stops after the statement in\n"
    "flight, and a second signal ends it at once. --help and --version exit 0, or 1\n"
    "when their text could not be written.\n";

// One job per test instance at most: more would only wait.
constexpr int kMaxJobs = int(config::kTestInstances.size());

// n in words, as far as the usage text needs them ("fourteen"); digits
// from a hundred on.
std::string countInWords(size_t n) {
  static constexpr std::string_view kUnits[] = {
      "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
      "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static constexpr std::string_view kTens[] = {"twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty",
                                               "ninety"};
  if (n < std::size(kUnits)) return std::string(kUnits[n]);
  if (n >= 100) return std::to_string(n);
  std::string words(kTens[n / 10 - 2]);
  // Appended in place: "-" + unit makes GCC 12 at -O3 warn (-Wrestrict) of
  // an overlap that cannot happen.
  if (n % 10 != 0) words.append("-").append(kUnits[n % 10]);
  return words;
}

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the placeholder is not
  // replaced again. The placeholder must not be empty, or the loop would never end.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string quoted(std::string_view arg) {
  std::string out;
  platform::slog::AppendQuoted(out, arg);
  return out;
}

std::string unknownArgument(std::string_view arg) { return "cleanup_test_db: unknown argument " + quoted(arg); }

// Reads N of --jobs N (nullopt when N is missing); empty when it is a
// number from 1 to kMaxJobs, else the refusal.
std::string readJobs(std::optional<std::string_view> text, int& jobs) {
  const std::string want = "cleanup_test_db: --jobs takes a number from 1 to " + std::to_string(kMaxJobs) + ", ";
  // Only a missing argument ends here; the empty N of "--jobs=" is a text and is refused below as
  // not "".
  if (!text) return want + "none given";
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), jobs);
  // from_chars stops at the first character that is no digit, so "3x" yields 3 and only the check
  // of end refuses it. A number out of range, such as 15 with 14 instances, is already stored in
  // jobs by then: the value counts only when the returned text is empty.
  if (ec != std::errc() || end != text->data() + text->size() || jobs < 1 || jobs > kMaxJobs) {
    return want + "not " + quoted(*text);
  }
  return {};
}

// The arguments after the program path, taken in turn.
struct Arguments {
  int argc;
  const char* const* argv;
  int next = 1;

  bool Done() const { return next >= argc; }
  std::string_view Take() { return argv[next++]; }
  // The value of an option that takes one: the next argument, whatever it
  // holds, or nullopt when there is none.
  std::optional<std::string_view> TakeValue() {
    if (Done()) return std::nullopt;
    return Take();
  }
};

// What the arguments read so far ask for.
struct Reading {
  CommandLine line;
  std::optional<Request> text;  // the first -h/--help or -V/--version

  void AskFor(Request r) {
    if (!text) text = r;
  }
};

// Reads a cluster of short options ("-n", "-nj2", "-nj 2", "-hV") letter
// by letter; N of -j is the rest of the cluster or, with none left, the
// next argument. Empty, or the refusal, which names the whole cluster.
std::string readShortOptions(std::string_view cluster, Arguments& args, Reading& reading) {
  for (size_t k = 1; k < cluster.size(); ++k) {
    switch (cluster[k]) {
      case 'n':
        reading.line.dryRun = true;
        break;
      case 'h':
        reading.AskFor(Request::Help);
        break;
      case 'V':
        reading.AskFor(Request::Version);
        break;
      case 'j': {
        const std::string_view rest = cluster.substr(k + 1);
        return readJobs(rest.empty() ? args.TakeValue() : rest, reading.line.jobs);
      }
      default:
        return unknownArgument(cluster);
    }
  }
  return {};
}

// Reads one argument, and the value it takes; empty, or the refusal.
std::string readArgument(std::string_view arg, Arguments& args, Reading& reading) {
  constexpr std::string_view kJobsIs = "--jobs=";
  if (arg == "--dry-run") {
    reading.line.dryRun = true;
  } else if (arg == "--help") {
    reading.AskFor(Request::Help);
  } else if (arg == "--version") {
    reading.AskFor(Request::Version);
  } else if (arg == "--jobs") {
    return readJobs(args.TakeValue(), reading.line.jobs);
  } else if (arg.starts_with(kJobsIs)) {
    return readJobs(arg.substr(kJobsIs.size()), reading.line.jobs);
  } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
    return readShortOptions(arg, args, reading);
  } else {
    return unknownArgument(arg);
  }
  return {};
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  Reading reading;
  Arguments args{argc, argv};
  std::string& refusal = reading.line.refusal;
  while (!args.Done() && refusal.empty()) {
    const std::string_view arg = args.Take();
    if (arg == "--") {
      // The end of the options; the command takes no operands.
      if (!args.Done()) refusal = unknownArgument(args.Take());
      break;
    }
    refusal = readArgument(arg, args, reading);
  }
  if (!refusal.empty()) {
    reading.line.request = Request::Refused;
  } else if (reading.text) {
    reading.line.request = *reading.text;
  }
  return reading.line;
}

// The limit printed for --jobs is the one readJobs enforces only when instances is the size of the
// table.
std::string usageTextFor(size_t instances) {
  std::string text(kUsageTemplate);
  replaceAll(text, "{instances}", countInWords(instances));
  replaceAll(text, "{maxJobs}", std::to_string(instances));
  return text;
}

std::string_view usageText() {
  // Built once, on the first call, and kept until the program exits, so the returned view does not
  // dangle.
  static const std::string text = usageTextFor(config::kTestInstances.size());
  return text;
}

}  // namespace cleanup
