/*
 * Checks the catalog through its public calls, with loaders that are small lambdas over fixed
 * entries. The first tests cover stamping and refusal, the next one the errors that come before or
 * from the loader, and the last one loads the real instructions, so it depends on the texts
 * shipped with the program.
 */
#include "services/server/internal/service/promptcatalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::promptcatalog {
namespace {

// Leaves the other fields at their defaults, since List checks only the id and the body.
Entry WithContent(std::string id, std::optional<std::string> content) {
  Entry e;
  e.id = std::move(id);
  e.content = std::move(content);
  return e;
}

Service Over(std::vector<Entry> entries) {
  // The lambda holds its own copy of the entries and returns a new copy on each call, so the
  // service can be listed repeatedly.
  return NewService([entries](const Context&) -> Result<std::vector<Entry>> { return entries; });
}

TEST(PromptCatalogTest, StampsBytesAndDigestOfTheUntrimmedContent) {
  Entry described = WithContent("dynamic/x", std::nullopt);
  described.bytes = 99;  // the loader's own numbers never survive
  described.digest = "stale";
  // "a" and "a " differ by a trailing space and must both pass.
  std::vector<Entry> loaded = {WithContent("a", "字"), WithContent("a ", "  padded\n"), described};
  Service catalog = Over(loaded);

  Result<std::vector<Entry>> list = catalog.List(Context::Background());
  PLUVO_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_EQ((*list)[0].bytes, 3);  // bytes, not characters
  EXPECT_EQ((*list)[0].digest, crypto::Sha256Hex("字"));
  EXPECT_EQ((*list)[1].id, "a ");  // only identical id texts repeat
  // Two spaces, six letters and the newline make 9; a trimmed body would give 6.
  EXPECT_EQ((*list)[1].bytes, 9);
  EXPECT_EQ((*list)[1].digest, crypto::Sha256Hex("  padded\n"));
  EXPECT_FALSE((*list)[2].bytes.has_value());
  EXPECT_FALSE((*list)[2].digest.has_value());

  // The service stamps a copy; the loader's values stay as they were.
  EXPECT_FALSE(loaded[0].bytes.has_value());
}

TEST(PromptCatalogTest, RefusesTheWholeListForABadEntry) {
  // The error quotes the id as it came. For the id of two spaces the message therefore ends in
  // three, one from the format and two from the id. The duplicate row has valid bodies, so only
  // the id can be the cause.
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {{WithContent("a", "x"), WithContent("a", "y")}, "duplicate/empty prompt ID a"},
      {{WithContent("  ", "x")}, "duplicate/empty prompt ID   "},
      {{WithContent("blank", " \n\t")}, "empty prompt body blank"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Entry>> list = Over(c.entries).List(Context::Background());
    ASSERT_FALSE(list.ok()) << c.error;
    EXPECT_EQ(list.error().Message(), c.error);
  }
}

TEST(PromptCatalogTest, LoaderErrorsAndEndedContextsAnswerNoEntries) {
  // A null loader is accepted when the service is made and reported only by List.
  EXPECT_EQ(NewService(nullptr).List(Context::Background()).error().Message(),
            "prompt catalog unavailable");

  Error broken("instruction missing");
  Service failing =
      NewService([broken](const Context&) -> Result<std::vector<Entry>> { return broken; });
  // The loader's error must stay recognisable to Is, not be replaced by a catalog error.
  EXPECT_TRUE(Is(failing.List(Context::Background()).error(), broken));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The loader here would succeed, so the cancellation can only come from the context.
  EXPECT_TRUE(Is(Over({WithContent("a", "x")}).List(ctx).error(), ErrCanceled()));

  // No entries is a valid answer, not an error.
  Result<std::vector<Entry>> empty = Over({}).List(Context::Background());
  PLUVO_ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PromptCatalogTest, SystemPromptsAreTheTwoInstructionsGlobalFirst) {
  Result<std::vector<Entry>> loaded = FromSystemPrompts(Context::Background());
  PLUVO_ASSERT_OK(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  const char* scopes[] = {"global", "project"};
  for (size_t i = 0; i < 2; ++i) {
    const Entry& e = (*loaded)[i];
    EXPECT_EQ(e.id, std::string("system/") + scopes[i]);
    EXPECT_EQ(e.agent_scopes, std::vector<std::string>{scopes[i]});
    EXPECT_EQ(e.sources,
              std::vector<std::string>{"services/server/internal/service/agent/prompts/" +
                                       std::string(scopes[i]) + ".md"});
    EXPECT_EQ(e.semantic_role, "developer");
    EXPECT_EQ(e.section, "agent-rule");
    EXPECT_FALSE(e.conditional);
    EXPECT_FALSE(e.condition.empty());
    ASSERT_TRUE(e.content.has_value());
    // The instruction text must already be free of outer white space, because the digest covers
    // the body untrimmed.
    EXPECT_EQ(*e.content, std::string(strings::TrimSpace(*e.content)));
    EXPECT_FALSE(e.bytes.has_value());
  }
  EXPECT_EQ((*loaded)[0].title, "全局 Agent 系统指令");

  // The same loader run through List now has the size that was absent above.
  Result<std::vector<Entry>> listed = NewService(FromSystemPrompts).List(Context::Background());
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ((*listed)[1].bytes, static_cast<int64_t>((*loaded)[1].content->size()));
}

}  // namespace
}  // namespace pluvo::service::promptcatalog
