// The clearing loop against a real server (the one the tests' cache runs
// on; a refusal on redis-server too), over TCP and TLS, with the client
// built from the settings record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/util/cache/cache_internal.h"
#include "internal/util/cache/utils.h"
#include "testsupport/redis_server.h"
#include "testsupport/tls_files.h"

namespace cache {
namespace {

using platform::valkey::Client;
using testsupport::RedisServer;

// Leaves isSsl at its default of false, so the tests over TLS set it on the returned record.
ValkeySettings settingsFor(const std::string& host, int port, const std::string& user, const std::string& password) {
  return {host, std::to_string(port), user, password};
}

// Fills database 0 with count keys of every common type (names that need a
// binary-safe protocol among them) and database 1 with three strings.
void seed(RedisServer& server, int count) {
  // SELECT holds for the connection, so the list ends on database 0. The keys added below, and
  // later commands on this connection, would otherwise land in database 1.
  std::vector<std::vector<std::string>> commands{{"SELECT", "1"}, {"SET", "keep:1", "x"}, {"SET", "keep:2", "y"},
                                                 {"SET", "keep:3", "z"}, {"SELECT", "0"}};
  // Each round adds exactly one key, whatever its type, so DBSIZE afterwards equals count on an
  // empty database: the RPUSH of two values is still one key.
  for (int i = 0; i < count; ++i) {
    std::string key = "key:" + std::to_string(i);
    switch (i % 6) {
      case 0: commands.push_back({"SET", key, "v"}); break;
      case 1: commands.push_back({"HSET", key, "f", "v"}); break;
      case 2: commands.push_back({"RPUSH", key, "a", "b"}); break;
      case 3: commands.push_back({"SADD", key, "m"}); break;
      case 4: commands.push_back({"ZADD", key, "1", "m"}); break;
      // The blank, line break and quotes would break a command split at spaces or line ends. A key
      // like this comes up at i = 5, 11, 17 and so on, so a count of 10 has one.
      case 5: commands.push_back({"SET", key + " with blank\r\nand line \"break\"", "v"}); break;
    }
  }
  server.Pipeline(commands);
}

// The selection outlasts the command, so it goes back to 0 before returning. Keys that a test adds
// afterwards rely on that.
std::string dbSize(RedisServer& server, int db) {
  server.Command({"SELECT", std::to_string(db)});
  std::string size = server.Command({"DBSIZE"});
  server.Command({"SELECT", "0"});
  return size;
}

// The commandstats line of a command, e.g. "cmdstat_del:calls=0,...", or "".
std::string commandStats(RedisServer& server, const std::string& command) {
  std::string info = server.Command({"INFO", "commandstats"});
  std::string prefix = "cmdstat_" + command + ":";
  size_t at = info.find(prefix);
  // The server lists a command only once it has been called or rejected, so an empty result means
  // that none arrived since the counters were last reset.
  if (at == std::string::npos) return "";
  size_t end = info.find('\r', at);
  std::string line = info.substr(at, end - at);
  // Keep the counts, drop the timings.
  size_t calls = line.find("calls=");
  // A line such as "cmdstat_del:calls=0,usec=0,usec_per_call=0.00,rejected_calls=1,failed_calls=0"
  // becomes "cmdstat_del:calls=0,rejected_calls=1,failed_calls=0". The server has to report
  // rejected_calls: without it the last substr would throw std::out_of_range.
  size_t usec = line.find(",usec=");
  size_t rejected = line.find(",rejected_calls=");
  return line.substr(0, calls) + line.substr(calls, usec - calls) + line.substr(rejected);
}

testsupport::RedisServerOptions serverWith(const std::string& requirePass, std::vector<std::string> aclUsers) {
  testsupport::RedisServerOptions options;
  options.requirePass = requirePass;
  options.aclUsers = std::move(aclUsers);
  return options;
}

TEST(CacheClearRedisTest, EmptiesDatabaseZeroOnly) {
  struct Case {
    std::string name;
    testsupport::RedisServerOptions server;
    std::string user, password;
    int keys;
  };
  // With a SCAN count of 100, the cases of 1200 and 3000 keys take many rounds, so they also
  // exercise passing the cursor on.
  const Case cases[] = {
      {"empty database", serverWith("", {}), "", "", 0},
      {"mixed keys", serverWith("", {}), "", "", 3000},
      {"password only", serverWith("default-pw", {}), "", "default-pw", 1200},
      {"ACL user", serverWith("", {"cleaner on >cleaner-pw ~* &* +@all"}), "cleaner", "cleaner-pw", 1200},
  };
  for (const Case& c : cases) {
    RedisServer server(c.server);
    seed(server, c.keys);
    // Checks the seeding first, since a clearing of a database that was never filled would pass
    // the checks below.
    ASSERT_EQ(dbSize(server, 0), std::to_string(c.keys)) << c.name;
    auto client = Client::Connect(clientOptions(settingsFor("127.0.0.1", server.Port(), c.user, c.password)));
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();

    auto result = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    EXPECT_EQ(dbSize(server, 0), "0") << c.name;
    EXPECT_EQ(dbSize(server, 1), "3") << c.name;
    // Seeding sends no DEL, so a missing statistics line shows that the empty batch was skipped
    // and not sent as a DEL without keys.
    if (c.keys == 0) {
      EXPECT_EQ(commandStats(server, "del"), "") << c.name;
    }

    // The same client clears again from the start.
    server.Pipeline({{"SET", "again:1", "v"}, {"LPUSH", "again:2", "v"}});
    // The cursor is local to each scan, so this call starts at 0 again and finds the two new keys.
    result = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    EXPECT_EQ(dbSize(server, 0), "0") << c.name;
  }
}

// The server's own refusal: Valkey names the user, Redis does not.
std::string refusalOf(const RedisServer& server, const std::string& user, const std::string& command) {
  const std::string who = server.Program().filename() == "valkey-server" ? "User " + user : "this user";
  return "NOPERM " + who + " has no permissions to run the '" + command + "' command";
}

// On both servers, as their refusals read differently.
TEST(CacheClearRedisTest, RefusedCommandsEndTheClearing) {
  for (const std::filesystem::path& program : {testsupport::CacheServerProgram(), std::filesystem::path("redis-server")}) {
    testsupport::RedisServerOptions options =
        serverWith("", {"noscan on >noscan-pw ~* &* +@all -scan", "nodel on >nodel-pw ~* &* +@all -del"});
    options.program = program;
    RedisServer server(options);
    struct Case {
      std::string user, password, command, delStats;
    };
    const Case cases[] = {
        {"noscan", "noscan-pw", "scan", ""},
        {"nodel", "nodel-pw", "del", "cmdstat_del:calls=0,rejected_calls=1,failed_calls=0"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(program.string() + ", " + c.user);
      server.Command({"FLUSHALL"});
      server.Command({"CONFIG", "RESETSTAT"});
      seed(server, 500);
      auto client = Client::Connect(clientOptions(settingsFor("127.0.0.1", server.Port(), c.user, c.password)));
      ASSERT_TRUE(client) << client.error().Text();
      auto result = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), refusalOf(server, c.user, c.command));
      EXPECT_TRUE(result.error().Is(platform::ErrorKind::Server));
      EXPECT_EQ(dbSize(server, 0), "500");
      EXPECT_EQ(commandStats(server, "del"), c.delStats);
    }
  }
}

TEST(CacheClearRedisTest, ServerGoneAfterConnecting) {
  RedisServer server;
  seed(server, 10);
  auto client = Client::Connect(clientOptions(settingsFor("127.0.0.1", server.Port(), "", "")));
  ASSERT_TRUE(client) << client.error().Text();
  // The client already holds an open connection here, so the first clearing fails on that
  // connection and not while dialling.
  server.Stop();
  auto result = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(platform::ErrorKind::Closed)) << result.error().Text();
  // The next clearing dials again and reports why it cannot get through.
  result = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "dial 127.0.0.1:" + std::to_string(server.Port()) + ": connect: Connection refused");
}

