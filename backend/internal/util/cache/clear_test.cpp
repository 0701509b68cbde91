// The clearing loop against a scripted server: the replies a real server
// will not give on demand, and the exact commands sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/util/cache/cache_internal.h"
#include "internal/util/cache/utils.h"
#include "testsupport/resp_script_server.h"

namespace cache {
namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using platform::valkey::Client;
using testsupport::RespScriptServer;

// A SCAN reply in the server's format.
std::string scanReply(const std::string& cursor, const std::vector<std::string>& keys) {
  // For cursor "17" and the key "a" the parts are *2, $2, 17, *1, $1, a, each ended by CRLF. The
  // lengths are computed, so malformed cursors such as "x1" still arrive in a well-formed reply.
  // No keys gives *0.
  std::string out = "*2\r\n$" + std::to_string(cursor.size()) + "\r\n" + cursor + "\r\n*" + std::to_string(keys.size()) + "\r\n";
  for (const auto& k : keys) out += "$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
  return out;
}

// The server's port is known only once it runs, while the table of cases is built before that. The
// placeholder is 6 characters long, and addr must not contain it, or the loop would not end.
std::string withAddress(std::string text, const std::string& addr) {
  for (size_t at = text.find("{addr}"); at != std::string::npos; at = text.find("{addr}")) text.replace(at, 6, addr);
  return text;
}

// No password is set, so no AUTH comes before the first SCAN in the commands that the script
// server records.
platform::valkey::Options at(const std::string& address) {
  platform::valkey::Options options;
  options.address = address;
  return options;
}

const std::string scan0 = "SCAN 0 MATCH * COUNT 100";

// The server's replies are consumed in order, one for each command. The recorded commands
// therefore prove both what the loop sent and where it stopped.
TEST(CacheClearScriptTest, FollowsTheScript) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::vector<std::string> commands;
    std::string error;  // empty: success; "{addr}" stands for the server's address
    // Compared only when an error is expected. The malformed replies keep the default Other, since
    // they are neither server errors, lost connections nor time-outs.
    ErrorKind kind = ErrorKind::Other;
    std::chrono::milliseconds scanLimit = 10s, delLimit = 10s;
  };
  // 18446744073709551615 is the largest 64-bit cursor and has to come back unchanged in the next
  // SCAN; one more is refused as malformed. After the refused DEL at cursor 9 no SCAN 9 may
  // follow. In the endless replies, data arrives every millisecond, so a limit restarted at each
  // read would never expire: the 300 ms have to cover the whole reply.
  const Case cases[] = {
      {"empty database", {scanReply("0", {})}, {scan0}, ""},
      {"keys arrive with cursor 0", {scanReply("0", {"a", "b"}), ":2\r\n"}, {scan0, "DEL a b"}, ""},
      {"empty batch with a non-zero cursor",
       {scanReply("17", {}), scanReply("0", {})},
       {scan0, "SCAN 17 MATCH * COUNT 100"},
       ""},
      {"same key in two replies",
       {scanReply("18446744073709551615", {"k"}), ":1\r\n", scanReply("0", {"k", "m"}), ":1\r\n"},
       {scan0, "DEL k", "SCAN 18446744073709551615 MATCH * COUNT 100", "DEL k m"},
       ""},
      {"DEL that deletes nothing", {scanReply("0", {"gone"}), ":0\r\n"}, {scan0, "DEL gone"}, ""},
      {"SCAN refused",
       {"-NOPERM this user has no permissions to run the 'scan' command\r\n"},
       {scan0},
       "NOPERM this user has no permissions to run the 'scan' command",
       ErrorKind::Server},
      {"DEL refused", {scanReply("9", {"a"}), "-ERR boom\r\n"}, {scan0, "DEL a"}, "ERR boom", ErrorKind::Server},
      {"SCAN reply not an array", {":1\r\n"}, {scan0}, "malformed SCAN reply: got integer, expected an array"},
      {"SCAN reply of one element", {"*1\r\n$1\r\n0\r\n"}, {scan0}, "malformed SCAN reply: got 1 elements, expected 2"},
      {"cursor not a number", {scanReply("x1", {"a"})}, {scan0}, "malformed SCAN reply: the cursor is not an unsigned number"},
      {"negative cursor", {scanReply("-1", {})}, {scan0}, "malformed SCAN reply: the cursor is not an unsigned number"},
      {"cursor beyond 64 bits",
       {scanReply("18446744073709551616", {})},
       {scan0},
       "malformed SCAN reply: the cursor is not an unsigned number"},
      {"keys not an array", {"*2\r\n$1\r\n0\r\n:3\r\n"}, {scan0}, "malformed SCAN reply: the keys are integer, expected an array"},
      {"a key not a string",
       {"*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n:5\r\n"},
       {scan0},
       "malformed SCAN reply: a key is integer, expected a string"},
      {"SCAN slower than its limit", {RespScriptServer::kHold}, {scan0}, "read {addr}: i/o timeout", ErrorKind::Timeout,
       100ms, 10s},
      {"DEL slower than its limit",
       {scanReply("0", {"a"}), RespScriptServer::kHold},
       {scan0, "DEL a"},
       "read {addr}: i/o timeout",
       ErrorKind::Timeout,
       10s,
       100ms},
      // The bytes of these replies never stop coming, 64 KiB a millisecond.
      {"SCAN reply that never ends",
       {RespScriptServer::Endless("*2\r\n$1\r\n0\r\n+", std::string(65536, 'x'), 1ms)},
       {scan0},
       "read {addr}: i/o timeout",
       ErrorKind::Timeout,
       300ms,
       10s},
      {"DEL reply that never ends",
       {scanReply("0", {"a"}), RespScriptServer::Endless("+", std::string(65536, 'x'), 1ms)},
       {scan0, "DEL a"},
       "read {addr}: i/o timeout",
       ErrorKind::Timeout,
       10s,
       300ms},
      {"connection lost in SCAN", {RespScriptServer::kHangUp}, {scan0}, "read {addr}: connection closed by server",
       ErrorKind::Closed},
      {"connection lost in DEL",
       {scanReply("4", {"a"}), RespScriptServer::kHangUp},
       {scan0, "DEL a"},
       "read {addr}: connection closed by server",
       ErrorKind::Closed},
  };
  for (const Case& c : cases) {
    RespScriptServer server(c.replies);
    auto client = Client::Connect(at(server.Address()));
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    auto result = clearAllKeys(**client, c.scanLimit, c.delLimit);
    // Closes the client before the server's record is collected, so no further command can be
    // added. The result stays usable, as its error does not depend on the client.
    client->reset();
    // Checked for failing cases too, which shows that nothing was sent after the command that
    // failed.
    EXPECT_EQ(server.Finish(), c.commands) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().Text();
      continue;
    }
    // Has to be an assertion, because the next lines read the error, which a successful result
    // does not have.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), withAddress(c.error, server.Address())) << c.name;
    EXPECT_TRUE(result.error().Is(c.kind)) << c.name;
  }
}

