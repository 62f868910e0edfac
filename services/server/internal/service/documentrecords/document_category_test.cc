// Document categories: the accepted values and the category names suggest.
#include "services/server/internal/service/documentrecords/document_category.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::documentrecords {
namespace {

TEST(DocumentCategoryTest, Validation) {
  for (const char* ok :
       {"", "  ", "character", " Scene ", "PROP", "storyboard", "screenplay", "reference"}) {
    PLUVO_EXPECT_OK(ValidateDocumentCategory(ok)) << ok;
  }
  EXPECT_EQ(ValidateDocumentCategory(" Episode ").Message(),
            "unsupported document category: episode");
  EXPECT_EQ(ValidateDocumentCategory(" Episode ").Kind(), ErrorKind::kInvalidInput);

  EXPECT_TRUE(Is(ValidateRequiredDocumentCategory(" \t"), ErrDocumentCategoryRequired));
  EXPECT_EQ(ValidateRequiredDocumentCategory("Notes").Message(),
            "unsupported document category: notes");
  PLUVO_EXPECT_OK(ValidateRequiredDocumentCategory(" Reference "));
  EXPECT_EQ(NormalizeDocumentCategoryValue("  StoryBoard "), "storyboard");
}

TEST(DocumentCategoryTest, InferenceFromHints) {
  const struct {
    std::vector<std::string> hints;
    std::string want;
  } cases[] = {
      {{"角色设定.md"}, "character"},    // phrase, once the extension is gone
      {{"Characters_v2"}, "character"},  // "_" becomes a blank
      {{"分镜"}, "storyboard"},          // a phrase of its own
      {{"场景"}, "scene"},               // only as a whole word
      {{"人物"}, "character"},
      {{"第1.5集 分镜"}, ""},                // everything from the dot on goes
      {{"角色设定", "分镜"}, "storyboard"},  // the earlier row wins
      {{"参考资料.pdf"}, ""},
      {{"Shot-List"}, "storyboard"},         // "-" becomes a blank
      {{"drafts/scene.v1/notes"}, "scene"},  // a slash after the dot keeps it
      {{"地点：北京"}, "scene"},             // full-width colon separates words
      {{"（道具）"}, "prop"},
      {{"Final SCRIPT.docx"}, "screenplay"},
      {{"", "  "}, ""},
      {{"episode one"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InferBusinessDocumentCategoryFromHints(c.hints), c.want) << c.hints.front();
  }
}

TEST(DocumentCategoryTest, ReferenceHints) {
  EXPECT_TRUE(HasReferenceDocumentHint({"参考资料.pdf"}));
  EXPECT_TRUE(HasReferenceDocumentHint({"chapter", "Source_Novel"}));
  EXPECT_TRUE(HasReferenceDocumentHint({"原著小说"}));
  EXPECT_FALSE(HasReferenceDocumentHint({"角色设定"}));
  EXPECT_FALSE(HasReferenceDocumentHint({"notes.source"}));  // only an extension
  EXPECT_FALSE(HasReferenceDocumentHint({}));
}

}  // namespace
}  // namespace pluvo::service::documentrecords
