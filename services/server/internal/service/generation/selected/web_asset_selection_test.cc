// The selected-asset operations under an account: a selection must name a slot of one of
// the project's tasks or a media asset of the project, its target must be a current document
// resource that takes that kind, records are shown with asset-catalog routes, a deselection
// removes every selection of the resource showing the asset, and a selection whose resource
// is gone cannot be deleted by id.
#include "services/server/internal/service/generation/selected/web_asset_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/selected/selection_store_test_support.h"

namespace pluvo::service::generation::selected {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each TEST_P below runs once for every engine in kEngines. The fixture's selections_ works
// against a real store of that engine, and StoredSelections reads the media asset ids back, which
// shows whether a refused request left anything behind.
class WebSelectionTest : public testing::SelectionStoreTest {
 protected:
  void ExpectRefused(
      const Result<domain::generationrecords::UpdateSelectedGenerationAssetResponse>& got,
      std::string_view kind, std::string_view message) {
    // The assertion ends this helper before error() is read from a successful result; the calling
    // test itself goes on.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(domain::generationrecords::ErrorKindOf(got.error()), kind);
    EXPECT_EQ(got.error().Message(), message);
  }
};

// Task "wt" holds "wt-0" in slot 0 and "wt-1" in slot 1, so naming "wt-1" for slot 0 contradicts
// the slot although both assets exist.
TEST_P(WebSelectionTest, ASlotHoldingAnotherMediaAssetIsRefused) {
  PutTask(WebTask("wt", "image", 2));
  Request request = SlotRequest("wt", 0);
  request.media_asset_id = "wt-1";
  ExpectRefused(selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", request), "not_found",
                kMsgWebSelectionSourceMissing);
  EXPECT_THAT(StoredSelections("w1"), IsEmpty());

  // Naming the asset the slot holds is accepted.
  request.media_asset_id = "wt-0";
  auto answer = selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", request);
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->asset->media_asset_id, "wt-0");
}

// Every case ends in the same kind and message, whether the task, the slot or the media asset is
// what cannot be used.
TEST_P(WebSelectionTest, SourcesOutsideTheProjectOrItsSlotsAreNotFound) {
  tasks::GenerationTaskRecord task = WebTask("wt", "image", 3);
  // The task still carries three assets, so slot 2 is refused for being marked deleted and not for
  // being out of range.
  task.deleted_asset_slots = {2};
  PutTask(task);
  PutTask(DesktopTask("t1", "image", 1));  // no owner: not readable under the account
  // The second project belongs to the same account, so its task and its asset are readable there
  // and the project is what rules them out.
  AddProject("w2", repository::projects::kStorageModeDocumentDB, testing::kAccount);
  AddDocumentAndSection("w2", "d1", "s1");
  PutTask(TaskOf("other", "w2", testing::kAccount, "image", 1));
  AddLibraryAsset("voice", "w1", "audio", testing::kAccount);
  AddLibraryAsset("elsewhere", "w2", "image", testing::kAccount);

  // With an empty task id the slot lookup is skipped and the media asset id alone names the
  // source.
  auto direct = [](std::string asset) {
    Request r = SlotRequest("", 0);
    r.asset_index.reset();
    r.media_asset_id = std::move(asset);
    return r;
  };
  Request no_slot = SlotRequest("wt", 0);
  no_slot.asset_index.reset();
  Request by_source = SlotRequest("", 0);
  // The blanks around the id are trimmed and the task is found. Asset index 0 would name a good
  // slot, so the refusal shows that source index 9 was the one looked up.
  by_source.source_task_id = " wt ";
  by_source.source_asset_index = 9;  // wins over the asset index
  struct Case {
    std::string name;
    Request request;
  };
  const std::vector<Case> cases = {
      {"missing task", SlotRequest("gone", 0)},
      {"task of another owner", SlotRequest("t1", 0)},
      {"task of another project", SlotRequest("other", 0)},
      {"no slot index", no_slot},
      {"slot beyond the assets", SlotRequest("wt", 3)},
      {"deleted slot", SlotRequest("wt", 2)},
      {"source slot beyond the assets", by_source},
      {"missing media asset", direct("gone")},
      {"media asset of another project", direct("elsewhere")},
      {"neither image nor video", direct("voice")},
      {"nothing named", direct("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", c.request),
                  "not_found", kMsgWebSelectionSourceMissing);
  }
  // Neither the target project nor the one that owns the foreign task and asset has gained a
  // selection.
  EXPECT_THAT(StoredSelections("w1"), IsEmpty());
  EXPECT_THAT(StoredSelections("w2"), IsEmpty());
}

