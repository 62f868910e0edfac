/*
 * Checks how a refused document change is reported and how a change decodes from JSON. The error
 * values come from factory functions or are built field by field, and are then read back as one
 * line of text, as a general Error with a kind, or as JSON. The last test decodes changes and
 * writes one out again to show that empty and absent texts stay apart.
 */
#include "packages/markdownblocks/document_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::markdownblocks {
namespace {

// The related index is set here on purpose: the expected text carries the change index, the
// message and the recovery, and no trace of the 1.
TEST(DocumentChangeErrorTest, TextLeavesOutTheRelatedChange) {
  DocumentChangeError err{
      .code = "E", .change_index = 2, .related_change_index = 1, .message = "m", .recovery = "r"};
  EXPECT_EQ(err.ErrorText(), "E: changes[2]: m; r");
}

TEST(DocumentChangeErrorTest, TravelsAsAnError) {
  // An error about the whole request has no change to point at, so its index is -1 and the text
  // shows changes[-1].
  Error err = StaleVersionChangeError(3, 5).ToError();
  EXPECT_EQ(err.Message(),
            "version_conflict: changes[-1]: expectedVersion=3 currentVersion=5; "
            "重新读取文档并核对本次修改，不能只换版本号重发");
  EXPECT_EQ(err.Kind(), ErrorKind::kConflict);
  // Wrapping with %w must keep the typed error reachable, so that As still finds the code beneath
  // the added context.
  Error wrapped = Errorf("applying changes: %w", err);
  const DocumentChangeError* found = As<DocumentChangeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "version_conflict");

  EXPECT_EQ(SaveConflictChangeError(Error("document d was modified")).message,
            "document d was modified");
  EXPECT_EQ(DocumentNotFoundChangeError().ToError().Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(EditScopeChangeError(Error("outside the node")).ToError().Kind(), ErrorKind::kDenied);
  EXPECT_EQ(VersionRequiredChangeError().change_index, -1);
}

// Index 0 is the first change, a real value, so the writer must not drop it as it might an unset
// field.
TEST(DocumentChangeErrorTest, RelatedIndexZeroIsWritten) {
  DocumentChangeError e{.code = "overlapping_changes",
                        .change_index = 1,
                        .related_change_index = 0,
                        .message = "m",
                        .recovery = "r"};
  EXPECT_EQ(json::Marshal(e),
            R"({"code":"overlapping_changes","changeIndex":1,"relatedChangeIndex":0,)"
            R"("message":"m","recovery":"r"})");
}

// An empty text empties a section; a missing one is a fault. The two must survive decoding.
TEST(DocumentChangeTest, EmptyTextDiffersFromNone) {
  DocumentChange emptied;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(
      R"({"type":"replace_section_body","sectionId":"s","markdown":"","markdownParts":[]})",
      &emptied));
  ASSERT_TRUE(emptied.markdown.has_value());
  EXPECT_EQ(*emptied.markdown, "");
  ASSERT_TRUE(emptied.markdown_parts.has_value());
  EXPECT_TRUE(emptied.markdown_parts->empty());
  // Both empty values are written out again, so a round trip does not turn an emptied section into
  // a missing text.
  EXPECT_EQ(json::Marshal(emptied),
            R"({"type":"replace_section_body","sectionId":"s","markdown":"","markdownParts":[]})");

  DocumentChange bare;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"type":"replace_document"})", &bare));
  EXPECT_FALSE(bare.markdown.has_value());
  EXPECT_FALSE(bare.markdown_parts.has_value());
}

}  // namespace
}  // namespace pluvo::markdownblocks
