#pragma once

// The dry run against the servers of CleanupDriver, which it must leave as
// they were: their statement logs and Valkey's command counts tell what it
// sent, and what it writes for each instance.

#include <algorithm>
#include <cstring>
#include <optional>

#include "runs/driver_fixture.h"

namespace cleanup::testing {

// What a server must still look like after a run that changed nothing, and
// where its statement log stood before the run.
class UntouchedServers : public CleanupDriver {
 protected:
  void SetUp() override {
    CleanupDriver::SetUp();
    markStatementLogs();
    valkey_->Command({"CONFIG", "RESETSTAT"});
  }
  // From here on, statementsSinceSetUp counts what the servers log.
  void markStatementLogs() {
    logSizes_.clear();
    for (const PgCluster* c : servers()) logSizes_.push_back(c->ServerLog().size());
  }
  std::vector<const PgCluster*> servers() const {
    std::vector<const PgCluster*> all = {metadata_.get()};
    for (const auto& c : instances_) all.push_back(c.get());
    return all;
  }
  // The statements each server logged since SetUp, first line of each.
  std::vector<std::string> statementsSinceSetUp() const {
    std::vector<std::string> out;
    std::vector<const PgCluster*> all = servers();
    for (size_t i = 0; i < all.size(); ++i) {
      for (const std::string& line : testsupport::Lines(all[i]->ServerLog().substr(logSizes_[i]))) {
        for (const char* mark : {"LOG:  statement: ", "LOG:  execute <unnamed>: "}) {
          if (size_t at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + strlen(mark)));
        }
      }
    }
    return out;
  }
  // The names of the commands Valkey ran since SetUp, but the harness's own.
  std::vector<std::string> valkeyCommands() {
    std::vector<std::string> names;
    for (const std::string& line : testsupport::Lines(valkey_->Command({"INFO", "commandstats"}))) {
      if (!line.starts_with("cmdstat_")) continue;
      std::string name = line.substr(8, line.find(':') - 8);
      if (name != "config|resetstat" && name != "info") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void expectUntouched(const std::string& valkeyKeys) {
    EXPECT_EQ(valkey_->Command({"DBSIZE"}), valkeyKeys);
    EXPECT_EQ(metadata_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
              std::vector<std::string>{"records"});
    expectUntouchedBut(kTestInstances.size());
  }
  // Every instance but the stopped one is as seeded.
  void expectUntouchedBut(size_t stopped) {
    for (size_t i = 0; i < kTestInstances.size(); ++i) {
      if (i != stopped) {
        EXPECT_EQ(StateOf(*instances_[i]), kSeeded) << kTestInstances[i].label;
      }
    }
  }
  // What the dry run writes for a seeded instance, with the errors of the
  // problems it finds there (as lines quote them) before its last line.
  void appendDryRunLines(std::vector<std::string>& lines, size_t i, bool slotHeld = false,
                         const std::vector<std::string>& problems = {}) const {
    lines.push_back("msg=\"dry run: would drop replication slot\"" + bound(i) + " slot_name=dumpvault_slot_1 active=" +
                    (slotHeld ? "true" : "false"));
    lines.push_back("msg=\"dry run: would drop database\"" + bound(i) + " db=leftover");
    lines.push_back("msg=\"dry run: would create database\"" + bound(i) + " db=testdb");
    lines.push_back("msg=\"dry run: would drop role\"" + bound(i) + " role=leftover_role");
    for (const std::string& error : problems) lines.push_back(wouldFail(error, i));
    lines.push_back("msg=\"dry run: test PG container checked\"" + bound(i));
  }
  // The dry run's line for the metadata database "meta" on server, by
  // default the metadata server as its connection string names it.
  std::string metadataLine(bool exists = true, std::string server = "") const {
    if (server.empty()) server = metadata_->Host() + ":" + metadata_->PortText();
    return "msg=\"dry run: would drop and recreate metadata DB\" db=meta exists=" + std::string(exists ? "true" : "false") +
           " server=" + server;
  }
  // A dry run's line for a problem: of instance i, or of no instance.
  std::string wouldFail(const std::string& quotedError, std::optional<size_t> i = std::nullopt) const {
    return "msg=\"dry run: would fail\"" + (i ? bound(*i) : std::string()) + " error=" + quotedError;
  }
  // The dry run's last line when it found nothing, with what a seeded
  // environment holds: a leftover database, role and slot on each instance.
  static std::string seededTotals(int keys) {
    const std::string each = std::to_string(kTestInstances.size());
    return "msg=\"dry run complete: nothing was changed\" keys=" + std::to_string(keys) + " databases=" + each +
           " roles=" + each + " slots=" + each;
  }

  std::vector<size_t> logSizes_;
};

}  // namespace cleanup::testing
