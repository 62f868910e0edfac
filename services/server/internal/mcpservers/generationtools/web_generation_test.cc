// The web target's wrapper: which requests reach the account's generation service, bound how,
// and what the run's document scope allows.
#include "services/server/internal/mcpservers/generationtools/web_generation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;

// Records the single messages that get past the wrapper and answers each with "task-1". A refused
// request leaves no entry in sent, so its contents show both what was forwarded and how the
// wrapper rewrote it.
class KeptGeneration : public GenerationService {
 public:
  Result<dg::GenerationBatchResponse> CreateGenerationBatch(
      const Context&, dg::GenerationBatchRequest) const override {
    // The batch test expects the wrapper's own message, so a batch that was forwarded to this
    // service would surface "unused" and fail the comparison.
    return Error("unused");
  }
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context&, dg::GenerationMessageRequest message) const override {
    std::lock_guard lock(mu);
    sent.push_back(message);
    return dg::GenerationMessageResponse{.id = "task-1"};
  }
  // Both members are mutable because the interface's methods are const while this fake has to
  // record what it receives.
  mutable std::mutex mu;
  mutable std::vector<dg::GenerationMessageRequest> sent;
};

class FixedScope : public DocumentToolScopeSource {
 public:
  // Takes a Result rather than a plain scope, so a test can also make the lookup itself fail. The
  // project, session and run ids passed to the lookup are ignored.
  explicit FixedScope(Result<protocol::AgentDocumentToolScope> scope) : scope_(std::move(scope)) {}
  Result<protocol::AgentDocumentToolScope> DocumentToolScope(const Context&, std::string_view,
                                                             std::string_view,
                                                             std::string_view) const override {
    return scope_;
  }

 private:
  Result<protocol::AgentDocumentToolScope> scope_;
};

// An empty section stands for a target that covers the whole document: Targeting("doc-1") is
// expected to admit "sec-2", while Targeting("doc-1", "sec-1") refuses it.
protocol::AgentDocumentToolScope Targeting(std::string document, std::string section = "") {
  return {.target =
              service::agentcontracts::AgentDocumentTarget{
                  .write_mode = "section", .document_id = document, .section_id = section},
          .document_id = document};
}

class WebGenerationTest : public ::testing::Test {
 protected:
  // Wrappers built here differ only in their scope. They share service_ and updates_, so records
  // add up across all wrappers of one test, and they must not be used after the fixture is gone
  // because a callback captures this.
  std::shared_ptr<WebAgentGeneration> Web(Result<protocol::AgentDocumentToolScope> scope) {
    WebGenerationDeps deps{.scopes = std::make_shared<FixedScope>(std::move(scope)),
                           .service = service_};
    // Lists a single resource, doc-1 with sec-1, so any other pair of ids has nothing to match.
    deps.list_document_resources = [](const Context&, std::string_view project) {
      service::documentrecords::WorkspaceDocumentResourcesResponse listed{.project_id =
                                                                              std::string(project)};
      listed.resources.push_back(
          {.type = "character", .title = "Hero", .document_id = "doc-1", .section_id = "sec-1"});
      return Result<service::documentrecords::WorkspaceDocumentResourcesResponse>(listed);
    };
    deps.update_selected_asset = [this](const Context&, std::string_view,
                                        dg::UpdateSelectedGenerationAssetRequest request) {
      // Reports deleted as the opposite of selected, with an absent value counting as true: false
      // gives deleted = true, absent gives deleted = false.
      updates_.push_back(request);
      return Result<dg::UpdateSelectedGenerationAssetResponse>(
          dg::UpdateSelectedGenerationAssetResponse{.deleted = !request.selected.value_or(true)});
    };
    return std::make_shared<WebAgentGeneration>(std::move(deps), "p1", "s1", "r1");
  }
  // Folds success and failure into one string, so the case table needs a single expected value per
  // row.
  std::string Refusal(const WebAgentGeneration& web, dg::GenerationMessageRequest r,
                      const Context& ctx) {
    auto out = web.CreateGenerationMessage(ctx, std::move(r));
    return out.ok() ? "ok" : out.error().Message();
  }

  Context account_ = domain::WithAccount(Context::Background(), "acct-1");
  std::shared_ptr<KeptGeneration> service_ = std::make_shared<KeptGeneration>();
  std::vector<dg::UpdateSelectedGenerationAssetRequest> updates_;
};

