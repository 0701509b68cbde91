// ClearAllCache through the process-wide client, with the settings given by
// this test in place of the loader: a creation failure is kept and returned
// unchanged, with no new attempt and no command sent.
//
// This binary compiles cache.cpp a second time, on its own (see
// CMakeLists.txt), and links no config library: the config::GetEnv below
// is the settings accessor that copy of cache.cpp calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/util/cache/cache.h"
#include "testsupport/resp_script_server.h"

namespace {

testsupport::RespScriptServer* server = nullptr;
int getEnvCalls = 0;

}  // namespace

// The settings accessor that cache.cpp calls, linked here instead of the loader.
namespace config {
const EnvVariables& GetEnv() {
  static EnvVariables env;
  ++getEnvCalls;
  env.ValkeyHost = "127.0.0.1";
  env.ValkeyPort = std::to_string(server->Port());
  env.ValkeyPassword = "once-pw";
  return env;
}
}  // namespace config

namespace {

TEST(CacheOnceTest, CreationFailureIsKeptAndReturnedUnchanged) {
  testsupport::RespScriptServer refusing({"-WRONGPASS invalid username-password pair or user is disabled.\r\n"});
  server = &refusing;
  const std::string want = "auth: WRONGPASS invalid username-password pair or user is disabled.";
  for (int call = 1; call <= 3; ++call) {
    auto result = cache::ClearAllCache();
    ASSERT_FALSE(result) << "call " << call;
    EXPECT_EQ(result.error().Text(), want) << "call " << call;
    EXPECT_TRUE(result.error().Is(platform::ErrorKind::Server)) << "call " << call;
    EXPECT_EQ(result.error().Text().find("once-pw"), std::string::npos) << "call " << call;
  }
  EXPECT_EQ(getEnvCalls, 1);
  EXPECT_EQ(refusing.Finish(), (std::vector<std::string>{"AUTH once-pw"}));
  EXPECT_EQ(refusing.Connections(), 1);
  server = nullptr;
}

}  // namespace
