/*
 * Compares the compiled-in tree with the directory PLUVO_WEB_DIST_DIR names, walking the disk and
 * looking up the files it finds in the tree.
 */
#include "services/server/internal/http/webassets/web_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::http::webassets {
namespace {

std::string Slurp(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are, so the comparison is byte for byte on platforms that
  // would translate them.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of web/dist is compiled in byte for byte, under its path below dist/.
TEST(WebClientTreeTest, HoldsTheDistDirectory) {
  Result<system::StaticTree> tree = WebClientTree();
  PLUVO_ASSERT_OK(tree);
  const std::filesystem::path dist = std::filesystem::path(PLUVO_WEB_DIST_DIR);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::string name = std::filesystem::relative(entry.path(), dist).generic_string();
    // Hidden files and directories are left out, at the top (".x") or deeper ("assets/.x").
    if (name.front() == '.' || name.find("/.") != std::string::npos) continue;
    const system::StaticFile* file = tree->Find(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->data, Slurp(entry.path())) << name;
    ++files;
  }
  // An empty directory would pass the loop without comparing anything.
  EXPECT_GT(files, 0u);
  for (const char* required : {"index.html", "favicon.png", "icon.png"}) {
    EXPECT_NE(tree->Find(required), nullptr) << required;
  }
  EXPECT_TRUE(tree->IsDir("assets"));
}

}  // namespace
}  // namespace pluvo::http::webassets
