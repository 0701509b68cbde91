#pragma once

// The supported client versions of each engine. A label is used verbatim in
// a directory name, so it is exactly what the bundled tree calls the version.

#include <array>
#include <string_view>

namespace tools {

// A PostgreSQL client version label, e.g. "17".
using PostgresqlVersion = std::string_view;
// A MySQL client version label, e.g. "8.4"; "9" has no minor part.
using MysqlVersion = std::string_view;
// A MariaDB client version label, e.g. "10.6".
using MariadbClientVersion = std::string_view;

// The order of each table is the order of examination and of reporting.
inline constexpr std::array<PostgresqlVersion, 7> postgresqlVersions = {"12", "13", "14", "15",
                                                                       "16", "17", "18"};
inline constexpr std::array<MysqlVersion, 4> mysqlVersions = {"5.7", "8.0", "8.4", "9"};
inline constexpr std::array<MariadbClientVersion, 2> mariadbClientVersions = {"10.6", "12.1"};

}  // namespace tools
