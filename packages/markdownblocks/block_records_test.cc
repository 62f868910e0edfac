/*
 * Pins which attribute values count as set and the exact JSON of the records, comparing whole
 * strings so that key order and omitted fields are both checked.
 */
#include "packages/markdownblocks/block_records.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::markdownblocks {
namespace {

TEST(DocumentBlockAttrsTest, IsZeroIgnoresBlanks) {
  DocumentBlockAttrs attrs;
  EXPECT_TRUE(attrs.IsZero());
  attrs.language = " \t";
  // U+3000 is the ideographic space, so trimming has to know Unicode white space as well as ASCII.
  attrs.src = "\u3000";
  EXPECT_TRUE(attrs.IsZero());
  attrs.ordered = false;  // set, even though false
  EXPECT_FALSE(attrs.IsZero());
  DocumentBlockAttrs level;
  level.level = 2;
  EXPECT_FALSE(level.IsZero());
}

TEST(DocumentBlockAttrsTest, OrderedFalseIsWritten) {
  DocumentBlockAttrs attrs;
  attrs.ordered = false;
  EXPECT_EQ(json::Marshal(attrs), R"({"ordered":false})");
  EXPECT_EQ(json::Marshal(DocumentBlockAttrs{}), "{}");
}

TEST(DocumentBlockTest, KeysInOrder) {
  // The parent ids, child ids and markdown stay empty and drop out of the JSON; readOnly has no
  // kOmitEmpty, so its false is written.
  DocumentBlock block;
  block.block_id = "section_a";
  block.kind = "heading";
  block.level = 1;
  block.section_id = "section_a";
  block.owner_section_id = "section_a";
  block.hash = "h";
  block.summary = "A";
  block.range = {2, 2};
  EXPECT_EQ(json::Marshal(block),
            R"({"blockId":"section_a","kind":"heading","level":1,"sectionId":"section_a",)"
            R"("ownerSectionId":"section_a","hash":"h","summary":"A",)"
            R"("range":{"startLine":2,"endLine":2},"readOnly":false})");
}

}  // namespace
}  // namespace pluvo::markdownblocks
