// Prompt supplements, pack template links and their expansion through a prompt library.
#include <gtest/gtest.h>

#include <memory>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/inputs/memory_prompt_library.h"
#include "services/server/internal/service/generation/inputs/prompt_resolver.h"
#include "services/server/internal/service/generation/inputs/prompt_supplements.h"
#include "services/server/internal/service/generation/inputs/text_context.h"

namespace pluvo::service::generation::inputs {
namespace {

using domain::generationrecords::ContentSourceRef;
using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationPromptSupplementRequest;
using domain::generationrecords::GenerationTextContext;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A library that only knows the global form, as an older prompt source would.
class GlobalOnlySource : public PromptSource {
 public:
  Result<PromptEntry> Get(const Context&, std::string_view id) override {
    return PromptEntry{.id = std::string(id), .prompt = "global"};
  }
};

void ExpectInvalidInput(const Error& err, const std::string& message) {
  EXPECT_EQ(err.Message(), message);
  EXPECT_EQ(domain::generationrecords::ErrorKindOf(err),
            domain::generationrecords::kErrorKindInvalidInput);
}

TEST(PromptReferenceMarkdownTest, EscapesLabelAndId) {
  struct Case {
    const char* id;
    const char* name;
    const char* link;
  };
  const Case cases[] = {
      {"x/y", "a]b", R"(@[a\]b](prompt-pack://x%2Fy))"},
      {" e1 ", "", "@[e1](prompt-pack://e1)"},
      {"e", R"(a\b[c)", R"(@[a\\b\[c](prompt-pack://e))"},
      {"id 1(2)", " Ink ", "@[Ink](prompt-pack://id%201%282%29)"},
      {"  ", "name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(PromptReferenceMarkdown(c.id, c.name), c.link);
  }
}

TEST(PromptSupplementsTest, NormalisesAndAppendsOnce) {
  const std::vector<GenerationPromptSupplementRequest> supplements = {
      {.reference_id = " e1 ", .reference_name = " Ink ", .reference_prompt = " ink wash "},
      {.reference_id = "e1", .reference_prompt = "another text"},  // repeated id
      {.reference_id = "e2", .reference_prompt = "ink wash"},      // repeated prompt
      {.reference_id = "e3", .reference_prompt = "  "},            // no prompt
      {.reference_prompt = "own text"},
  };
  const auto normalized = NormalizePromptSupplements(supplements);
  ASSERT_EQ(normalized.size(), 2u);
  EXPECT_EQ(normalized[0],
            (GenerationPromptSupplementRequest{
                .reference_id = "e1", .reference_name = "Ink", .reference_prompt = "ink wash"}));
  EXPECT_EQ(normalized[1].reference_prompt, "own text");
  EXPECT_THAT(NormalizePromptSupplements({}), IsEmpty());

  const std::string applied = ApplyPromptSupplementTemplates("  a cat ", supplements);
  EXPECT_EQ(applied, "a cat\n\n@[Ink](prompt-pack://e1)\n\nown text");
  EXPECT_EQ(ApplyPromptSupplementTemplates(applied, supplements), applied);
  EXPECT_EQ(ApplyPromptSupplementTemplates("", {supplements[0]}), "@[Ink](prompt-pack://e1)");
}

class PromptExpansionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_->Put({.id = "x/y",
                   .name = "a]b",
                   .prompt = "  pack text ",
                   .source_package_id = "pkg",
                   .source_release_id = "rel"});
    library_->Put({.id = "blank", .prompt = " "});
    library_->Put({.id = "plain", .prompt = "plain text"});
    library_->PutForProject("p1", {.id = "scoped", .prompt = "project text"});
  }
  Context ctx_;
  std::shared_ptr<MemoryPromptLibrary> library_ = std::make_shared<MemoryPromptLibrary>();
  PromptResolver resolver_{library_};
};

TEST_F(PromptExpansionTest, ReplacesEachLinkLookingEachEntryUpOnce) {
  const std::string link = PromptReferenceMarkdown("x/y", "a]b");
  auto out = resolver_.ExpandTemplate(
      ctx_, "", "A " + link + ", B @[again](<prompt-pack://x%2Fy>) @[p](prompt-pack://plain).");
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(out->prompt, "A   pack text , B   pack text  plain text.");
  EXPECT_THAT(out->source_refs,
              ElementsAre(ContentSourceRef{.package_id = "pkg", .release_id = "rel"}));
  EXPECT_EQ(library_->Lookups(), 2);
}

TEST_F(PromptExpansionTest, LeavesPromptsWithoutLinksAlone) {
  auto out = resolver_.ExpandTemplate(ctx_, "", "@[not a pack](asset://a1) and [x](y)");
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(out->prompt, "@[not a pack](asset://a1) and [x](y)");
  EXPECT_THAT(out->source_refs, IsEmpty());
  EXPECT_EQ(library_->Lookups(), 0);
}

TEST_F(PromptExpansionTest, ProjectScopeUsesTheProjectsPacks) {
  auto out = resolver_.ExpandTemplate(ctx_, " p1 ", "@[s](prompt-pack://scoped)");
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(out->prompt, "project text");
  PromptResolver global_only(std::make_shared<GlobalOnlySource>());
  ExpectInvalidInput(global_only.ExpandTemplate(ctx_, "p1", "@[s](prompt-pack://scoped)").error(),
                     "解析提示词包 \"scoped\": 提示词库不支持项目技能包范围");
}

TEST_F(PromptExpansionTest, RefusesBadLinksAndMissingEntries) {
  struct Case {
    const char* prompt;
    const char* message;
  };
  const Case cases[] = {
      {"@[x](prompt-pack://x%zz)", "无效的提示词包引用"},
      {"@[x](<prompt-pack://   >)", "无效的提示词包引用"},
      {"@[x](prompt-pack://%20)", "无效的提示词包引用"},
      {"@[x](prompt-pack://missing)", "解析提示词包 \"missing\": prompt entry not found"},
      {"@[x](prompt-pack://blank)", "解析提示词包 \"blank\": 提示词内容为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    ExpectInvalidInput(resolver_.ExpandTemplate(ctx_, "", c.prompt).error(), c.message);
  }
  Error err = resolver_.ExpandTemplate(ctx_, "", "@[x](prompt-pack://x%zz)").error();
  EXPECT_TRUE(Is(err, ErrInvalidPromptPackReference()));
  PromptResolver without_library(nullptr);
  ExpectInvalidInput(without_library.ExpandTemplate(ctx_, "", "@[x](prompt-pack://plain)").error(),
                     "解析提示词包 \"plain\": 提示词库不可用");
}

TEST_F(PromptExpansionTest, ResolvesSupplementsFromTheLibrary) {
  GenerationMessageRequest request;
  request.source_refs = {{.package_id = "old", .release_id = "1"}};
  request.prompt_supplements = {
      {.reference_id = " x/y ", .reference_name = "stale", .reference_prompt = "stale"},
      {.reference_prompt = "own text"},
      {.reference_id = "plain"},
  };
  PLUVO_ASSERT_OK(resolver_.ResolveReferences(ctx_, &request));
  EXPECT_THAT(request.prompt_supplements,
              ElementsAre(GenerationPromptSupplementRequest{.reference_id = "x/y",
                                                            .reference_name = "a]b",
                                                            .reference_prompt = "  pack text "},
                          GenerationPromptSupplementRequest{.reference_prompt = "own text"},
                          GenerationPromptSupplementRequest{.reference_id = "plain",
                                                            .reference_prompt = "plain text"}));
  EXPECT_THAT(request.source_refs,
              ElementsAre(ContentSourceRef{.package_id = "old", .release_id = "1"},
                          ContentSourceRef{.package_id = "pkg", .release_id = "rel"}));
}

TEST_F(PromptExpansionTest, SupplementFailuresNameTheEntry) {
  struct Case {
    std::shared_ptr<PromptSource> source;
    const char* project;
    GenerationPromptSupplementRequest supplement;
    const char* message;  // "" when the request resolves
  };
  const Case cases[] = {
      {library_, "", {.reference_id = " blank "}, "解析补充提示词 \"blank\": 提示词内容为空"},
      {std::make_shared<GlobalOnlySource>(),
       "p1",
       {.reference_id = "plain", .reference_prompt = "own"},
       "解析补充提示词 \"plain\": 提示词库不支持项目技能包范围"},
      {nullptr, "", {.reference_id = "plain"}, "解析补充提示词 \"plain\": 提示词库不可用"},
      {nullptr, "", {.reference_id = "plain", .reference_prompt = "own"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    GenerationMessageRequest request{.project_id = c.project, .prompt_supplements = {c.supplement}};
    Error err = PromptResolver(c.source).ResolveReferences(ctx_, &request);
    if (std::string(c.message).empty()) {
      PLUVO_EXPECT_OK(err);
      EXPECT_EQ(request.prompt_supplements[0], c.supplement);
    } else {
      ExpectInvalidInput(err, c.message);
    }
  }
  ExpectInvalidInput(resolver_.ResolveReferences(ctx_, nullptr), "缺少生成请求");
}

TEST(TextContextTest, RendersTheGivenBlocksInOrder) {
  EXPECT_EQ(RenderTextContext(std::nullopt), "");
  EXPECT_EQ(RenderTextContext(GenerationTextContext{.current_content = " draft "}),
            "## 当前内容\n\ndraft");
  EXPECT_EQ(RenderTextContext(GenerationTextContext{
                .current_content = "c", .reference_prompt = "r", .upstream_content = " "}),
            "## 参考 Prompt\n\nr\n\n## 当前内容\n\nc");
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