TEST(CacheClearRedisTest, EmptiesOverVerifiedTls) {
  testsupport::TempDir dir;
  // The certificate names only the DNS name localhost. The client verifies against the configured
  // host, so the settings below have to say "localhost" and not 127.0.0.1.
  auto files = testsupport::MakeTlsFiles(dir.Path(), "cache", "DNS:localhost");
  testsupport::RedisServerOptions options = serverWith("tls-pw", {});
  options.tlsCert = files.cert;
  options.tlsKey = files.key;
  options.tlsCa = files.ca;
  RedisServer server(options);
  seed(server, 1000);
  // OpenSSL reads this variable for its default trusted certificates, so it has to be set before
  // the client connects for the test's own CA to be accepted.
  setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
  ValkeySettings env = settingsFor("localhost", server.TlsPort(), "", "tls-pw");
  env.isSsl = true;
  auto client = Client::Connect(clientOptions(env));
  // The variable is process-wide. It is removed before the assertion, which returns from the test
  // on failure and would leave it set for later tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(client) << client.error().Text();
  auto result = clearAllKeys(**client, kScanTimeout, DefaultCacheTimeout);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(dbSize(server, 0), "0");
  EXPECT_EQ(dbSize(server, 1), "3");
}

// TLS asked of a server that does not speak it: the server waits for the
// rest of a request that never comes, and the error names the setting.
TEST(CacheClearRedisTest, TlsToAServerWithoutTlsNamesTheSetting) {
  RedisServer server;
  ValkeySettings env = settingsFor("127.0.0.1", server.Port(), "", "");
  env.isSsl = true;
  platform::valkey::Options options = clientOptions(env);
  // Replaces the default of 10 seconds, which this test would otherwise wait out in full.
  options.connectTimeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto client = Client::Connect(options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "tls handshake with " + server.Address() +
                                       ": no answer from the server, which may not speak TLS (VALKEY_IS_SSL is set): "
                                       "i/o timeout");
  // A connection refused at once would end sooner, so the lower bound shows that the handshake
  // really waited for its time limit.
  EXPECT_GE(elapsed, options.connectTimeout);
}

}  // namespace
}  // namespace cache
