// Media library assets imported into generation history over a real task store and the real
// media facade: the finished tasks field by field, repeats, project and kind checks, the
// first failing asset stopping the import, conversations made or defaulted, and the
// account view's own assets.
#include <gtest/gtest.h>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Runs the media import through a GenerationService on a real database, once for each engine in
// kEngines. SetUp builds the media facade over the same db_ as the task store and adds two
// projects with an image and a video in p1, an image in p2 and one in no project. Import calls the
// service, and ImportFailure turns the result into one string. What was really written is then
// read from store_ or StoredTasks, since the answer hides some fields.
class MediaImportTest : public testing::GenerationServiceTest {
 protected:
  void SetUp() override {
    GenerationServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    // The facade gets the project repository too, because it has to resolve assets linked to a
    // project.
    media::MediaAssets media = media::MediaAssets::NewMediaAssetsFromRepository(
        repo, dir_.path() + "/library", dir_.path(), projects, Error());
    service_ = std::make_unique<GenerationService>(NewGenerationService(Dependencies(media)));
    service_->SetProjectWriteGuard(guard_.Guard());
    AddProject("p1");
    AddProject("p2");
    AddMedia("img1", "p1");
    AddMedia("loose", "");
    AddMedia("other", "p2");
    AddMedia("clip1", "p1", "", "video");
  }

  // A library asset with the content URL the library gives every asset, linked to its
  // project as the library links the assets of a project kept in the database.
  void AddMedia(const std::string& id, const std::string& project, const std::string& owner = "",
                const std::string& kind = "image") {
    // The tests see the id with ".png" as file name whatever the kind, which is why the video
    // clip1 shows up as "clip1.png".
    AddAsset(id, project, owner, "ready", kind);
    Exec("UPDATE library_assets SET url = ? WHERE id = ?",
         "/api/v1/media-assets/" + id + "/content", id);
    // An empty project means an asset of no project, which has nothing to link to.
    if (!project.empty()) Link(project, id);
  }

  Result<dg::GenerationTasksResponse> Import(dg::ImportGenerationMediaAssetsRequest request,
                                             const Context* ctx = nullptr) {
    // Without a context of its own, a test runs under the fixture's ctx_.
    return service_->ImportGenerationMediaAssets(ctx ? *ctx : ctx_, std::move(request));
  }
};

// The kind and the text of a failed import.
std::string ImportFailure(const Result<dg::GenerationTasksResponse>& answer) {
  // An import that should have failed shows up in the mismatch with the number of tasks it made.
  if (answer.ok()) return "imported " + std::to_string(answer->tasks.size());
  return dg::ErrorKindOf(answer.error()) + ": " + answer.error().Message();
}

TEST_P(MediaImportTest, EachAssetIdBecomesAFinishedTaskInANewConversation) {
  // Only the scope hints at a project here, and conversation, document, section and asset ids are
  // padded, so the checks below cover both trimming and the derived project. Of the three asset
  // ids, the blank one is dropped and the repeat stays, which leaves two tasks.
  Result<dg::GenerationTasksResponse> answer = Import({.conversation_id = " conv-new ",
                                                       .scope_id = "project-p1",
                                                       .conversation_title = "Library picks",
                                                       .document_id = " doc-1 ",
                                                       .section_id = " sec-1 ",
                                                       .asset_ids = {" img1 ", "", "img1"}});
  PLUVO_ASSERT_OK(answer);
  ASSERT_EQ(answer->tasks.size(), 2u);
  EXPECT_NE(answer->tasks[0].id, answer->tasks[1].id);

  const dg::GenerationTaskRecord& task = answer->tasks[0];
  // With start position 0, rfind can match only at the beginning, so this tests the prefix; the
  // rest of the id is generated and not compared.
  EXPECT_EQ(task.id.rfind("media-library-", 0), 0u) << task.id;
  EXPECT_EQ(task.conversation_id, "conv-new");
  EXPECT_EQ(task.project_id, "p1");  // from the conversation's scope
  EXPECT_EQ(task.document_id, "doc-1");
  EXPECT_EQ(task.section_id, "sec-1");
  EXPECT_EQ(task.capability_id, "image.generate");
  EXPECT_EQ(task.kind, "image");
  // These four fields carry the same route name, since no model or provider took part.
  for (const std::string* field :
       {&task.route_id, &task.family_id, &task.version_id, &task.provider}) {
    EXPECT_EQ(*field, "media-library");
  }
  EXPECT_EQ(task.model, "素材库");
  EXPECT_EQ(task.prompt, "从素材库导入：img1.png");
  EXPECT_EQ(task.reference_asset_ids, std::vector<std::string>{"img1"});
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.message, "已从素材库导入。");
  // The store keeps "no pack releases" as an empty list; the answer leaves the key out.
  Result<std::string> shown = json::MarshalChecked(task);
  PLUVO_ASSERT_OK(shown);
  EXPECT_EQ(shown->find("sourceRefs"), std::string::npos) << *shown;
  ASSERT_EQ(task.assets.size(), 1u);
  EXPECT_EQ(task.assets[0].kind, "image");
  EXPECT_EQ(task.assets[0].title, "img1.png");
  EXPECT_EQ(task.assets[0].mime_type, "image/png");
  EXPECT_EQ(task.assets[0].url, "/api/v1/media-assets/img1/content");
  EXPECT_EQ(task.assets[0].slot_index, 0);
  EXPECT_FALSE(task.assets[0].selected);
  // Clients never see the reserved keys; the stored task keeps where it came from.
  EXPECT_FALSE(task.params.contains(std::string(dg::kParamRequestDetails)));
  Result<std::pair<tasks::GenerationTaskRecord, bool>> stored = store_->Get(task.id);
  PLUVO_ASSERT_OK(stored);
  ASSERT_TRUE(stored->second);
  // The comparison is on parsed ordered JSON, so the order of the entries counts but spacing does
  // not.
  EXPECT_EQ(stored->first.params.at(std::string(dg::kParamRequestDetails)).get(),
            nlohmann::ordered_json::parse(
                R"([{"label":"来源","value":"素材库"},{"label":"文件","value":"img1.png"}])"));

  // Read with a background context straight from the store, to show that the title created the
  // conversation under the trimmed id.
  Result<std::optional<tasks::GenerationConversationRecord>> conversation =
      store_->GetConversation(Context::Background(), "conv-new");
  PLUVO_ASSERT_OK(conversation);
  ASSERT_TRUE(conversation->has_value());
  EXPECT_EQ((*conversation)->title, "Library picks");
  EXPECT_EQ((*conversation)->scope_id, "project-p1");
  EXPECT_EQ(StoredTasks().size(), 2u);
}

