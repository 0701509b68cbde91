#pragma once

// Support of the end-to-end test: the environment of scripts/testenv, and
// looking at what its servers hold, independently of the command.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace e2e {

// The settings file that `scripts/testenv up` writes (NAME=VALUE lines, a
// value with blanks in single quotes).
std::map<std::string, std::string> ReadSettings(const std::filesystem::path& file);

// This process's environment as a child's whole environment, without the
// variables named in `without`.
std::map<std::string, std::string> InheritedEnvironment(const std::vector<std::string>& without = {});

// Runs scripts/testenv with the given arguments and `--state state`, in this
// process's environment (which carries the npm and cache settings).
testsupport::RunResult Testenv(const std::filesystem::path& state, std::vector<std::string> args);

// The repo's scripts folder (scripts/testenv, scripts/demo and their lib/).
std::filesystem::path ScriptsDir();

// What one PostgreSQL server holds, each list sorted.
struct ServerState {
  std::vector<std::string> databases;  // every database that is not a template
  std::vector<std::string> templates;  // the template databases
  std::vector<std::string> roles;      // every role not named pg_*
  std::vector<std::string> slots;      // every replication slot
  bool operator==(const ServerState&) const = default;
};

// Connects to 127.0.0.1:port as user and reads its state. On failure the
// text says why (never with the password) and the lists are empty.
ServerState ReadServerState(const std::string& port, const std::string& user, const std::string& password,
                            std::string* error);

// The tables in the non-system schemas of database db (error: as above).
std::vector<std::string> ReadTables(const std::string& port, const std::string& user, const std::string& password,
                                    const std::string& db, std::string* error);

// The number of keys in database `db` of the Redis-protocol server, or -1
// (with the reason in error).
long long CountKeys(const std::string& port, const std::string& password, int db, std::string* error);

}  // namespace e2e
