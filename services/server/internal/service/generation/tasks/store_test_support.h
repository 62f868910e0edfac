// A task store on a real SQLite file and on the PostgreSQL test server, with a database
// project "p1" holding document "d1" and section "s1", and helpers that write completed
// media tasks of that section through the store and read tasks and selections back.
//
//   class SlotTest : public testing::StoreDatabaseTest {};
//   PLUVO_ASSERT_OK(store_->Upsert(Completed("t1", "image", 4)));   // slots 0 to 3
//   EXPECT_THAT(SelectedAssets(), ElementsAre("t1-0"));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/memory_doubles.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_record.h"

namespace pluvo::service::generation::tasks::testing {

class StoreDatabaseTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_);
    store_ = std::make_unique<Service>(repo_);
    AddProject("p1");
    AddDocumentAndSection("p1", "d1", "s1");
    media_ = std::make_shared<MemoryMedia>();
    store_->SetCatalogServices(NoCatalogResolver(), media_);
    store_->SetDatabaseProjectResolver(
        [](const Context&, std::string_view id) { return id == "p1"; });
  }

  static GenerationTaskRecord NewTask(const std::string& id, const std::string& status) {
    GenerationTaskRecord task;
    task.id = id;
    task.kind = "image";
    task.route_id = "route";
    task.family_id = "family";
    task.version_id = "v1";
    task.provider = "provider";
    task.model = "model";
    task.prompt = "a cat";
    task.status = status;
    return task;
  }

  // A task of p1's character in d1/s1 whose assets "<id>-0" ... are linked into p1.
  GenerationTaskRecord Completed(const std::string& id, const std::string& kind, int assets,
                                 const std::string& status = "completed") {
    GenerationTaskRecord task = NewTask(id, status);
    task.kind = kind;
    task.project_id = "p1";
    task.document_id = "d1";
    task.section_id = "s1";
    task.resource_type = "character";
    for (int i = 0; i < assets; ++i) {
      const std::string asset = id + "-" + std::to_string(i);
      AddAsset(asset, "", "", "ready", kind);
      Link("p1", asset);
      media_->AddAsset({.id = asset});
      task.assets.push_back(GenerationAsset{.asset_id = asset, .kind = kind, .slot_index = i});
    }
    return task;
  }

  GenerationTaskRecord Read(const std::string& id) {
    auto row = repo_->GetGenerationTask(ctx_, id);
    PLUVO_EXPECT_OK(row);
    if (!row.ok()) return {};
    auto task = GenerationTaskRecordFromModel(*row, store_->workspace_dir());
    PLUVO_EXPECT_OK(task);
    return task.ok() ? *task : GenerationTaskRecord{};
  }

  std::vector<std::string> SelectedAssets(const std::string& project = "p1") {
    std::vector<std::string> ids;
    for (const auto& row : SelectedRows(project)) ids.push_back(row.asset_id);
    return ids;
  }
  std::vector<repository::generationstore::ProjectSelectedAssetModel> SelectedRows(
      const std::string& project = "p1") {
    auto rows = repo_->ListProjectSelectedAssets(ctx_, project);
    PLUVO_EXPECT_OK(rows);
    return rows.ok() ? *rows
                     : std::vector<repository::generationstore::ProjectSelectedAssetModel>{};
  }

  // The slots whose asset is marked selected, in slot order.
  std::vector<int64_t> SelectedSlots(const std::string& id) {
    std::vector<int64_t> slots;
    for (const GenerationAsset& asset : Read(id).assets) {
      if (asset.selected) slots.push_back(asset.slot_index);
    }
    return slots;
  }

  std::shared_ptr<repository::generationstore::GenerationTaskRepository> repo_;
  std::unique_ptr<Service> store_;
  std::shared_ptr<MemoryMedia> media_;
};

}  // namespace pluvo::service::generation::tasks::testing
