/*
 * One walk decides the whole tree: the place where FindUpward stops is the backend root, and the
 * other two paths are worked out from it as text.
 */
#include "internal/platform/fs/source_tree.h"

#include "internal/platform/fs/path.h"

namespace platform::fs {

SourceTree FindSourceTree(std::string_view start) {
  SourceTree tree;
  tree.backendRoot = FindUpward(CleanPath(start), kRootManifest);
  tree.repoRoot = ParentDir(tree.backendRoot);
  tree.envPath = JoinPath({tree.repoRoot, ".env"});
  return tree;
}

LocatedSourceTree LocateSourceTree() {
  auto cwd = WorkingDirectory();
  if (!cwd) return {FindSourceTree("."), Error::Wrap("getcwd", cwd.error())};
  return {FindSourceTree(*cwd), std::nullopt};
}

}  // namespace platform::fs