TEST_P(WebSelectionTest, SlotsWithoutIndexesAreFoundByPosition) {
  tasks::GenerationTaskRecord task = WebTask("wt", "image", 2);
  // With both stored indexes at 0, the first asset stays slot 0 and the second takes its position,
  // 1. Without that fallback the request for slot 1 would find nothing.
  for (tasks::GenerationAsset& asset : task.assets) asset.slot_index = 0;
  PutTask(task);
  for (int64_t slot : {0, 1}) {
    SCOPED_TRACE(slot);
    Request request = SlotRequest("wt", slot);
    request.append = true;
    auto answer = selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", request);
    PLUVO_ASSERT_OK(answer);
    EXPECT_EQ(answer->asset->media_asset_id, "wt-" + std::to_string(slot));
  }
}

// Sources are good throughout this test, so the outcome depends on the target. In the fixture "s1"
// is a character section and "s2" a storyboard section of document "d1".
TEST_P(WebSelectionTest, TheTargetMustBeACurrentResourceThatTakesTheKind) {
  PutTask(WebTask("img", "image", 1));
  PutTask(WebTask("vid", "video", 1));
  auto target = [](std::string task, std::string type, std::string section) {
    Request r = SlotRequest(std::move(task), 0);
    r.resource_type = std::move(type);
    r.resource_id = std::move(section);
    return r;
  };
  // Type and section still fit; the document id alone makes this target miss.
  Request other_document = target("img", "character", "s1");
  other_document.source_document_id = "d2";
  struct Case {
    std::string name;
    Request request;
  };
  const std::vector<Case> refused = {
      {"video for a character", target("vid", "character", "s1")},
      {"image for a storyboard", target("img", "storyboard", "s2")},
      {"type of another section", target("img", "scene", "s1")},
      {"unknown section", target("img", "character", "s7")},
      {"another document", other_document},
  };
  // The source check has passed by the time these fail, which is why the kind is "invalid_input"
  // and not "not_found".
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectRefused(selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", c.request),
                  "invalid_input", kMsgWebSelectionTargetInvalid);
  }
  EXPECT_THAT(StoredSelections("w1"), IsEmpty());

  // The same two tasks are accepted once kind and resource type agree, so the refusals above came
  // from the pairing.
  for (const Request& fits :
       {target("img", "character", "s1"), target("vid", "storyboard", "s2")}) {
    SCOPED_TRACE(fits.resource_type);
    PLUVO_EXPECT_OK(selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", fits));
  }
  EXPECT_THAT(StoredSelections("w1"), ElementsAre("img-0", "vid-0"));
  // Both collaborators must have been asked under the caller's account, not with a context that
  // has lost it.
  EXPECT_THAT(library_->Accounts(), Contains(testing::kAccount));
  EXPECT_THAT(documents_->Accounts(), Contains(testing::kAccount));

  // A listing that fails is told apart from one that lacks the resource: the same request now
  // gives "not_found" where a missing resource gives "invalid_input".
  documents_->FailListing(Error("project not loaded"));
  ExpectRefused(
      selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", target("img", "character", "s1")),
      "not_found", kMsgProjectOrDocumentMissing);
  // The library is still passed in because the source is checked before the target; without it the
  // answer would be the source's "not_found" and the missing document service would not show.
  SelectedGenerationAssets without_documents(*store_, library_, nullptr, nullptr);
  ExpectRefused(without_documents.UpdateSelectedGenerationAsset(web_ctx_, "w1",
                                                                target("img", "character", "s1")),
                "unavailable", kMsgDocumentResourcesUnavailable);
}

TEST_P(WebSelectionTest, RecordsAreShownWithCatalogRoutesOnly) {
  PutTask(WebTask("wt", "image", 1));
  Request request = SlotRequest("wt", 0);
  // These four fields are filled by the caller and none of them may reach the answer.
  request.url = "https://attacker.example/x.png";
  request.poster_url = "https://attacker.example/p.png";
  request.base64 = "AAAA";
  request.download_path = "/etc/passwd";
  auto answer = selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", request);
  PLUVO_ASSERT_OK(answer);
  // Slot 0 of "wt" holds "wt-0", and both routes are built from that id.
  const std::string route = "/api/v1/asset-catalog/assets/wt-0";
  EXPECT_EQ(answer->asset->url, route + "/content");
  EXPECT_EQ(answer->asset->poster_url, route + "/cover");
  EXPECT_EQ(answer->asset->base64, "");
  EXPECT_EQ(answer->asset->download_path, "");

  // The view bound to the account rewrites records when listing too, so a stored selection and a
  // fresh answer look alike.
  auto listed = selections_->ForContext(web_ctx_).ListSelectedGenerationAssets("w1", {});
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->assets.size(), 1u);
  EXPECT_EQ(listed->assets[0].url, route + "/content");
  EXPECT_EQ(listed->assets[0].poster_url, route + "/cover");
  // The unbound view lists what the store holds, which never took the request's URL.
  auto stored = selections_->ListSelectedGenerationAssets("w1", {});
  PLUVO_ASSERT_OK(stored);
  ASSERT_EQ(stored->assets.size(), 1u);
  // This rules out the caller's URL alone; what the store does hold there is left open.
  EXPECT_NE(stored->assets[0].url, request.url);
}

