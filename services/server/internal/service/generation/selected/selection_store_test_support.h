// The selected-asset operations over a real task store (SQLite, and PostgreSQL when the test
// server runs) with fake media and document resources. Project "p1" is the desktop project;
// "w1" belongs to account "acct-1". Both hold document "d1" with section "s1", listed as a
// character, and "w1" also lists section "s2" of "d1" as a storyboard.
//
//   class MyTest : public testing::SelectionStoreTest {};
//   PutTask(DesktopTask("t1", "image", 2));
//   auto answer = selections_->UpdateSelectedGenerationAsset(ctx_, "p1", SlotRequest("t1", 1));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/selected/selected_generation_assets.h"
#include "services/server/internal/service/generation/selected/selection_test_doubles.h"
#include "services/server/internal/service/generation/tasks/store_test_support.h"

namespace pluvo::service::generation::selected::testing {

inline constexpr char kAccount[] = "acct-1";

class SelectionStoreTest : public tasks::testing::StoreDatabaseTest {
 protected:
  using Request = domain::generationrecords::UpdateSelectedGenerationAssetRequest;

  void SetUp() override {
    StoreDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("w1", repository::projects::kStorageModeDocumentDB, kAccount);
    AddDocumentAndSection("w1", "d1", "s1");
    Exec(
        "INSERT INTO document_sections (project_id, section_id, document_id, status, "
        "heading_level, created_at, updated_at) VALUES ('w1', 's2', 'd1', 'active', 2, ?, ?)",
        repository::generationstore::testing::At(0), repository::generationstore::testing::At(0));
    store_->SetDatabaseProjectResolver(
        [](const Context&, std::string_view id) { return id == "p1" || id == "w1" || id == "w2"; });
    library_ = std::make_shared<FakeSelectionMedia>();
    documents_ = std::make_shared<FakeDocumentResources>();
    for (const char* project : {"p1", "w1"}) {
      documents_->Add(project, {.type = "character", .document_id = "d1", .section_id = "s1"});
    }
    documents_->Add("w1", {.type = "storyboard", .document_id = "d1", .section_id = "s2"});
    selections_ = std::make_unique<SelectedGenerationAssets>(
        *store_, library_, documents_, [this](const Context&, std::string_view project) -> Error {
          if (!refused_project_.empty() && project == refused_project_) {
            return Error("旧项目为只读，仅支持查看、预览和导出");
          }
          return Error();
        });
    web_ctx_ = domain::WithAccount(ctx_, kAccount);
  }

  // A library asset of the project, known to the store and to the fake media.
  void AddLibraryAsset(const std::string& id, const std::string& project, const std::string& kind,
                       const std::string& owner = "") {
    AddAsset(id, "", owner, "ready", kind);
    Link(project, id);
    media_->AddAsset({.id = id});
    library_->Add({.id = id,
                   .kind = kind,
                   .filename = id + ".bin",
                   .mime_type = kind + "/x",
                   .url = "/api/v1/media-assets/" + id + "/content",
                   .project_id = project});
  }

  // A completed task of the character d1/s1 that selects nothing by itself, with assets
  // "<id>-0" ... in slots 0, 1, ...
  tasks::GenerationTaskRecord TaskOf(const std::string& id, const std::string& project,
                                     const std::string& owner, const std::string& kind,
                                     int assets) {
    tasks::GenerationTaskRecord task = NewTask(id, "completed");
    task.kind = kind;
    task.owner_account_id = owner;
    task.project_id = project;
    task.document_id = "d1";
    task.section_id = "s1";
    task.resource_type = "character";
    task.skip_default_selection = true;
    for (int i = 0; i < assets; ++i) {
      const std::string asset = id + "-" + std::to_string(i);
      AddLibraryAsset(asset, project, kind, owner);
      task.assets.push_back({.asset_id = asset, .kind = kind, .slot_index = i});
    }
    return task;
  }
  tasks::GenerationTaskRecord DesktopTask(const std::string& id, const std::string& kind,
                                          int assets) {
    return TaskOf(id, "p1", "", kind, assets);
  }
  tasks::GenerationTaskRecord WebTask(const std::string& id, const std::string& kind, int assets) {
    return TaskOf(id, "w1", kAccount, kind, assets);
  }
  void PutTask(const tasks::GenerationTaskRecord& task) {
    if (task.owner_account_id.empty()) {
      PLUVO_ASSERT_OK(store_->Upsert(task));
    } else {
      PLUVO_ASSERT_OK(store_->ForAccount(task.owner_account_id).Upsert(task));
    }
  }

  // A selection of a task slot for the character d1/s1.
  static Request SlotRequest(const std::string& task, int64_t slot) {
    return Request{.resource_type = "character",
                   .resource_id = "s1",
                   .task_id = task,
                   .asset_index = slot,
                   .source_document_id = "d1"};
  }
  static Request Deselect(Request request) {
    request.selected = false;
    return request;
  }

  // The ids of the project's stored selections, as the desktop sees them.
  std::vector<std::string> StoredSelections(const std::string& project) {
    auto listed = selections_->ListSelectedGenerationAssets(project, {});
    PLUVO_EXPECT_OK(listed);
    std::vector<std::string> ids;
    if (!listed.ok()) return ids;
    for (const auto& r : listed->assets) ids.push_back(r.media_asset_id);
    return ids;
  }

  std::shared_ptr<FakeSelectionMedia> library_;
  std::shared_ptr<FakeDocumentResources> documents_;
  std::unique_ptr<SelectedGenerationAssets> selections_;
  std::string refused_project_;
  Context web_ctx_;
};

}  // namespace pluvo::service::generation::selected::testing