TEST(CacheClearScriptTest, SecondClearingReusesTheClientFromCursorZero) {
  // The first clearing uses up two replies, for SCAN and DEL, and the second only one, as its
  // batch is empty.
  RespScriptServer server({scanReply("0", {"a"}), ":1\r\n", scanReply("0", {})});
  auto client = Client::Connect(at(server.Address()));
  ASSERT_TRUE(client) << client.error().Text();
  auto first = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
  auto second = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
  client->reset();
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(second) << second.error().Text();
  EXPECT_EQ(server.Finish(), (std::vector<std::string>{scan0, "DEL a", scan0}));
  // One connection for both clearings shows that the client was reused and did not dial again.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(CacheClientOptionsTest, TakesTheSettingsAsTheyAre) {
  struct Case {
    std::string host, port, username, password;
    bool ssl;
    std::string address, serverName;  // serverName empty: no TLS
  };
  // Nothing is trimmed or bracketed: "::1" with port "6379" gives "::1:6379", and the blanks
  // around " cache " stay in both the address and the TLS server name.
  const Case cases[] = {
      {"valkey.internal", "6379", "", "", false, "valkey.internal:6379", ""},
      {"127.0.0.1", "6380", "app", "pw", true, "127.0.0.1:6380", "127.0.0.1"},
      {"::1", "6379", "", "pw", false, "::1:6379", ""},
      {" cache ", " 1 ", "", "", true, " cache : 1 ", " cache "},
  };
  for (const Case& c : cases) {
    // The values fill ValkeySettings by position. Four of its fields are strings, so reordering
    // them there would still compile and mix up the values here.
    platform::valkey::Options got = clientOptions({c.host, c.port, c.username, c.password, c.ssl});
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.username, c.username) << c.address;
    EXPECT_EQ(got.password, c.password) << c.address;
    // Checks both directions: TLS options are present when ssl is set and absent when it is not.
    EXPECT_EQ(got.tls.has_value(), !c.serverName.empty()) << c.address;
    if (got.tls) {
      EXPECT_EQ(got.tls->serverName, c.serverName) << c.address;
      EXPECT_EQ(got.tls->enabledBy, "VALKEY_IS_SSL is set") << c.address;
    }
    // clientOptions does not set this field, so the value is the default of the options type.
    EXPECT_EQ(got.connectTimeout, 10s) << c.address;
  }
}

