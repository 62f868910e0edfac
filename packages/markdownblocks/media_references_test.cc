/*
 * Pins the exact strings, and their order, that small Markdown samples give.
 */
#include "packages/markdownblocks/media_references.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MediaReferenceSourcesTest, TextLinksAndNothingInCode) {
  // The link's target comes before its text because the walk records a link before going into its
  // children.
  EXPECT_THAT(MediaReferenceSources("see asset://x1 [clip](/api/v1/media-assets/x2/content) and "
                                    "`asset://x3`\n"),
              ElementsAre("see asset://x1 ", "/api/v1/media-assets/x2/content", "clip", " and "));
}

TEST(MediaReferenceSourcesTest, ImagesAndAutolinksGiveTheirTargetsOnly) {
  // The lone " " is the text run between the image and the autolink; blank runs are kept.
  EXPECT_THAT(MediaReferenceSources("![alt text](asset://img) <https://a.b/c>\n"),
              ElementsAre("asset://img", " ", "https://a.b/c"));
}

TEST(MediaReferenceSourcesTest, CodeAndHTMLBlocksAreSkipped) {
  // One text holds a fenced, an indented and an HTML block, so each of the three skipped block
  // types is met.
  EXPECT_THAT(
      MediaReferenceSources("```\nasset://a\n```\n\n    asset://b\n\n<div>asset://c</div>\n"),
      IsEmpty());
}

}  // namespace
}  // namespace pluvo::markdownblocks
