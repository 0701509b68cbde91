#pragma once

// Test support: the folder the scripts keep their server builds in.

#include <filesystem>

namespace testsupport {

// The build cache of scripts/testenv and scripts/lib/valkey.sh:
// CLEANUP_TESTENV_CACHE, else /var/cache/cleanup_test_db as root, else
// $XDG_CACHE_HOME/cleanup_test_db or ~/.cache/cleanup_test_db. It may not
// exist.
std::filesystem::path BuildCacheDir();

}  // namespace testsupport
