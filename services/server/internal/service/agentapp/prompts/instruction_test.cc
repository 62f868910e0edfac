/*
 * Checks Load against the real embedded texts: both scopes give the expected segment fields, the
 * project text holds the phrases a turn relies on, and budget and cancellation failures come back
 * as errors. The expected length comes from a first successful Load, so the test needs no fixed
 * size for the text.
 */
#include "services/server/internal/service/agentapp/prompts/instruction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentapp::prompts {
namespace {

using ::testing::HasSubstr;

TEST(InstructionTest, LoadsBothScopesWithinTheDefaultBudget) {
  struct Case {
    bool project;
    std::string id, title;
  } cases[] = {{false, "system/global", "# 全局 Agent 系统指令"},
               {true, "system/project", "# 项目 Agent 系统指令"}};
  for (const Case& c : cases) {
    Result<pluvo::agent::PromptSegment> segment = Load(Context::Background(), c.project, 0);
    PLUVO_ASSERT_OK(segment);
    EXPECT_EQ(segment->id.String(), c.id);
    EXPECT_EQ(segment->role.String(), "developer");
    EXPECT_EQ(segment->precedence.String(), "product");
    // Cuts the seven characters of "system/", so "system/global" leaves "global" for the file
    // name.
    EXPECT_EQ(segment->source,
              "services/server/internal/service/agent/prompts/" + c.id.substr(7) + ".md");
    EXPECT_TRUE(segment->sensitive);
    EXPECT_TRUE(segment->content.starts_with(c.title)) << c.id;
    // Load trims the text, so a file's closing newline must not reach the content.
    EXPECT_FALSE(segment->content.ends_with("\n"));
  }
  // What the other parts of a turn rely on.
  Result<pluvo::agent::PromptSegment> project = Load(Context::Background(), true, 0);
  PLUVO_ASSERT_OK(project);
  for (const char* rule :
       {"<!-- section-id: section_xxx -->", "mention://<document-id>/<section-id>",
        "# 可用 @ 资源索引", "`skills`", "\"web\"", "本组资源：无"}) {
    EXPECT_THAT(project->content, HasSubstr(rule));
  }
}

TEST(InstructionTest, RefusesWhatExceedsTheBudget) {
  Result<pluvo::agent::PromptSegment> global = Load(Context::Background(), false, 0);
  PLUVO_ASSERT_OK(global);
  const std::string length = std::to_string(global->content.size());
  // Holds only while the global text is longer than 1000 bytes.
  EXPECT_EQ(Load(Context::Background(), false, 1000).error().Message(),
            "global system instruction exceeds byte budget: " + length + " / 1000");
  EXPECT_EQ(Load(Context::Background(), false, -1).error().Message(),
            "global system instruction exceeds byte budget: " + length + " / -1");
  // The limit is inclusive: a budget equal to the text's size passes.
  PLUVO_EXPECT_OK(Load(Context::Background(), false, static_cast<int64_t>(global->content.size())));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Load looks at the context before anything else, so the cancellation comes back and no text
  // error can hide it.
  EXPECT_TRUE(Is(Load(ctx, true, 0).error(), ctx.Err()));
}

}  // namespace
}  // namespace pluvo::service::agentapp::prompts
