// The layer check on projects made for each case: two layers, "low" (the
// folders low/, its subfolder low/sub/ and low2/) below "high" (high/),
// and a folder outside/ in no layer. Each case adds links between their
// targets; the configuration must fail exactly when one goes up a layer,
// naming each such link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/process.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// The targets of each folder: a static library and an interface library
// in low/ and high/, an interface library in the others.
void writeFolders(const TempDir& dir) {
  const auto p = dir.Path();
  WriteFile(p / "x.c", "int x;\n");
  WriteFile(p / "low/CMakeLists.txt",
            "add_library(low_a STATIC ${CMAKE_SOURCE_DIR}/x.c)\nadd_library(low_i INTERFACE)\nadd_subdirectory(sub)\n");
  WriteFile(p / "low/sub/CMakeLists.txt", "add_library(low_s INTERFACE)\n");
  WriteFile(p / "low2/CMakeLists.txt", "add_library(peer_i INTERFACE)\n");
  WriteFile(p / "high/CMakeLists.txt", "add_library(high_a STATIC ${CMAKE_SOURCE_DIR}/x.c)\nadd_library(high_i INTERFACE)\n");
  WriteFile(p / "outside/CMakeLists.txt", "add_library(other_i INTERFACE)\n");
}

struct Configured {
  int exitCode;
  std::vector<std::string> layerLines;  // the lines of standard error that begin with "layers: "
};

// Configures the project with links, each "TARGET KIND LINKED", added
// once every folder is.
Configured configure(const std::vector<std::string>& links) {
  TempDir dir;
  writeFolders(dir);
  std::string top = "cmake_minimum_required(VERSION 3.25)\nproject(layers C)\ninclude(" +
                    std::string(CLEANUP_LAYERS_SCRIPT) + ")\n";
  for (const char* folder : {"low", "low2", "high", "outside"}) top += "add_subdirectory(" + std::string(folder) + ")\n";
  for (const std::string& link : links) top += "target_link_libraries(" + link + ")\n";
  top += "cleanup_layer(low low low2)\ncleanup_layer(high high)\ncleanup_check_layers()\n";
  WriteFile(dir.Path() / "CMakeLists.txt", top);

  testsupport::RunOptions options;
  options.argv = {CLEANUP_CMAKE, "-S", dir.Path().string(), "-B", (dir.Path() / "build").string()};
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.Path().string()}};
  const testsupport::RunResult r = testsupport::Run(options);
  Configured out{r.exitCode, {}};
  for (const std::string& line : testsupport::Lines(r.err)) {
    if (line.starts_with("layers: ")) out.layerLines.push_back(line);
  }
  return out;
}

std::string up(const std::string& from, const std::string& fromLayer, const std::string& to) {
  return "layers: " + from + " (" + fromLayer + ") links " + to + " (high), a layer above it";
}

TEST(LayerCheck, RefusesEachLinkThatGoesUpALayer) {
  const struct {
    std::string name;
    std::vector<std::string> links;
    std::vector<std::string> refused;
  } cases[] = {
      {"links down, within a layer and from outside the layers",
       {"high_a PUBLIC low_a", "high_a PRIVATE low_i", "high_i INTERFACE low_s", "low_i INTERFACE peer_i",
        "peer_i INTERFACE low_a", "other_i INTERFACE high_a", "low_a PRIVATE other_i"},
       {}},
      {"a static library's private link", {"low_a PRIVATE high_a"}, {up("low_a", "low", "high_a")}},
      {"a static library's public link", {"low_a PUBLIC high_i"}, {up("low_a", "low", "high_i")}},
      {"an interface library's link", {"low_i INTERFACE high_a"}, {up("low_i", "low", "high_a")}},
      {"a target of a folder below the layer's own", {"low_s INTERFACE high_i"}, {up("low_s", "low", "high_i")}},
      {"a target of the layer's second folder", {"peer_i INTERFACE high_a"}, {up("peer_i", "low", "high_a")}},
      {"every such link, in the order the targets were declared",
       {"peer_i INTERFACE high_i", "low_a PRIVATE high_a", "low_a PRIVATE high_i"},
       {up("low_a", "low", "high_a"), up("low_a", "low", "high_i"), up("peer_i", "low", "high_i")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Configured got = configure(c.links);
    EXPECT_EQ(got.layerLines, c.refused);
    if (c.refused.empty()) {
      EXPECT_EQ(got.exitCode, 0);
    } else {
      EXPECT_NE(got.exitCode, 0);
    }
  }
}

}  // namespace