TEST_F(WebGenerationTest, OnlyCurrentProjectMediaForTheRunsTargetIsSubmitted) {
  // A default scope has neither a target nor selection text, so the refusals expected from this
  // wrapper have to come from the other checks.
  auto open = Web(protocol::AgentDocumentToolScope{});
  auto section = Web(Targeting("doc-1", "sec-1"));
  auto document = Web(Targeting("doc-1"));
  // Selection text without a target: the run is about a quoted passage, which leaves no section
  // that media could belong to.
  protocol::AgentDocumentToolScope passage;
  passage.selection_text = "a quoted line";
  auto text_only = Web(passage);
  auto ended = Web(Error("active Agent run required"));

  const dg::GenerationMessageRequest image{
      .kind = "image", .project_id = "p1", .document_id = "doc-1", .section_id = "sec-1"};
  dg::GenerationMessageRequest audio = image;
  audio.kind = "audio";
  dg::GenerationMessageRequest upper = image;
  // The kind is compared exactly, so "Image" is refused just like "audio".
  upper.kind = "Image";
  dg::GenerationMessageRequest other_project = image;
  other_project.project_id = "p2";
  dg::GenerationMessageRequest other_section = image;
  other_section.section_id = "sec-2";
  dg::GenerationMessageRequest other_scope = image;
  other_scope.scope_id = "studio";
  // document_id and section_id stay empty on the message itself. The case passes only if the
  // wrapper reads the target from document_context.
  dg::GenerationMessageRequest by_context{.kind = "video", .project_id = "p1"};
  by_context.document_context =
      dg::GenerationDocumentContext{.document_id = "doc-1", .section_id = "sec-1"};
  const std::string media_only = "Web only supports current-project image and video generation";
  struct Case {
    std::string name;
    std::shared_ptr<WebAgentGeneration> web;
    dg::GenerationMessageRequest request;
    std::string want;
    Context ctx;
  };
  // Each refused row departs from an acceptable request in one respect, so the message shows which
  // check answered. Only the last two rows are expected to go through.
  const std::vector<Case> cases = {
      {"audio", open, audio, media_only, account_},
      {"letter case", open, upper, media_only, account_},
      {"another project", open, other_project, media_only, account_},
      {"no account", open, image, "active account required", Context::Background()},
      {"run ended", ended, image, "active Agent run required", account_},
      {"text selection", text_only, image,
       "media operations are unavailable for a text-only selection", account_},
      {"another section", section, other_section, "media target is outside the current Agent run",
       account_},
      {"another scope", open, other_scope, "generation scope does not match current project",
       account_},
      {"document target, any section", document, other_section, "ok", account_},
      {"target from the document context", section, by_context, "ok", account_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(*c.web, c.request, c.ctx), c.want);
  }
  // Ten cases ran and two were accepted; a count above two would mean that a refused request still
  // reached the service.
  ASSERT_EQ(service_->sent.size(), 2u);
  for (const dg::GenerationMessageRequest& sent : service_->sent) {
    // Neither accepted request set a scope id or the skip flag, so both values must have been
    // filled in by the wrapper.
    EXPECT_EQ(sent.scope_id, "project-p1");
    EXPECT_TRUE(sent.skip_default_selection);
  }
  EXPECT_EQ(open->CreateGenerationBatch(account_, {}).error().Message(),
            "Web batch generation is unavailable");
}

TEST_F(WebGenerationTest, ASavedAssetIsSelectedForTheNamedResourceSection) {
  auto web = Web(Targeting("doc-1"));
  auto chosen = web->SelectResourceAsset(
      account_,
      {.document_id = " doc-1 ", .section_id = "sec-1", .asset_id = "a7", .selected = false});
  // The authorisation sees the untrimmed id, which is outside the run's document.
  EXPECT_EQ(chosen.error().Message(), "media target is outside the current Agent run");

  chosen = web->SelectResourceAsset(
      account_,
      {.document_id = "doc-1", .section_id = "sec-1", .asset_id = "a7", .selected = false});
  PLUVO_ASSERT_OK(chosen);
  // The request carried selected = false, which the fake update turns into deleted = true.
  EXPECT_TRUE(chosen->deleted);
  // Two selections were attempted so far; the one refused by the authorisation must not have
  // reached the update callback.
  ASSERT_EQ(updates_.size(), 1u);
  // The input names neither a type nor a title. Both must come from the listed resource whose
  // document and section ids match.
  EXPECT_EQ(updates_[0].resource_type, "character");
  EXPECT_EQ(updates_[0].resource_id, "sec-1");
  EXPECT_EQ(updates_[0].resource_title, "Hero");
  EXPECT_EQ(updates_[0].media_asset_id, "a7");
  EXPECT_EQ(updates_[0].source_document_id, "doc-1");
  EXPECT_EQ(updates_[0].selected, std::optional<bool>(false));

  // doc-1 is within the run's scope, so this gets past the authorisation and fails afterwards,
  // because the listing has no "block-3".
  EXPECT_EQ(web->SelectResourceAsset(
                   account_, {.document_id = "doc-1", .section_id = "block-3", .asset_id = "a7"})
                .error()
                .Message(),
            "document resource not found");
}

}  // namespace
}  // namespace pluvo::mcpservers::generationtools
