/*
 * Runs Markdown samples through two id extractors and compares whole vectors, so order and repeats
 * count as much as the ids. Whole documents go through DocumentMediaIDs, reached by its alias in
 * this namespace; single blocks go through BlockMediaIDs in the domain namespace.
 */
#include "services/server/internal/service/documentrecords/document_media_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/domain/documents/document_media_ids.h"

namespace pluvo::service::documentrecords {
namespace {

// Expected ids stand in sorted order, not text order: "c1" comes before "m.2_a-b" although its
// route is the later one in the sample. A route counts only with certain last segments, so m1 with
// "download" gives nothing, while an escape that can't be decoded loses its whole id.
TEST(DocumentMediaIDsTest, FindsRouteAndAssetLinkIDs) {
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"none", "plain text, /api/v1/other/x/content", {}},
           {"routes",
            "![](/api/v1/media-assets/m.2_a-b/thumbnail) "
            "[c](https://h/api/v1/asset-catalog/assets/c1/cover) "
            "/api/v1/media-assets/m3/content",
            {"c1", "m.2_a-b", "m3"}},
           {"route of another action", "/api/v1/media-assets/m1/download", {}},
           {"asset links stop at / ? # space ) >",
            "asset://a1/x asset://a2?x asset://a3#f (asset://a4) <asset://a5> asset://a6 tail",
            {"a1", "a2", "a3", "a4", "a5", "a6"}},
           {"percent-decoded",
            "asset://img%201 asset://%E5%9B%BE asset://a+b",
            {"a+b", "img 1", "图"}},
           {"broken escapes dropped",
            "asset://bad%zz asset://cut%4 asset://cut% asset://ok",
            {"ok"}},
           {"sorted without repeats, both sources together",
            "asset://b /api/v1/media-assets/b/content asset://a asset://b",
            {"a", "b"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DocumentMediaIDs(c.markdown), c.ids);
  }
}

// A block is judged by what its Markdown yields: "asset:&#47;&#47;e1" holds no literal "//", yet
// gives "e1" once the entities are decoded. A link inside a code span still counts.
TEST(DocumentMediaIDsTest, ABlockGivesTheReferencesOfItsMarkdown) {
  struct Case {
    std::string name;
    std::string block;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"no slash nor entity", "## 场景 1\n\n夜市的灯一盏盏亮起。", {}},
           {"link and image", "[x](asset://l1) ![](/api/v1/media-assets/m1/content)", {"l1", "m1"}},
           {"slashes only from entities", "![a](asset:&#47;&#47;e1)", {"e1"}},
           {"inside code", "`asset://c1`", {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain::documents::BlockMediaIDs(c.block), c.ids);
  }
}

}  // namespace
}  // namespace pluvo::service::documentrecords
