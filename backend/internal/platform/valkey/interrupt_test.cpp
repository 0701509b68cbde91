// A wait on the server that an interrupt cuts short. Each case runs in a
// child process of its own: the signal handling is installed once per
// process, and an interrupt, once received, stays.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "internal/platform/process/signals.h"
#include "internal/platform/valkey/valkey.h"
#include "internal/platform/valkey/valkey_test_support.h"
#include "testsupport/garbage_server.h"
#include "testsupport/resp_script_server.h"

namespace platform::valkey {
namespace {

using namespace std::chrono_literals;
using testsupport::RespScriptServer;

// Shorter than the command's own, so the cases run quickly.
constexpr auto kCancelDelay = 300ms;
// Far beyond the cancel delay: a wait that runs into it was not cut.
constexpr auto kLimit = 30s;

// What a failed call reports, and whether it ended within [least, most).
std::string outcome(const Result<>& r, Clock::duration elapsed, Clock::duration least, Clock::duration most) {
  if (r) return "succeeded";
  std::string seen = r.error().Text();
  if (elapsed < least) seen += " too early";
  if (elapsed >= most) seen += " too late";
  return seen;
}

// A SCAN sent after the signal, which the server never answers: the cancel
// delay after the signal, its connection is cut.
std::string silentScan() {
  RespScriptServer server({RespScriptServer::kHold});
  auto client = Client::Connect(at(server.Address()));
  if (!client) return client.error().Text();
  raise(SIGTERM);
  KeyBatch batch;
  const auto start = Clock::now();
  Result<> r = (*client)->Scan(0, "*", 100, batch, kLimit);
  return outcome(r, Clock::now() - start, kCancelDelay, kCancelDelay + 3s);
}

// A TLS handshake with a peer that never answers, the signal coming while
// it waits: the dial's socket is cut as well.
std::string silentHandshake() {
  testsupport::GarbageServer silent("");
  Options options = at("127.0.0.1:" + silent.PortText());
  options.tls = TlsOptions{"127.0.0.1", "VALKEY_IS_SSL is set"};
  options.connectTimeout = kLimit;
  std::jthread signaller([] {
    std::this_thread::sleep_for(100ms);
    raise(SIGINT);
  });
  const auto start = Clock::now();
  auto client = Client::Connect(options);
  Result<> r = client ? Result<>() : Fail(client.error());
  return outcome(r, Clock::now() - start, kCancelDelay, kCancelDelay + 3s);
}

// After the signal nothing is dialled: no socket made then would be cut.
std::string dialAfterTheSignal() {
  RespScriptServer server({});
  raise(SIGHUP);
  std::string seen;
  {
    const auto start = Clock::now();
    auto client = Client::Connect(at(server.Address()));
    Result<> r = client ? Result<>() : Fail(client.error());
    seen = outcome(r, Clock::now() - start, 0s, kCancelDelay);
  }
  server.Finish();
  return seen + ", connections " + std::to_string(server.Connections());
}

struct InterruptCase {
  const char* name;
  std::function<std::string()> scenario;
  const char* seen;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

const InterruptCase kCases[] = {
    {"ASilentScanIsCutAfterTheDelay", silentScan, "interrupted"},
    {"ASilentTlsHandshakeIsCutAfterTheDelay", silentHandshake, "interrupted"},
    {"NothingIsDialledAfterTheSignal", dialAfterTheSignal, "interrupted, connections 0"},
};

class ValkeyInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ValkeyInterrupt, EndsTheWaitAsInterrupted) {
  const InterruptCase& c = GetParam();
  EXPECT_EXIT(
      {
        if (auto r = process::InstallSignalHandling(kCancelDelay); !r) {
          std::fprintf(stderr, "%s\n", r.error().Text().c_str());
          std::_Exit(1);
        }
        const std::string seen = c.scenario();
        std::fprintf(stderr, "%s\n", seen.c_str());
        std::_Exit(seen == c.seen ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), std::string("^") + c.seen + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, ValkeyInterrupt, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace platform::valkey
