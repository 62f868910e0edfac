// The agent's prompt sources over a real skill registry on a real pack service: which turns
// get the skill index of their project's packs, and when the turn's context is given the
// project's documents.
#include "services/server/internal/app/agent/prompt_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::app::agentmodule {
namespace {

using service::promptpacks::testing::TestEngine;

// A pack scope resolver answering one fixed scope, or failing.
class FixedScopes : public service::projectpackscope::Resolver {
 public:
  // A default Error converts to false and means success, so a scope built from pack ids alone
  // resolves.
  explicit FixedScopes(std::vector<std::string> effective, Error err = Error())
      : effective_(std::move(effective)), err_(std::move(err)) {}
  Result<service::projectpackscope::Scope> Resolve(const Context&,
                                                   std::string_view) const override {
    if (err_) return err_;
    return service::projectpackscope::Scope{.mode = "custom", .effective_pack_ids = effective_};
  }

 private:
  std::vector<std::string> effective_;
  Error err_;
};

// Sets up two packs with one skill each, so a test can tell a filtered index from a full one by
// which of the two names appears.
class PromptBuilderTest : public service::promptpacks::testing::PackServiceTest {
 protected:
  void SetUp() override {
    PackServiceTest::SetUp();
    // The base SetUp may skip or fail, for example when an engine is not available, but returning
    // from it does not stop this one. Without the check the lines below would run on members that
    // were never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    packs_ = std::make_shared<service::promptpacks::PromptPackService>(repo_, Error(), files_);
    // The registry is built before any pack exists, so the tests also rely on it reading the
    // entries when it lists them.
    registry_ = std::make_shared<service::skill::Registry>(service::skill::NewRegistry(packs_));
    AddPack("acme");
    AddPack("other");
    AddEntry("acme", "skill", "alpha");
    AddEntry("other", "skill", "beta");
  }
  std::shared_ptr<service::promptpacks::PromptPackService> packs_;
  std::shared_ptr<service::skill::Registry> registry_;
};

// Runs each combination of scope, registry, account and project through RuntimeContext. A case
// that sets neither alpha nor beta expects no skill in the text, and the segment must be built all
// the same.
TEST_P(PromptBuilderTest, TheSkillIndexHoldsTheProjectsPackSkillsOnly) {
  struct Case {
    std::string name;
    std::shared_ptr<const service::projectpackscope::Resolver> scopes;
    bool with_registry = true;
    std::string account;
    std::string project = "p1";
    bool alpha = false;
    bool beta = false;
  } cases[] = {
      {.name = "no scopes: every skill", .alpha = true, .beta = true},
      {.name = "the scope's packs",
       .scopes = std::make_shared<FixedScopes>(std::vector<std::string>{"acme"}),
       .alpha = true},
      {.name = "scope failure",
       .scopes = std::make_shared<FixedScopes>(std::vector<std::string>{}, Error("scope down"))},
      {.name = "account request", .account = "acct-1"},
      {.name = "global turn", .project = "  "},
      {.name = "no registry", .with_registry = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null registry or null scopes are valid arguments: the first leaves the index empty, the
    // second lets both skills in.
    PromptBuilder prompts(c.with_registry ? registry_ : nullptr, c.scopes);
    Context ctx = c.account.empty() ? ctx_ : domain::WithAccount(ctx_, c.account);
    Result<pluvo::agent::PromptSegment> runtime =
        prompts.RuntimeContext(ctx, {.project_id = c.project});
    // This holds for the "scope failure" case too: the resolver's error costs the turn its index,
    // not its runtime context.
    ASSERT_TRUE(runtime.ok()) << runtime.error().Message();
    // Comparing with the flag checks both directions, so a skill that leaks into a case where it
    // should be missing fails as well.
    EXPECT_EQ(runtime->content.find("About alpha") != std::string::npos, c.alpha)
        << runtime->content;
    EXPECT_EQ(runtime->content.find("About beta") != std::string::npos, c.beta);
  }
}

TEST_P(PromptBuilderTest, TheInstructionFollowsTheTurnsScope) {
  PromptBuilder prompts(registry_, nullptr);
  Result<pluvo::agent::PromptSegment> project = prompts.Load(ctx_, {.project_id = "p1"});
  // A single space is trimmed away, so this is a global turn, as the id checked below shows.
  Result<pluvo::agent::PromptSegment> global = prompts.Load(ctx_, {.project_id = " "});
  ASSERT_TRUE(project.ok() && global.ok());
  EXPECT_EQ(project->id.String(), "system/project");
  EXPECT_EQ(global->id.String(), "system/global");
  // A budget of 0 selects the loader's default, but a negative one is refused with an error.
  EXPECT_FALSE(PromptBuilder(registry_, nullptr, -1).Load(ctx_, {}).ok());
}

// Runs every TEST_P above once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, PromptBuilderTest,
                         ::testing::Values(TestEngine::kSQLite, TestEngine::kPostgres),
                         service::promptpacks::testing::EngineName);

using agentcontracts::AgentDocumentContext;
using agentcontracts::AgentRunRequest;

// The two lambdas record what they are called with: listed_for shows for which project and account
// documents were read, and seen keeps the request as it was after filling.
TEST(WorkspaceContextBuilderTest, StoryboardTurnsReadTheProjectsDocumentsFirst) {
  std::vector<std::string> listed_for;
  std::vector<AgentRunRequest> seen;
  WorkspaceContextBuilder builder(
      [&](const Context& ctx, std::string_view project) -> Result<std::vector<AgentDocumentContext>> {
        // Project and account are joined as "p1|acct-1", so one comparison shows that the context
        // reached the lister with its account.
        listed_for.push_back(std::string(project) + "|" + domain::AccountID(ctx));
        return std::vector<AgentDocumentContext>{
            {.id = "d1", .title = "Hero", .content = "# Hero", .category = "character",
             .parent_id = "ignored", .version = 3},
            {.id = "d2", .title = "Shots", .content = "# Shots", .category = "storyboard"}};
      },
      [&](const Context&, const AgentRunRequest& r) -> Result<pluvo::agent::PromptSegment> {
        seen.push_back(r);
        return pluvo::agent::PromptSegment{.content = "runtime"};
      });

  // A prompt that speaks of storyboards in any case lists the documents; the focused
  // document the listing lacks keeps only its id and category.
  Context ctx = domain::WithAccount(Context::Background(), "acct-1");
  Result<std::vector<pluvo::agent::PromptSegment>> segments = builder.Build(
      ctx, {.project_id = "p1",
            .prompt = "  Write the STORYBOARD ",
            .document = AgentDocumentContext{.id = " gone ", .title = "T", .content = "old",
                                             .category = "script"}});
  ASSERT_TRUE(segments.ok()) << segments.error().Message();
  ASSERT_FALSE(segments->empty());
  // The runtime segment comes first although Build makes it after the turn's own segments.
  EXPECT_EQ(segments->front().content, "runtime");
  EXPECT_EQ(listed_for, std::vector<std::string>{"p1|acct-1"});
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].documents.size(), 2u);
  // The lister set "ignored" here. Build copies selected fields only, so it is gone, while the
  // version of 3 in the next check came through.
  EXPECT_EQ(seen[0].documents[0].parent_id, "");
  EXPECT_EQ(seen[0].documents[0].version, 3);
  ASSERT_TRUE(seen[0].document.has_value());
  // The request had " gone " with a title and old content. The id is trimmed, the category stays,
  // and the content is empty because no listed document matches.
  EXPECT_EQ(seen[0].document->id, "gone");
  EXPECT_EQ(seen[0].document->category, "script");
  EXPECT_EQ(seen[0].document->content, "");

  // A focused storyboard document is replaced by its listed entry.
  seen.clear();
  // The prompt "hi" asks for nothing, so here the category of the focused document alone brings
  // the listing in. Its content was empty and becomes the listed "# Shots".
  ASSERT_TRUE(builder.Build(Context::Background(),
                            {.project_id = "p1", .prompt = "hi",
                             .document = AgentDocumentContext{.id = "d2", .category = "storyboard"}})
                  .ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].document->content, "# Shots");

  // Other turns and global turns read nothing.
  listed_for.clear();
  // A project without a storyboard prompt reads nothing, and neither does the storyboard prompt in
  // the next call, which has no project.
  ASSERT_TRUE(builder.Build(Context::Background(), {.project_id = "p1", .prompt = "hello"}).ok());
  ASSERT_TRUE(builder.Build(Context::Background(), {.prompt = "storyboard"}).ok());
  EXPECT_TRUE(listed_for.empty());
}