TEST_P(MediaImportTest, TitlesPromptsAndCapabilitiesFollowTheRequest) {
  // The prompt is a single space, which counts as blank, so the default prompt is built from the
  // trimmed asset title.
  Result<dg::GenerationTasksResponse> answer = Import({.kind = "video",
                                                       .project_id = "p1",
                                                       .asset_ids = {"clip1"},
                                                       .asset_title = " Opening shot ",
                                                       .prompt = " "});
  PLUVO_ASSERT_OK(answer);
  ASSERT_EQ(answer->tasks.size(), 1u);
  EXPECT_EQ(answer->tasks[0].capability_id, "video.generate");
  EXPECT_EQ(answer->tasks[0].prompt, "从素材库导入：Opening shot");
  // The slot names its library asset, which is shown under the library's own name.
  EXPECT_EQ(answer->tasks[0].assets.at(0).title, "clip1.png");
  // Without a conversation id the scope's default conversation of the kind takes the task.
  EXPECT_EQ(answer->tasks[0].conversation_id, "conversation-studio-video-default");

  // A capability given in the request is trimmed and kept, even though it differs from the default
  // of the kind; the same holds for the prompt.
  answer = Import({.project_id = "p1",
                   .capability_id = " image.edit ",
                   .asset_ids = {"img1"},
                   .prompt = " keep the sky "});
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->tasks.at(0).capability_id, "image.edit");
  EXPECT_EQ(answer->tasks.at(0).prompt, "keep the sky");
}

TEST_P(MediaImportTest, ATitleWithoutConversationIdCreatesNoConversation) {
  PLUVO_ASSERT_OK(Import({.conversation_title = "Ignored", .asset_ids = {"loose"}}));
  // Lists the scope and kind this import falls back to, which is where a conversation made from
  // the title would appear.
  Result<std::vector<tasks::GenerationConversationRecord>> listed =
      service_->Execution().ListGenerationConversations("studio", "image");
  PLUVO_ASSERT_OK(listed);
  for (const tasks::GenerationConversationRecord& c : *listed) {
    EXPECT_NE(c.title, "Ignored") << c.id;
  }
  // An assertion rather than an expectation, because the next line indexes the first task.
  ASSERT_EQ(StoredTasks().size(), 1u);
  EXPECT_EQ(StoredTasks()[0].conversation_id, "conversation-studio-image-default");
}

