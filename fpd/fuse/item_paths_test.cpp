#include "fpd/fuse/item_paths.h"

#include <gtest/gtest.h>

namespace orvik::fuse {
namespace {

TEST(ItemPathsTest, APathLeadsFromTheFolderOnDiskOrFromTheDomainsRoot) {
  const std::string folder = "/home/u/CloudStorage/library";
  using Names = std::vector<std::string>;
  const struct {
    const char* path;
    const char* cwd;
    Names names;
  } cases[] = {
      {"", "/tmp", {}},
      {"/", "/tmp", {}},
      // In the folder on disk, absolute or from a working directory there.
      {"/home/u/CloudStorage/library/Docs/a.txt", "/tmp", {"Docs", "a.txt"}},
      {"/home/u/CloudStorage/library", "/tmp", {}},
      {"a.txt", "/home/u/CloudStorage/library/Docs", {"Docs", "a.txt"}},
      {"../b.txt", "/home/u/CloudStorage/library/Docs", {"b.txt"}},
      {".", "/home/u/CloudStorage/library", {}},
      // From the root, as the answers print them, wherever one stands.
      {"/Docs/a.txt", "/tmp", {"Docs", "a.txt"}},
      {"Docs//./a.txt", "/tmp", {"Docs", "a.txt"}},
      // A folder whose name begins like the domain's is not in it.
      {"a.txt", "/home/u/CloudStorage/library2", {"a.txt"}},
      {"/home/u/CloudStorage/library2/x", "/tmp", {"home", "u", "CloudStorage", "library2", "x"}},
      // Never above the root.
      {"../../x", "/home/u/CloudStorage/library", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(domainNames(c.path, c.cwd, folder), c.names) << c.path << " in " << c.cwd;
}

}  // namespace
}  // namespace orvik::fuse