TEST(WorkspaceContextBuilderTest, MissingSourcesFail) {
  auto runtime = [](const Context&, const AgentRunRequest&) -> Result<pluvo::agent::PromptSegment> {
    return pluvo::agent::PromptSegment{};
  };
  // The prompt is the Chinese word for a storyboard, which asks for the reference index just as
  // the English word does.
  const AgentRunRequest storyboard{.project_id = "p1", .prompt = "分镜"};
  // Each case leaves out or breaks one step of Build. The last has no lister either, but its
  // prompt "hi" needs no documents, so Build gets as far as the missing runtime context.
  struct Case {
    std::string name;
    WorkspaceContextBuilder builder;
    AgentRunRequest request;
    std::string error;
  } cases[] = {
      {"no documents", WorkspaceContextBuilder(nullptr, runtime), storyboard,
       "project reference document source is unavailable"},
      {"listing fails",
       WorkspaceContextBuilder(
           [](const Context&, std::string_view) -> Result<std::vector<AgentDocumentContext>> {
             return Error("disk gone");
           },
           runtime),
       storyboard, "reading current project references: disk gone"},
      {"no runtime context", WorkspaceContextBuilder(nullptr, nullptr), {.prompt = "hi"},
       "Agent runtime context builder is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<pluvo::agent::PromptSegment>> got = c.builder.Build(Context::Background(), c.request);
    ASSERT_FALSE(got.ok());
    // The listing case expects both parts of the message, the prefix Build adds and the lister's
    // own "disk gone", so the cause must survive the wrapping.
    EXPECT_EQ(got.error().Message(), c.error);
  }
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(WorkspaceContextBuilder(nullptr, runtime).Build(cancelled, storyboard).ok());
}

}  // namespace
}  // namespace pluvo::app::agentmodule
