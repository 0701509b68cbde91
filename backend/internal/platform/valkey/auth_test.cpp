// The login: AUTH in the form the settings ask for, the session a real
// server gives for it, and a refusal that never shows the password, whole
// or cut.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/valkey/valkey.h"
#include "internal/platform/valkey/valkey_test_support.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/resp_script_server.h"

namespace platform::valkey {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::RespScriptServer;

enum class Peer {
  Scripted,     // answers the first command with the row's reply
  Users,        // a server with a password for the default user and the ACL user alice
  AuthRenamed,  // a server whose AUTH has another name, so AUTH is an unknown command
};

struct AuthCase {
  std::string name;
  Peer peer;
  std::string reply;  // Scripted: the answer to the first command
  std::string username, password;
  // "sent ...": what the scripted peer received; "session of ...": whom
  // the real server took the connection for; "first command refused: ...":
  // the connection is open and not logged in; "refused: ...": the server
  // refused the login, with the connect's whole error.
  std::string want;
};

const std::string kOk = "+OK\r\n";
const std::string kWrongPass = "refused: auth: WRONGPASS invalid username-password pair or user is disabled.";
// Without its AUTH the server takes the password for the argument of an
// unknown command and echoes the arguments cut at 128 characters.
const std::string kUnknownAuth = "refused: auth: ERR unknown command 'AUTH', with args beginning with: ";
const std::string kLong = "pw-" + std::string(147, 'x');

const AuthCase kCases[] = {
    {"sends user and password", Peer::Scripted, kOk, "alice", "pw-1", "sent AUTH alice pw-1"},
    {"sends the password only", Peer::Scripted, kOk, "", "pw-2", "sent AUTH pw-2"},
    {"sends nothing without either", Peer::Scripted, kOk, "", "", "sent nothing"},
    {"sends nothing for a user only", Peer::Scripted, kOk, "alice", "", "sent nothing"},

    {"password only", Peer::Users, "", "", "default-pw", "session of default"},
    {"user and password", Peer::Users, "", "alice", "alice-pw", "session of alice"},
    {"user without password sends no AUTH", Peer::Users, "", "alice", "",
     "first command refused: NOAUTH Authentication required."},
    {"wrong password", Peer::Users, "", "", "wrong-pw", kWrongPass},
    {"wrong user password", Peer::Users, "", "alice", "default-pw", kWrongPass},
    {"unknown user", Peer::Users, "", "bob", "alice-pw", kWrongPass},

    // A server that echoes the password in its refusal.
    {"echoed in a sentence", Peer::Scripted, "-ERR invalid password 'hunter2-secret' for user\r\n", "",
     "hunter2-secret", "refused: auth: ERR invalid password '***' for user"},
    {"echoed whole", Peer::Scripted, "-ERR bad 'hunter2-secret'\r\n", "", "hunter2-secret",
     "refused: auth: ERR bad '***'"},
    {"echoed cut", Peer::Scripted, "-ERR bad 'hunt' 'hunter2-sec\r\n", "", "hunter2-secret",
     "refused: auth: ERR bad '***' '***"},
    {"three characters only", Peer::Scripted, "-ERR bad 'hun'\r\n", "", "hunter2-secret",
     "refused: auth: ERR bad 'hun'"},
    {"short password whole", Peer::Scripted, "-ERR bad 'abc' 'ab'\r\n", "", "abc", "refused: auth: ERR bad '***' 'ab'"},
    {"twice in a row", Peer::Scripted, "-ERR abcdabcdabcd\r\n", "", "abcdabcd", "refused: auth: ERR ******"},
    // The server writes line breaks in its errors as blanks.
    {"line breaks as blanks", Peer::Scripted, "-ERR bad 'pw  secr'\r\n", "", "pw\r\nsecret",
     "refused: auth: ERR bad '***'"},

    {"cut by the server, password alone", Peer::AuthRenamed, "", "", kLong, kUnknownAuth + "'***' "},
    {"cut by the server, after a user", Peer::AuthRenamed, "", "alice", kLong, kUnknownAuth + "'alice' '***' "},
    // Only three characters of the password fit: too few to tell.
    {"cut by the server, three characters left", Peer::AuthRenamed, "", std::string(122, 'u'), kLong,
     kUnknownAuth + "'" + std::string(122, 'u') + "' 'pw-' "},
};

testsupport::RedisServerOptions optionsOf(Peer peer) {
  testsupport::RedisServerOptions options;
  if (peer == Peer::Users) {
    options.requirePass = "default-pw";
    options.aclUsers = {"alice on >alice-pw ~* &* +@all"};
  } else {
    options.renamedCommands = {{"AUTH", "AUTH-7f3c"}};
  }
  return options;
}

// The refusal as the table spells it; other failures say "failed: ".
std::string refusal(const Error& error) { return (error.Is(ErrorKind::Server) ? "refused: " : "failed: ") + error.Text(); }

std::string sent(const std::vector<std::string>& commands) {
  std::string out;
  for (const std::string& command : commands) out += (out.empty() ? "" : ", ") + command;
  return out.empty() ? "sent nothing" : "sent " + out;
}

// Whom server took client's connection for, after a first command; the
// connection is the one whose last command was that SCAN.
std::string sessionOf(Client& client, RedisServer& server) {
  KeyBatch batch;
  if (auto scanned = client.Scan(0, "*", 10, batch, 10s); !scanned) {
    return "first command refused: " + scanned.error().Text();
  }
  for (const std::string& line : testsupport::Lines(server.Command({"CLIENT", "LIST"}))) {
    if (line.find(" cmd=scan ") == std::string::npos) continue;
    const size_t user = line.find(" user=") + 6;
    return "session of " + line.substr(user, line.find(' ', user) - user);
  }
  return "no session";
}

// What logging in as c does, as the table spells it.
std::string loginOutcome(const AuthCase& c) {
  if (c.peer == Peer::Scripted) {
    RespScriptServer server({c.reply});
    auto client = Client::Connect(at(server.Address(), c.username, c.password));
    if (!client) return refusal(client.error());
    client->reset();
    return sent(server.Finish());
  }
  RedisServer server(optionsOf(c.peer));
  auto client = Client::Connect(at(server.Address(), c.username, c.password));
  if (!client) return refusal(client.error());
  return sessionOf(**client, server);
}

TEST(ValkeyClientTest, LogsInAsConfiguredAndARefusalShowsNoPassword) {
  for (const AuthCase& c : kCases) {
    const std::string got = loginOutcome(c);
    EXPECT_EQ(got, c.want) << c.name;
    if (got.starts_with("refused: ")) {
      EXPECT_EQ(got.find(c.password), std::string::npos) << c.name << ": the refusal shows the password";
    }
  }
}

}  // namespace
}  // namespace platform::valkey
