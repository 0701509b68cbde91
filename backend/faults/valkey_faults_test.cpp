// The cache stage against a server that dies between two SCANs and against
// a peer that answers with bytes of no protocol: the run ends with the
// driver's one ERROR line and status 1, and no later stage starts.

#include <gtest/gtest.h>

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

TEST(ValkeyFaults, AServerKilledBetweenTwoScansEndsTheRun) {
  testsupport::RedisServerOptions options;
  options.requirePass = faults::kValkeyPassword;
  options.debugCommand = true;
  testsupport::RedisServer valkey(options);
  // Far more keys than one SCAN batch of 100 holds, so the scan needs many rounds.
  valkey.Command({"DEBUG", "POPULATE", "3000"});
  // The server goes away once its first SCAN has been answered and the
  // client sends the second.
  testsupport::TcpProxy proxy(valkey.Port(), {"\r\nSCAN\r\n", 2, [&](testsupport::TcpProxy&) { valkey.Stop(); }});

  faults::Settings settings = faults::BaseSettings();
  settings["VALKEY_PORT"] = proxy.PortText();
  faults::SourceTree tree;
  testsupport::RunResult r = tree.Run(settings);

  ExpectFailedRun(r);
  EXPECT_TRUE(proxy.Triggered());
  EXPECT_EQ(StageLines(r), (std::vector<std::string>{
                               kResetting,
                               "msg=\"failed to reset Valkey\" error=\"clear cache: read 127.0.0.1:" +
                                   proxy.PortText() + ": connection closed by server\"",
                           }));
  EXPECT_EQ(proxy.Connections(), 1);
}

// A port number beyond 16 bits must not wrap around to the server that
// listens on the remainder: nothing is dialled and every key stays.
TEST(ValkeyFaults, APortBeyond65535EndsTheRunBeforeAnyConnection) {
  testsupport::RedisServer valkey;
  const std::string ports[] = {std::to_string(valkey.Port() + 65536), std::to_string(valkey.Port() + 2 * 65536)};
  for (const std::string& port : ports) {
    valkey.Pipeline({{"SET", "a", "1"}, {"SET", "b", "2"}});
    faults::Settings settings = faults::BaseSettings();
    settings["VALKEY_PORT"] = port;
    settings.erase("VALKEY_PASSWORD");
    faults::SourceTree tree;
    testsupport::RunResult r = tree.Run(settings);

    ExpectFailedRun(r);
    EXPECT_EQ(StageLines(r), (std::vector<std::string>{
                                 kResetting,
                                 "msg=\"failed to reset Valkey\" error=\"clear cache: dial 127.0.0.1:" + port +
                                     ": invalid port \\\"" + port + "\\\"\"",
                             }))
        << port;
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
  faults::Settings settings = faults::BaseSettings();
  settings["VALKEY_PORT"] = std::to_string(valkey.Port());
  settings["VALKEY_PASSWORD"] = password;
  faults::SourceTree tree;
  testsupport::RunResult r = tree.Run(settings);

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r), (std::vector<std::string>{
                               kResetting,
                               "msg=\"failed to reset Valkey\" error=\"clear cache: auth: ERR unknown command 'AUTH', "
                               "with args beginning with: '***' \"",
                           }));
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
  faults::Settings settings = faults::BaseSettings();
  settings["VALKEY_PORT"] = std::to_string(server.Port());
  settings.erase("VALKEY_PASSWORD");
  faults::SourceTree tree;
  testsupport::RunResult r = tree.Run(settings, std::chrono::seconds(90));

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r), (std::vector<std::string>{
                               kResetting,
                               "msg=\"failed to reset Valkey\" error=\"clear cache: read " + server.Address() + ": " +
                                   GetParam().cause + "\"",
                           }));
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
// Keys of 1000 bytes as fast as they go, in a SCAN reply that announces
// 100 million of them.
const std::string kKeyFlood =
    RespScriptServer::Endless("*2\r\n$1\r\n0\r\n*100000000\r\n", "$1000\r\n" + std::string(1000, 'k') + "\r\n", 0ms);

INSTANTIATE_TEST_SUITE_P(
    Cases, ValkeyEndlessReply,
    ::testing::Values(EndlessCase{"StreamAtTheScan", {kEndlessLine}, "i/o timeout", 30s},
                      EndlessCase{"StreamAtTheDel", {"*2\r\n$1\r\n0\r\n*1\r\n$1\r\na\r\n", kEndlessLine}, "i/o timeout",
                                  10s},
                      EndlessCase{"FloodAtTheScan", {kKeyFlood}, "reply larger than 512 MiB", 0s}),
    [](const auto& info) { return std::string(info.param.name); });

struct GarbageCase {
  const char* name;
  const char* password;  // empty: the client sends no AUTH, so SCAN meets the garbage
  const char* step;      // what the error names before the reader's complaint
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class ValkeyGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(ValkeyGarbage, APeerThatAnswersWithGarbageEndsTheRun) {
  testsupport::GarbageServer garbage("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  faults::Settings settings = faults::BaseSettings();
  settings["VALKEY_PORT"] = garbage.PortText();
  if (*GetParam().password == '\0') settings.erase("VALKEY_PASSWORD");
  faults::SourceTree tree;
  testsupport::RunResult r = tree.Run(settings);

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r),
            (std::vector<std::string>{
                kResetting,
                "msg=\"failed to reset Valkey\" error=\"clear cache: " + std::string(GetParam().step) +
                    "read 127.0.0.1:" + garbage.PortText() + ": Protocol error, got \\\"H\\\" as reply type byte\"",
            }));
}

INSTANTIATE_TEST_SUITE_P(Cases, ValkeyGarbage,
                         ::testing::Values(GarbageCase{"AtLogin", faults::kValkeyPassword, "auth: "},
                                           GarbageCase{"AtTheFirstScan", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
