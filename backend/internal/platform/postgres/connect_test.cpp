// Connections made the way libpq's own blocking connect makes them: the
// same texts for what fails, each attempt bounded by its connect_timeout,
// and, once the redirecting variables are dropped, no other server than
// the parameters name.

#include <gtest/gtest.h>

#include <chrono>

#include "internal/platform/postgres/layer_test_support.h"
#include "internal/platform/postgres/postgres.h"
#include "testsupport/garbage_server.h"
#include "testsupport/handles.h"
#include "testsupport/pg_cluster.h"

namespace {

using platform::postgres::ConnectString;
using platform::postgres::ReadAll;
using platform::postgres::layer_test::LibpqError;
using platform::postgres::layer_test::ScopedEnv;
using testsupport::PgCluster;
using namespace std::chrono_literals;

constexpr const char* kPassword = "connect-pw";

class Connecting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::PgClusterOptions options;
    options.superuserPassword = kPassword;
    cluster_ = PgCluster::Start(options);
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  // A connection string to hosts and ports (lists allowed) as the
  // superuser, with more options after it.
  static std::string conninfo(const std::string& hosts, const std::string& ports, const std::string& more = "") {
    return "host=" + hosts + " port=" + ports + " user=postgres password=" + kPassword + " dbname=postgres " + more;
  }
  static std::string port() { return cluster_->PortText(); }

  static inline std::unique_ptr<PgCluster> cluster_;
};

// The user the connection logged in as, or its error.
std::string outcome(const std::string& conninfo) {
  auto conn = ConnectString(conninfo);
  if (!conn) return conn.error().Text();
  auto user = ReadAll(*conn->Query("SELECT current_user::text"));
  return user ? "logged in as " + user->front() : user.error().Text();
}

TEST_F(Connecting, EndsAsLibpqsOwnConnectEnds) {
  const std::string closed = std::to_string(testsupport::FreePort());
  const std::string closed2 = std::to_string(testsupport::FreePort());
  testsupport::GarbageServer garbage("HTTP/1.1 400 Bad Request\r\n\r\n");
  const std::string notPostgres = garbage.PortText();
  const std::string cases[] = {
      conninfo("127.0.0.1", closed),
      conninfo("127.0.0.1,127.0.0.1", closed + "," + closed2),
      conninfo("127.0.0.1,127.0.0.1", closed + "," + notPostgres),
      conninfo("127.0.0.1", port(), "connect_timeout=abc"),
      conninfo("127.0.0.1", port(), "connect_timeout='3 x'"),
      conninfo("127.0.0.1", port(), "sslmode=require"),
      conninfo("127.0.0.1", port(), "target_session_attrs=read-only"),
      conninfo("127.0.0.1", port(), "sslmode=prefer user=nobody"),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const std::string want = LibpqError(c);
    ASSERT_NE(want, "");
    EXPECT_EQ(outcome(c), want);
  }
}

TEST_F(Connecting, PassesOverHostsThatFailAndTakesTimeoutsAsLibpqReadsThem) {
  const std::string closed = std::to_string(testsupport::FreePort());
  const std::string cases[] = {
      conninfo("127.0.0.1,127.0.0.1", closed + "," + port()),
      conninfo("127.0.0.1", port(), "connect_timeout=' 3 '"),
      conninfo("127.0.0.1", port(), "connect_timeout=-1"),
      conninfo("127.0.0.1", port(), "sslmode=prefer"),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(outcome(c), "logged in as postgres");
  }
}

TEST_F(Connecting, EachAttemptEndsAtItsConnectTimeout) {
  testsupport::GarbageServer silent("");  // takes the connection, never answers
  const std::string closed = std::to_string(testsupport::FreePort());
  const std::string timedOut = "connection to server at \"127.0.0.1\", port " + silent.PortText() +
                               " failed: timeout expired";
  struct Case {
    std::string name;
    std::string conninfo;
    const char* environment;  // PGCONNECT_TIMEOUT
    std::string want;
  };
  const Case cases[] = {
      {"one second counts as two", conninfo("127.0.0.1", silent.PortText(), "connect_timeout=1"), nullptr, timedOut},
      {"the environment says", conninfo("127.0.0.1", silent.PortText()), "2", timedOut},
      {"after a host that refused", conninfo("127.0.0.1,127.0.0.1", closed + "," + silent.PortText(), "connect_timeout=2"),
       nullptr, LibpqError(conninfo("127.0.0.1", closed)) + "\n" + timedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv timeout("PGCONNECT_TIMEOUT", c.environment);
    const auto start = std::chrono::steady_clock::now();
    const std::string got = outcome(c.conninfo);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.want);
    // Two seconds, not the ten the layer sets when nothing says.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 10s);
  }
}

