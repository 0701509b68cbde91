// The login: AUTH in the form the settings ask for, and a refusal that
// never shows the password, whole or cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/valkey/valkey.h"
#include "internal/platform/valkey/valkey_test_support.h"
#include "testsupport/redis_server.h"
#include "testsupport/resp_script_server.h"

namespace platform::valkey {
namespace {

using testsupport::RedisServer;
using testsupport::RespScriptServer;

TEST(ValkeyClientTest, SendsAuthInTheRightForm) {
  struct Case {
    std::string name, username, password;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"user and password", "alice", "pw-1", {"AUTH alice pw-1"}},
      {"password only", "", "pw-2", {"AUTH pw-2"}},
      {"neither", "", "", {}},
      {"user only", "alice", "", {}},
  };
  for (const Case& c : cases) {
    RespScriptServer server({"+OK\r\n"});
    auto client = Client::Connect(at(server.Address(), c.username, c.password));
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    client->reset();
    EXPECT_EQ(server.Finish(), c.want) << c.name;
  }
}

TEST(ValkeyClientTest, AuthErrorNeverShowsThePassword) {
  // A server that echoes the password in its refusal.
  RespScriptServer server({"-ERR invalid password 'hunter2-secret' for user\r\n"});
  auto client = Client::Connect(at(server.Address(), "", "hunter2-secret"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "auth: ERR invalid password '***' for user");
}

TEST(ValkeyClientTest, AuthErrorNeverShowsAnyPartOfAPasswordThatTheServerCut) {
  // Without its AUTH the server takes the password for the argument of an
  // unknown command and echoes the arguments cut at 128 characters.
  testsupport::RedisServerOptions options;
  options.renamedCommands = {{"AUTH", "AUTH-7f3c"}};
  RedisServer server(options);
  const std::string password = "pw-" + std::string(147, 'x');
  struct Case {
    std::string username, want;
  };
  const Case cases[] = {
      {"", "auth: ERR unknown command 'AUTH', with args beginning with: '***' "},
      {"alice", "auth: ERR unknown command 'AUTH', with args beginning with: 'alice' '***' "},
      // Only three characters of the password fit: too few to tell.
      {std::string(122, 'u'), "auth: ERR unknown command 'AUTH', with args beginning with: '" + std::string(122, 'u') +
                                  "' 'pw-' "},
  };
  for (const Case& c : cases) {
    auto client = Client::Connect(at(server.Address(), c.username, password));
    ASSERT_FALSE(client) << c.username;
    EXPECT_EQ(client.error().Text(), c.want) << c.username;
    EXPECT_TRUE(client.error().Is(ErrorKind::Server)) << c.username;
  }
}

TEST(ValkeyClientTest, AuthErrorMasksEveryEchoedPartOfThePassword) {
  struct Case {
    std::string name, password, reply, want;
  };
  const Case cases[] = {
      {"whole", "hunter2-secret", "-ERR bad 'hunter2-secret'\r\n", "auth: ERR bad '***'"},
      {"cut", "hunter2-secret", "-ERR bad 'hunt' 'hunter2-sec\r\n", "auth: ERR bad '***' '***"},
      {"three characters only", "hunter2-secret", "-ERR bad 'hun'\r\n", "auth: ERR bad 'hun'"},
      {"short password whole", "abc", "-ERR bad 'abc' 'ab'\r\n", "auth: ERR bad '***' 'ab'"},
      {"twice in a row", "abcdabcd", "-ERR abcdabcdabcd\r\n", "auth: ERR ******"},
      // The server writes line breaks in its errors as blanks.
      {"line breaks as blanks", "pw\r\nsecret", "-ERR bad 'pw  secr'\r\n", "auth: ERR bad '***'"},
  };
  for (const Case& c : cases) {
    RespScriptServer server({c.reply});
    auto client = Client::Connect(at(server.Address(), "", c.password));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::valkey