TEST_P(MediaImportTest, RefusalsNameTheAssetAndStoreNothing) {
  // Needed by the last case, where the request names no project and p1 comes from the
  // conversation's scope.
  Conversation("conv-p1", "project-p1");
  struct Case {
    const char* name;
    dg::ImportGenerationMediaAssetsRequest request;
    std::string want;
  } cases[] = {
      {"an image in a video import",
       {.kind = "video", .asset_ids = {"img1"}},
       "invalid_input: media asset \"img1\" is not a video"},
      {"a video in an import without kind",
       {.asset_ids = {"clip1"}},
       "invalid_input: media asset \"clip1\" is not a image"},
      {"a kind other than image or video",
       {.kind = "audio", .asset_ids = {"img1"}},
       "invalid_input: only image or video media assets can be imported into generation "
       "history"},
      {"a kind in capitals",
       {.kind = "IMAGE", .asset_ids = {"img1"}},
       "invalid_input: only image "
       "or video media assets can "
       "be imported into "
       "generation history"},
      {"only blank ids", {.asset_ids = {" ", ""}}, "invalid_input: media asset ids are required"},
      {"an unknown asset",
       {.asset_ids = {"nope"}},
       "not_found: media asset \"nope\" was not found"},
      {"an asset of another project",
       {.project_id = "p1", .asset_ids = {"other"}},
       "not_found: media asset \"other\" was not found"},
      {"an asset of another project than the conversation's scope",
       {.conversation_id = "conv-p1", .asset_ids = {"other"}},
       "not_found: media asset \"other\" was not found"},
  };
  // Each case fails on its first asset or earlier. That is why nothing may be stored afterwards,
  // although tasks are committed one at a time.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImportFailure(Import(c.request)), c.want);
  }
  EXPECT_TRUE(StoredTasks().empty());
}

TEST_P(MediaImportTest, AssetsWithoutProjectOrInAStudioScopeAreAccepted) {
  Conversation("conv-p1", "project-p1");
  // loose has an empty project id, so AddMedia made no link for it; it is added here by hand.
  Link("p1", "loose");
  // The conversation's project admits its own assets and those of no project.
  Result<dg::GenerationTasksResponse> scoped =
      Import({.conversation_id = "conv-p1", .asset_ids = {"img1", "loose"}});
  PLUVO_ASSERT_OK(scoped);
  EXPECT_EQ(scoped->tasks.size(), 2u);
  // A studio conversation without a project takes assets of any project.
  Result<dg::GenerationTasksResponse> studio = Import({.asset_ids = {"other"}});
  PLUVO_ASSERT_OK(studio);
  // The "studio" scope names no project, so the task records none, not even p2, where the asset
  // belongs.
  EXPECT_EQ(studio->tasks.at(0).project_id, "");
}

TEST_P(MediaImportTest, TheFirstFailingAssetStopsTheImportAndEarlierTasksStay) {
  // img1 is committed, clip1 then fails the kind check, and loose is never reached although it
  // would be accepted. The caller gets only the error, not the task already made.
  EXPECT_EQ(ImportFailure(Import({.project_id = "p1", .asset_ids = {"img1", "clip1", "loose"}})),
            "invalid_input: media asset \"clip1\" is not a image");
  std::vector<tasks::GenerationTaskRecord> stored = StoredTasks();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].reference_asset_ids, std::vector<std::string>{"img1"});
}

TEST_P(MediaImportTest, WritesAreCheckedFirstAndAMissingMediaLibraryIsInternal) {
  // The first request names the read-only project itself, the second reaches it only through the
  // scope of conv-p1. Both must be denied.
  guard_.ReadOnly("p1");
  Conversation("conv-p1", "project-p1");
  for (const dg::ImportGenerationMediaAssetsRequest& request :
       {dg::ImportGenerationMediaAssetsRequest{.project_id = "p1", .asset_ids = {"img1"}},
        dg::ImportGenerationMediaAssetsRequest{.conversation_id = "conv-p1",
        .asset_ids = {"img1"}}}) {
    Result<dg::GenerationTasksResponse> answer = Import(request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(dg::ErrorKindOf(answer.error()), "denied") << answer.error().Message();
  }
  EXPECT_TRUE(StoredTasks().empty());

  // No asset "x" was ever added, yet the answer is internal and not not_found, because the missing
  // library is noticed before any id is looked up.
  GenerationService without_media = NewGenerationService(Dependencies());
  EXPECT_EQ(ImportFailure(without_media.ImportGenerationMediaAssets(ctx_, {.asset_ids = {"x"}})),
            "internal: generation import service is not configured");
}

TEST_P(MediaImportTest, AnAccountImportsOnlyItsOwnAssetsAndOwnsTheTasks) {
  AddProject("pa", repository::projects::kStorageModeDocumentDB, "acct-1");
  AddMedia("mine", "", "acct-1");
  // Has no project, so the project check alone would let it through; the refusal below rests on
  // the account.
  AddMedia("theirs", "", "acct-2");
  Link("pa", "mine");
  const Context account = domain::WithAccount(ctx_, "acct-1");
  EXPECT_EQ(ImportFailure(Import({.scope_id = "project-pa", .asset_ids = {"theirs"}}, &account)),
            "not_found: media asset \"theirs\" was not found");
  Result<dg::GenerationTasksResponse> answer =
      Import({.scope_id = "project-pa", .asset_ids = {"mine"}}, &account);
  PLUVO_ASSERT_OK(answer);
  // The owner is cleared in the answer, so it can be checked only on the stored task.
  Result<std::pair<tasks::GenerationTaskRecord, bool>> stored = store_->Get(answer->tasks.at(0).id);
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->first.owner_account_id, "acct-1");
}

INSTANTIATE_TEST_SUITE_P(Engines, MediaImportTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