TEST(CacheUtilTest, NewCacheUtilTakesTheDefaults) {
  // An empty script is enough, since connecting without a password needs no reply and the test
  // sends no command.
  RespScriptServer server({});
  auto client = Client::Connect(at(server.Address()));
  ASSERT_TRUE(client) << client.error().Text();
  // The record only borrows the pointer, so client has to stay alive for as long as util is used.
  CacheUtil<std::string> util = NewCacheUtil<std::string>(client->get(), "");
  EXPECT_EQ(util.client, client->get());
  EXPECT_EQ(util.prefix, "");
  EXPECT_EQ(util.timeout, 10s);
  EXPECT_EQ(util.expiry, 600s);
  EXPECT_EQ(kScanTimeout, 30s);
}

// Counting for the dry run walks the same SCAN loop and never sends DEL;
// its failures read as the clearing's do.
TEST(CacheCountScriptTest, SendsOnlyScan) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::vector<std::string> commands;
    uint64_t count = 0;
    std::string error;  // empty: success
  };
  // The three batches of 1, 0 and 2 keys add up to 3, and the empty one in the middle does not end
  // the scan. In the failing cases the count is a filler that is not compared: the key found
  // before the refused SCAN 5 is not reported.
  const Case cases[] = {
      {"empty database", {scanReply("0", {})}, {scan0}, 0, ""},
      {"keys arrive with cursor 0", {scanReply("0", {"a", "b"})}, {scan0}, 2, ""},
      {"batches over several rounds",
       {scanReply("17", {"a"}), scanReply("18446744073709551615", {}), scanReply("0", {"b", "c"})},
       {scan0, "SCAN 17 MATCH * COUNT 100", "SCAN 18446744073709551615 MATCH * COUNT 100"},
       3,
       ""},
      {"SCAN refused", {"-NOPERM no scan\r\n"}, {scan0}, 0, "NOPERM no scan"},
      {"a later SCAN refused", {scanReply("5", {"a"}), "-ERR boom\r\n"}, {scan0, "SCAN 5 MATCH * COUNT 100"}, 0,
       "ERR boom"},
      {"SCAN reply not an array", {":1\r\n"}, {scan0}, 0, "malformed SCAN reply: got integer, expected an array"},
      {"SCAN reply of one element", {"*1\r\n$1\r\n0\r\n"}, {scan0}, 0, "malformed SCAN reply: got 1 elements, expected 2"},
      {"cursor not a number", {scanReply("-1", {"a"})}, {scan0}, 0, "malformed SCAN reply: the cursor is not an unsigned number"},
      {"keys not an array", {"*2\r\n$1\r\n0\r\n:3\r\n"}, {scan0}, 0,
       "malformed SCAN reply: the keys are integer, expected an array"},
      {"a key not a string", {"*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n:5\r\n"}, {scan0}, 0,
       "malformed SCAN reply: a key is integer, expected a string"},
  };
  for (const Case& c : cases) {
    RespScriptServer server(c.replies);
    auto client = Client::Connect(at(server.Address()));
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    auto result = countKeys(**client, 10s);
    client->reset();
    EXPECT_EQ(server.Finish(), c.commands) << c.name;
    if (c.error.empty()) {
      // The count may be read only from a successful result, so a failure has to end the test
      // here.
      ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
      EXPECT_EQ(*result, c.count) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace cache
