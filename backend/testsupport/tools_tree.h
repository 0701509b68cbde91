#pragma once

// Test support: a complete client tools tree of small executable scripts.

#include <filesystem>

namespace testsupport {

// Creates root/assets/tools/x64 with a bin directory for every engine
// version the tools check examines (PostgreSQL 12 to 18, MySQL 5.7, 8.0,
// 8.4, 9, MariaDB 10.6 and 12.1, MongoDB), each holding every required
// program as a shell script with mode 0755 that exits 0. Existing files are
// overwritten; a test breaks the tree afterwards as it needs.
void MakeToolsTree(const std::filesystem::path& root);

}  // namespace testsupport
