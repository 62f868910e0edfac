/*
 * Checks lookups, directories, sub-trees, entity tags and refused names on trees of a few short
 * literals, without a server. The literals outlive the trees, which hold only views of them.
 */
#include "services/server/internal/http/system/static_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::http::system {
namespace {

TEST(StaticTreeTest, FilesDirectoriesAndSubTrees) {
  Result<StaticTree> tree = StaticTree::FromFiles(
      {{"index.html", "page"}, {"assets/app.js", "js"}, {"assets/img/logo.png", "png"}});
  PLUVO_ASSERT_OK(tree);

  ASSERT_NE(tree->Find("index.html"), nullptr);
  EXPECT_EQ(tree->Find("index.html")->data, "page");
  EXPECT_EQ(tree->Find("assets"), nullptr);  // a directory is no file
  EXPECT_EQ(tree->Find("."), nullptr);
  // Find does not clean a name for the caller: "assets/../index.html" would clean to an existing
  // file and still gives nullptr.
  for (const char* unclean :
       {"/index.html", "./index.html", "assets//app.js", "assets/../index.html", ""}) {
    EXPECT_EQ(tree->Find(unclean), nullptr) << unclean;
  }
  EXPECT_TRUE(tree->IsDir("."));
  EXPECT_TRUE(tree->IsDir("assets"));
  EXPECT_TRUE(tree->IsDir("assets/img"));
  EXPECT_FALSE(tree->IsDir("asset"));  // a prefix of a directory name is none
  EXPECT_FALSE(tree->IsDir("index.html"));

  Result<StaticTree> assets = tree->Sub("assets");
  PLUVO_ASSERT_OK(assets);
  ASSERT_NE(assets->Find("app.js"), nullptr);
  EXPECT_EQ(assets->Find("app.js")->data, "js");
  EXPECT_EQ(assets->Find("index.html"), nullptr);
  // The shared map still holds index.html; the prefix and the refusal of ".." keep it out of the
  // sub-tree.
  EXPECT_EQ(assets->Find("../index.html"), nullptr);
  EXPECT_TRUE(assets->IsDir("img"));
  EXPECT_FALSE(tree->Sub("../x").ok());
  EXPECT_FALSE(tree->Sub("/assets").ok());
}

// Tags depend on the bytes alone, not on the name: "a.js" and "b.js" both hold "same" and share
// one.
TEST(StaticTreeTest, EntityTagsFollowTheContent) {
  Result<StaticTree> tree =
      StaticTree::FromFiles({{"a.js", "same"}, {"b.js", "same"}, {"c.js", "other"}});
  PLUVO_ASSERT_OK(tree);
  std::string a = tree->Find("a.js")->etag;
  EXPECT_EQ(a.front(), '"');
  EXPECT_EQ(a.back(), '"');
  EXPECT_EQ(a, tree->Find("b.js")->etag);
  EXPECT_NE(a, tree->Find("c.js")->etag);
}

TEST(StaticTreeTest, RefusesBadNames) {
  EXPECT_FALSE(StaticTree::FromFiles({{"../escape", "x"}}).ok());
  EXPECT_FALSE(StaticTree::FromFiles({{"/abs", "x"}}).ok());
  EXPECT_FALSE(StaticTree::FromFiles({{".", "x"}}).ok());
  // A repeated name fails the whole tree instead of keeping either content.
  EXPECT_FALSE(StaticTree::FromFiles({{"a", "x"}, {"a", "y"}}).ok());
}

}  // namespace
}  // namespace pluvo::http::system
