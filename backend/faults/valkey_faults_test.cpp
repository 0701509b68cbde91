// The cache stage against a server that dies between two SCANs and against
// a peer that answers with bytes of no protocol: the run ends with the
// driver's one ERROR line and status 1, and no later stage starts.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>

#include "faults/fault_support.h"
#include "testsupport/garbage_server.h"
#include "testsupport/redis_server.h"
#include "testsupport/resp_script_server.h"
#include "testsupport/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using faults::ExpectFailedRun;
using faults::StageLines;

constexpr const char* kResetting = "msg=\"resetting Valkey\"";

// Runs the command with its Valkey at port, logging in with password (none
// when empty), within limit.
testsupport::RunResult runWithValkeyAt(const std::string& port, const std::string& password,
                                       std::chrono::milliseconds limit = 60s) {
  faults::Settings settings = faults::BaseSettings();
  settings["VALKEY_PORT"] = port;
  if (password.empty()) {
    settings.erase("VALKEY_PASSWORD");
  } else {
    settings["VALKEY_PASSWORD"] = password;
  }
  faults::ScratchTree tree;
  return tree.Run(settings, limit);
}

// The lines of a run that failed in the first stage with error (after
// "clear cache: ").
std::vector<std::string> failedWith(const std::string& error) {
  return {kResetting, "msg=\"failed to reset Valkey\" error=\"clear cache: " + error + "\""};
}

TEST(ValkeyFaults, AServerKilledBetweenTwoScansEndsTheRun) {
  // Far more keys than one SCAN batch of 100 holds, so the scan needs many rounds.
  std::unique_ptr<testsupport::RedisServer> valkey = faults::StartValkey(3000);
  // The server goes away once its first SCAN has been answered and the
  // client sends the second.
  testsupport::TcpProxy proxy(valkey->Port(), {"\r\nSCAN\r\n", 2, [&](testsupport::TcpProxy&) { valkey->Stop(); }});
  testsupport::RunResult r = runWithValkeyAt(proxy.PortText(), faults::kValkeyPassword);

  ExpectFailedRun(r);
  EXPECT_TRUE(proxy.Triggered());
  EXPECT_EQ(StageLines(r), failedWith("read 127.0.0.1:" + proxy.PortText() + ": connection closed by server"));
  EXPECT_EQ(proxy.Connections(), 1);
}

// A port number beyond 16 bits must not wrap around to the server that
// listens on the remainder: nothing is dialled and every key stays.
TEST(ValkeyFaults, APortBeyond65535EndsTheRunBeforeAnyConnection) {
  testsupport::RedisServer valkey;
  const std::string ports[] = {std::to_string(valkey.Port() + 65536), std::to_string(valkey.Port() + 2 * 65536)};
  for (const std::string& port : ports) {
    valkey.Pipeline({{"SET", "a", "1"}, {"SET", "b", "2"}});
    testsupport::RunResult r = runWithValkeyAt(port, "");

    ExpectFailedRun(r);
    EXPECT_EQ(StageLines(r), failedWith("dial 127.0.0.1:" + port + ": invalid port \\\"" + port + "\\\"")) << port;
    EXPECT_EQ(valkey.Command({"DBSIZE"}), "2") << port;
  }
}

// A server without AUTH echoes the password as the argument of an unknown
// command, cut at 128 characters: no part of it reaches the ERROR line.
TEST(ValkeyFaults, ARefusedLoginShowsNoPartOfTheLongPassword) {
  testsupport::RedisServerOptions options;
  options.renamedCommands = {{"AUTH", "AUTH-7f3c"}};
  testsupport::RedisServer valkey(options);
  const std::string password = "s3cr3t-" + std::string(143, 'p');
  testsupport::RunResult r = runWithValkeyAt(std::to_string(valkey.Port()), password);

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r), failedWith("auth: ERR unknown command 'AUTH', with args beginning with: '***' "));
  EXPECT_EQ(r.out.find("s3cr"), std::string::npos);
}

struct EndlessCase {
  const char* name;
  std::vector<std::string> replies;
  const char* cause;  // after "read <address>: "
  std::chrono::seconds limit;  // the time limit that ends the run; 0 when the size limit does
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class ValkeyEndlessReply : public ::testing::TestWithParam<EndlessCase> {};

// A reply whose bytes keep coming ends the run all the same: at the
// command's time limit (30 seconds for a SCAN, 10 for a DEL) while they
// stream in, at the largest reply size when they pour in.
TEST_P(ValkeyEndlessReply, EndsTheRunAtTheLimit) {
  testsupport::RespScriptServer server(GetParam().replies);
  testsupport::RunResult r = runWithValkeyAt(std::to_string(server.Port()), "", 90s);

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r), failedWith("read " + server.Address() + ": " + GetParam().cause));
  // The run starts in well under this margin, and the two time limits lie
  // further apart, so a run that ends at the other command's limit fails.
  constexpr auto kStartMargin = 10s;
  if (GetParam().limit > 0s) {
    EXPECT_GE(r.elapsed, GetParam().limit);
    EXPECT_LT(r.elapsed, GetParam().limit + kStartMargin);
  }
}

using testsupport::RespScriptServer;

// A line that never ends, 64 KiB every 5 ms: always bytes to read, yet
// within 30 seconds far from the largest reply.
const std::string kEndlessLine = RespScriptServer::Endless("+", std::string(65536, 'x'), 5ms);
// Keys of 10000 bytes as fast as they go, in a SCAN reply that announces
// 60000 of them: few enough elements, far too many bytes.
const std::string kKeyFlood =
    RespScriptServer::Endless("*2\r\n$1\r\n0\r\n*60000\r\n", "$10000\r\n" + std::string(10000, 'k') + "\r\n", 0ms);

