#include "testsupport/tools_tree.h"

#include <initializer_list>
#include <string>

#include "testsupport/process.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Makes no directory itself, so it relies on WriteFile to create the missing parents of bin.
void writePrograms(const fs::path& bin, std::initializer_list<const char*> programs) {
  for (const char* name : programs) WriteFile(bin / name, "#!/bin/sh\nexit 0\n", 0755);
}

}  // namespace

void MakeToolsTree(const fs::path& root) {
  const fs::path x64 = root / "assets" / "tools" / "x64";
  for (const char* v : {"12", "13", "14", "15", "16"}) {
    writePrograms(x64 / "postgresql" / (std::string("postgresql-") + v) / "bin", {"pg_dump", "psql"});
  }
  // These versions get the backup programs as well; pg_combinebackup first ships with PostgreSQL
  // 17.
  for (const char* v : {"17", "18"}) {
    writePrograms(x64 / "postgresql" / (std::string("postgresql-") + v) / "bin",
                  {"pg_dump", "psql", "pg_basebackup", "pg_receivewal", "pg_combinebackup"});
  }
  for (const char* v : {"5.7", "8.0", "8.4", "9"}) {
    writePrograms(x64 / "mysql" / (std::string("mysql-") + v) / "bin", {"mysqldump", "mysql"});
  }
  for (const char* v : {"10.6", "12.1"}) {
    writePrograms(x64 / "mariadb" / (std::string("mariadb-") + v) / "bin", {"mariadb-dump", "mariadb"});
  }
  // MongoDB has no version level, so its programs sit directly in mongodb/bin.
  writePrograms(x64 / "mongodb" / "bin", {"mongodump", "mongorestore"});
}

}  // namespace testsupport
