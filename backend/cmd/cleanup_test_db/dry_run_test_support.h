#pragma once

// Shared by the tests of the dry run and its checks: clusters of each major
// with what the checks need, sessions held as any role, and the real
// stage's outcome as the oracle the checks must agree with.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/cleanup_test_db/dry_run.h"
#include "cmd/cleanup_test_db/stages.h"
#include "testsupport/pg_cluster.h"

namespace cleanup::testing {

using testsupport::PgCluster;
using testsupport::PgSession;
using Sessions = std::vector<std::unique_ptr<PgSession>>;
using namespace std::chrono_literals;

inline constexpr const char* kPassword = "test 'pw' \"with\" \\ back=slash";
inline constexpr const char* kSubscriptionPassword = "sub-secret-pw";

// The PostgreSQL build of major: the one scripts/testenv caches, else
// Debian's own for 15.
inline std::optional<std::filesystem::path> binDirOf(int major) {
  if (auto bin = testsupport::PgBuildBinDir(major)) return bin;
  const std::filesystem::path debian = "/usr/lib/postgresql/15/bin";
  if (major == 15 && std::filesystem::exists(debian / "postgres")) return debian;
  return std::nullopt;
}

inline std::string majorName(const ::testing::TestParamInfo<int>& info) { return "pg" + std::to_string(info.param); }

inline std::vector<std::string> texts(const Problems& problems) {
  std::vector<std::string> out;
  for (const platform::Error& p : problems) out.push_back(p.Text());
  return out;
}

// Runs body on every case at once, each case in a thread of its own, and
// returns when all have ended. Most of a case's time is the server's own
// wait for sessions on a template to go, and the cases share nothing but
// the process: each starts and stops its own cluster inside body, so the
// thread a server is tied to outlives it. A case that throws fails alone.
template <class Cases, class Body>
void forEachCaseAtOnce(const Cases& cases, const Body& body) {
  std::vector<std::jthread> running;
  for (const auto& tc : cases) {
    running.emplace_back([&tc, &body] {
      SCOPED_TRACE(tc.name);
      try {
        body(tc);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw: " << e.what();
      }
    });
  }
}

// A cluster of one major with the settings every check needs, and what a
// case does on it.
class ChecksFixture : public ::testing::TestWithParam<int> {
 protected:
  // Nullptr when the major's build is not installed (see installed()).
  std::unique_ptr<PgCluster> startCluster() const {
    auto bin = binDirOf(GetParam());
    if (!bin) return nullptr;
    testsupport::PgClusterOptions options;
    options.binDir = *bin;
    options.settings = {"max_prepared_transactions = 5"};
    return PgCluster::Start(options);
  }
  bool installed() const { return binDirOf(GetParam()).has_value(); }

  // A session as user over TCP, kept open until it goes away.
  static std::unique_ptr<PgSession> sessionAs(const PgCluster& c, const std::string& db, const std::string& user) {
    testsupport::PgConnPtr conn(PQconnectdb(c.Dsn(db, user, kPassword).c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      throw std::runtime_error("connect as " + user + ": " + std::string(PQerrorMessage(conn.get())));
    }
    return std::make_unique<PgSession>(std::move(conn));
  }

  // Waits until the only client sessions left are the held ones: a
  // session the harness closed ends a moment later, and one still on
  // template1 would count as an obstacle.
  static void settle(const PgCluster& c, const Sessions& held) {
    std::string pids = "0";
    for (const auto& s : held) pids += "," + std::to_string(s->BackendPid());
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                            "AND pid <> pg_backend_pid() AND pid NOT IN (" + pids + ")";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (c.QueryOne(sql) != "0") {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sessions never ended");
      std::this_thread::sleep_for(5ms);
    }
  }

  static void expectNoSecret(const PgCluster& c, const std::string& text) {
    for (const std::string& secret : {c.SuperuserPassword(), std::string(kPassword), std::string(kSubscriptionPassword)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a password in: " << text;
    }
  }

  // The real stage's outcome agrees with the problems found: success when
  // there are none, else a failure at the first one's step.
  static void expectRealRunAgrees(const std::vector<std::string>& problems, const Result<>& real) {
    if (problems.empty()) {
      EXPECT_TRUE(real) << real.error().Text();
      return;
    }
    ASSERT_FALSE(real) << "the real run succeeded";
    const std::string step = problems.front().substr(0, problems.front().find(": "));
    EXPECT_TRUE(real.error().Text().starts_with(step + ": ERROR:  ")) << real.error().Text();
  }

  static std::string subscription(const std::string& name) {
    return "CREATE SUBSCRIPTION " + quoteIdentifier(name) + " CONNECTION 'host=127.0.0.1 port=1 dbname=x password=" +
           kSubscriptionPassword + "' PUBLICATION p WITH (connect = false)";
  }
  static std::string prepared(const std::string& table, const std::string& gid) {
    return "BEGIN; CREATE TABLE " + table + "(id int); PREPARE TRANSACTION '" + gid + "'";
  }
};

}  // namespace cleanup::testing