INSTANTIATE_TEST_SUITE_P(
    Cases, ValkeyEndlessReply,
    ::testing::Values(EndlessCase{"StreamAtTheScan", {kEndlessLine}, "i/o timeout", 30s},
                      EndlessCase{"StreamAtTheDel", {"*2\r\n$1\r\n0\r\n*1\r\n$1\r\na\r\n", kEndlessLine}, "i/o timeout",
                                  10s},
                      EndlessCase{"FloodAtTheScan", {kKeyFlood}, "reply larger than 512 MiB", 0s}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct GarbageCase {
  const char* name;
  const char* password;  // empty: the client sends no AUTH, so SCAN meets the garbage
  const char* step;      // what the error names before the reader's complaint
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class ValkeyGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(ValkeyGarbage, APeerThatAnswersWithGarbageEndsTheRun) {
  testsupport::GarbageServer garbage("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  testsupport::RunResult r = runWithValkeyAt(garbage.PortText(), GetParam().password);

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r), failedWith(std::string(GetParam().step) + "read 127.0.0.1:" + garbage.PortText() +
                                      ": Protocol error, got \\\"H\\\" as reply type byte"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ValkeyGarbage,
                         ::testing::Values(GarbageCase{"AtLogin", faults::kValkeyPassword, "auth: "},
                                           GarbageCase{"AtTheFirstScan", "", ""}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The largest resident size, in bytes, of the children this process has
// waited for so far: at least the peak of the last run.
size_t peakOfChildren() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return size_t(usage.ru_maxrss) * 1024;
}

// The head of a SCAN reply: the cursor and the count of keys announced.
std::string scanHead(const std::string& cursor, size_t keys) {
  return "*2\r\n$" + std::to_string(cursor.size()) + "\r\n" + cursor + "\r\n*" + std::to_string(keys) + "\r\n";
}

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A reply of tiny elements must not cost many times its bytes: an array
// past the element bound is refused at its head, and a reply within the
// bounds costs the run a small multiple of its bytes. The peak is taken
// over every run so far (a forked child starts as large as this process,
// so the replies are scripted in a few bytes each), hence the cases go from
// the smallest allowance up.
TEST(ValkeyFaults, AHugeScanReplyCostsAFewTimesItsBytesAtMost) {
  using testsupport::RespScriptServer;
  constexpr size_t kMiB = size_t(1) << 20;
  const std::string scan0 = "SCAN 0 MATCH * COUNT 100";
  const std::string tinyKey = "$1\r\nk\r\n";
  const std::string longKey(280, 'k');
  const std::string longBulk = "$280\r\n" + longKey + "\r\n";
  const size_t tiny16 = 16 * kMiB / tinyKey.size(), tiny64 = 64 * kMiB / tinyKey.size();
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::function<std::vector<std::string>()> commands;
    std::string error;  // after "clear cache: "; "{addr}" stands for the server's address
    size_t replyBytes;
    size_t allowance;  // above the first run's peak
  };
  const auto scanOnly = [&] { return std::vector<std::string>{scan0}; };
  const std::string tooMany = "read {addr}: reply of more than 65536 elements";
  const size_t withinBytes = scanHead("7", 60000).size() + 60000 * longBulk.size();
  const Case cases[] = {
      {"first run", {"-ERR stop\r\n"}, scanOnly, "ERR stop", 0, 0},
      {"small arrays of one-byte keys, too many together",
       {RespScriptServer::Repeated(scanHead("0", 1000), "*100\r\n" + repeated(tinyKey, 100), 1000)}, scanOnly, tooMany,
       1000 * (6 + 100 * tinyKey.size()), 8 * kMiB},
      {"16 MiB of one-byte keys", {RespScriptServer::Repeated(scanHead("0", tiny16), tinyKey, tiny16)}, scanOnly,
       tooMany, tiny16 * tinyKey.size(), 8 * kMiB},
      {"64 MiB of one-byte keys", {RespScriptServer::Repeated(scanHead("0", tiny64), tinyKey, tiny64)}, scanOnly,
       tooMany, tiny64 * tinyKey.size(), 8 * kMiB},
      {"long keys within the bounds",
       {RespScriptServer::Repeated(scanHead("7", 60000), longBulk, 60000), ":60000\r\n", "-ERR stop\r\n"},
       [&] { return std::vector<std::string>{scan0, "DEL" + repeated(" " + longKey, 60000), "SCAN 7 MATCH * COUNT 100"}; },
       "ERR stop", withinBytes, 3 * withinBytes},
  };
  size_t firstPeak = 0;
  for (const Case& c : cases) {
    RespScriptServer server(c.replies);
    testsupport::RunResult r = runWithValkeyAt(std::to_string(server.Port()), "");
    size_t peak = peakOfChildren();
    if (firstPeak == 0) firstPeak = peak;
    std::printf("%s: reply %.1f MiB, peak resident %.1f MiB\n", c.name.c_str(), double(c.replyBytes) / kMiB,
                double(peak) / kMiB);

    ExpectFailedRun(r);
    std::string error = c.error;
    if (size_t at = error.find("{addr}"); at != std::string::npos) error.replace(at, 6, server.Address());
    EXPECT_EQ(StageLines(r), failedWith(error)) << c.name;
    EXPECT_LE(peak, firstPeak + c.allowance) << c.name;
    // Whole, the DEL of 60000 long keys is too long to print.
    std::vector<std::string> commands = server.Finish();
    EXPECT_TRUE(commands == c.commands()) << c.name << ": " << commands.size() << " commands";
  }
}
}  // namespace