TEST_P(WebSelectionTest, ADeselectionRemovesEverySelectionShowingTheAssetOnly) {
  PutTask(WebTask("wt", "image", 2));
  for (int64_t slot : {0, 1}) {
    Request request = SlotRequest("wt", slot);
    // Append keeps the first selection beside the second, which the next assertion relies on.
    request.append = true;
    PLUVO_ASSERT_OK(selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", request));
  }
  ASSERT_THAT(StoredSelections("w1"), ElementsAre("wt-0", "wt-1"));
  // The request names slot 1, while removal compares media asset ids; the slot has to be resolved
  // to "wt-1" for the right record to go.
  auto removed =
      selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", Deselect(SlotRequest("wt", 1)));
  PLUVO_ASSERT_OK(removed);
  EXPECT_TRUE(removed->deleted);
  // The answer to a deselection carries the flag and no record.
  EXPECT_FALSE(removed->asset.has_value());
  EXPECT_THAT(StoredSelections("w1"), ElementsAre("wt-0"));
  // Repeating the deselection succeeds and reports false, as there is nothing left to match.
  auto again =
      selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", Deselect(SlotRequest("wt", 1)));
  PLUVO_ASSERT_OK(again);
  EXPECT_FALSE(again->deleted);
}

// Deletion by id passes three gates, taken here in turn: the id must be known, the write rule must
// allow the project, and the selection's target must still exist.
TEST_P(WebSelectionTest, DeletingByIDChecksTheSelectionsTarget) {
  PutTask(WebTask("wt", "image", 1));
  auto answer = selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", SlotRequest("wt", 0));
  PLUVO_ASSERT_OK(answer);
  const std::string id = answer->asset->id;

  // An unknown id deletes nothing before the write rule is asked.
  refused_project_ = "w1";
  EXPECT_THAT(selections_->DeleteSelectedGenerationAssetContext(web_ctx_, "w1", "unknown"),
              testsupport::IsOkAndHolds(false));
  // The id is known this time, so the write rule is asked and its refusal comes back.
  auto denied = selections_->DeleteSelectedGenerationAssetContext(web_ctx_, "w1", id);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(domain::generationrecords::ErrorKindOf(denied.error()), "denied");
  refused_project_.clear();

  // With the resource list empty the target check fails, and the selection has to survive the
  // failed call.
  documents_->Clear();
  auto gone = selections_->DeleteSelectedGenerationAssetContext(web_ctx_, "w1", id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(domain::generationrecords::ErrorKindOf(gone.error()), "invalid_input");
  EXPECT_EQ(gone.error().Message(), kMsgWebSelectionTargetInvalid);
  EXPECT_THAT(StoredSelections("w1"), ElementsAre("wt-0"));

  // Putting back a resource with the same type, document and section is enough for the same id to
  // be deletable again.
  documents_->Add("w1", {.type = "character", .document_id = "d1", .section_id = "s1"});
  EXPECT_THAT(selections_->DeleteSelectedGenerationAssetContext(web_ctx_, "w1", id),
              testsupport::IsOkAndHolds(true));
  EXPECT_THAT(StoredSelections("w1"), IsEmpty());
}

TEST_P(WebSelectionTest, AnotherAccountSeesNoneOfTheProjectsSelections) {
  PutTask(WebTask("wt", "image", 1));
  auto answer = selections_->UpdateSelectedGenerationAsset(web_ctx_, "w1", SlotRequest("wt", 0));
  PLUVO_ASSERT_OK(answer);
  // Same project and same base context; the account is the one thing that differs.
  const Context stranger = domain::WithAccount(ctx_, "acct-2");
  // The store does not know the project under that account: nothing is listed or deleted.
  auto listed = selections_->ForContext(stranger).ListSelectedGenerationAssets("w1", {});
  // An error and an empty list are both accepted, since either way no selection is shown.
  EXPECT_TRUE(!listed.ok() || listed->assets.empty());
  ExpectRefused(selections_->UpdateSelectedGenerationAsset(stranger, "w1", SlotRequest("wt", 0)),
                "not_found", kMsgWebSelectionSourceMissing);
  auto deleted =
      selections_->DeleteSelectedGenerationAssetContext(stranger, "w1", answer->asset->id);
  // The value is read after ok() has held, so an error and a false both pass and a true deletion
  // fails.
  EXPECT_FALSE(deleted.ok() && *deleted);
  // The owner's selection is untouched after the stranger's three calls.
  EXPECT_THAT(StoredSelections("w1"), ElementsAre("wt-0"));
}

// Without this line the TEST_P bodies would have no parameters to run with; EngineName puts the
// engine into each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, WebSelectionTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::selected