// What libpq's own blocking connect makes of conninfo, in outcome's words.
std::string libpqOutcome(const std::string& conninfo) {
  testsupport::PgConnPtr conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) == CONNECTION_OK) return std::string("logged in as ") + PQuser(conn.get());
  std::string text = PQerrorMessage(conn.get());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(Connecting, GoesOnWithTheNextHostWhenOneRunsOutOfTimeAsLibpqDoes) {
  testsupport::GarbageServer silent("");  // takes the connection, never answers
  const std::string closed = std::to_string(testsupport::FreePort());
  const std::string quiet = silent.PortText();
  const std::string cases[] = {
      conninfo("127.0.0.1,127.0.0.1", quiet + "," + port(), "connect_timeout=2"),
      conninfo("127.0.0.1,127.0.0.1,127.0.0.1", closed + "," + quiet + "," + port(),
               "connect_timeout=2 target_session_attrs=read-write"),
      conninfo("127.0.0.1,127.0.0.1", quiet + "," + closed, "connect_timeout=2"),
      // One port for both hosts: each runs out of time.
      conninfo("127.0.0.1,127.0.0.1", quiet, "connect_timeout=2"),
      conninfo("first,second", quiet + "," + port(), "hostaddr=127.0.0.1,127.0.0.1 connect_timeout=2"),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const int before = silent.Connections();
    const std::string want = libpqOutcome(c);
    const int libpqTries = silent.Connections() - before;
    ASSERT_GE(libpqTries, 1);
    EXPECT_EQ(outcome(c), want);
    EXPECT_EQ(silent.Connections() - before - libpqTries, libpqTries) << "tries of the silent host";
  }
}

TEST_F(Connecting, WordsOfAMessageStayWhateverThePassword) {
  const std::string want = "connection to server at \"127.0.0.1\", port " + port() +
                           " failed: FATAL:  password authentication failed for user \"postgres\"";
  for (const char* password : {"a", "password", "authentication", "failed", "for", "FATAL"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(outcome("host=127.0.0.1 port=" + port() + " user=postgres dbname=postgres password=" + password), want);
  }
}

TEST_F(Connecting, GoesWhereTheParametersSayOnceTheRedirectingVariablesAreDropped) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / "services.conf", "[elsewhere]\nhostaddr=127.0.0.2\n");
  ScopedEnv serviceFile("PGSERVICEFILE", (dir.Path() / "services.conf").c_str());
  // Nothing listens at 127.0.0.2 on the cluster's port.
  const std::string elsewhere = LibpqError(conninfo("127.0.0.2", port()));
  struct Case {
    std::string name;
    const char* variable;  // set to value before the drop
    const char* value;
    std::string more;  // added to the connection string
    std::string want;
  };
  const Case cases[] = {
      {"PGHOSTADDR", "PGHOSTADDR", "127.0.0.2", "", "logged in as postgres"},
      {"PGSERVICE", "PGSERVICE", "elsewhere", "", "logged in as postgres"},
      {"a service file alone", nullptr, nullptr, "", "logged in as postgres"},
      {"hostaddr named", nullptr, nullptr, "hostaddr=127.0.0.2", elsewhere},
      {"service named", nullptr, nullptr, "service=elsewhere", elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> variable;
    if (c.variable != nullptr) {
      variable.emplace(c.variable, c.value);
      EXPECT_EQ(LibpqError(conninfo("127.0.0.1", port())), elsewhere) << "libpq no longer follows " << c.variable;
    }
    platform::postgres::DropRedirectingEnvironment();
    EXPECT_EQ(outcome(conninfo("127.0.0.1", port(), c.more)), c.want);
  }
}

}  // namespace
