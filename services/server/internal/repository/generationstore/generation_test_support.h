// A workspace database for one generation repository test, on a real SQLite file and on
// the PostgreSQL test server (skipped without one), with helpers that seed the projects,
// library assets, links, conversations and sections the repository checks against.
//
//   class TaskTest : public generationstore::testing::GenerationDatabaseTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, TaskTest, projects::testing::kEngines,
//                            projects::testing::EngineName);
//   AddProject("p1", kStorageModeDocumentDB); AddAsset("a1", "p1"); Link("p1", "a1");
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::generationstore::testing {

// Whole seconds from a fixed instant, so both engines store them exactly.
inline Time At(int seconds) { return Time::FromUnix(1714550400 + seconds); }

// A task row with every required column filled.
inline GenerationTaskModel Task(const std::string& id, const std::string& project = "",
                                const std::string& status = "queued") {
  GenerationTaskModel task;
  task.id = id;
  // An empty argument leaves project_id null, so the task has no project rather than one with an
  // empty id.
  if (!project.empty()) task.project_id = project;
  task.kind = "image";
  task.route_id = "route";
  task.family_id = "family";
  task.version_id = "v1";
  task.provider = "provider";
  task.model = "model";
  task.prompt = "a cat";
  task.params_json = "{}";
  task.status = status;
  task.message = "";
  // Both stamps start at the same second, so a test can tell which of them a later write moved.
  task.created_at = At(0);
  task.updated_at = At(0);
  return task;
}

// The seeding helpers insert with plain SQL and so skip the repository's own checks, while Put and
// Stored go through the repository. tasks_ is bound to no account; a test that needs one derives
// it with ForAccount.
class GenerationDatabaseTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tasks_ = std::make_unique<GenerationTaskRepository>(db_);
  }
  void TearDown() override {
    // The repository works on db_, so it goes before the base class takes the database down.
    tasks_.reset();
    RegistryDatabaseTest::TearDown();
  }

  template <typename... A>
  void Exec(std::string_view sql, A&&... args) {
    // The assertion returns from this helper only. After a failed statement the test is marked
    // failed but runs on.
    Error err = db_->Exec(ctx_, sql, std::forward<A>(args)...).error();
    PLUVO_ASSERT_OK(err) << sql;
  }

  void AddProject(const std::string& id, std::string_view mode = projects::kStorageModeDocumentDB,
                  const std::string& owner = "") {
    // The id also serves as relative_dir, so projects with different ids get different
    // directories.
    Exec(
        "INSERT INTO projects (id, name, relative_dir, storage_mode, owner_account_id, "
        "created_at, updated_at) VALUES (?, 'P', ?, ?, ?, ?, ?)",
        id, id, mode, owner, At(0), At(0));
  }
  void AddAsset(const std::string& id, const std::string& project = "",
                const std::string& owner = "", const std::string& status = "ready",
                const std::string& kind = "image") {
    // An empty project is bound as NULL, which makes the asset one without a project instead of
    // one pointing at the id "".
    std::optional<std::string> project_id;
    if (!project.empty()) project_id = project;
    Exec(
        "INSERT INTO library_assets (id, project_id, kind, filename, mime_type, size_bytes, "
        "storage_status, owner_account_id, created_at, updated_at) VALUES (?, ?, ?, ?, "
        "'image/png', 1, ?, ?, ?, ?)",
        id, project_id, kind, id + ".png", status, owner, At(0), At(0));
  }
  void Link(const std::string& project, const std::string& asset) {
    Exec("INSERT INTO library_project_assets (project_id, asset_id, created_at) VALUES (?, ?, ?)",
         project, asset, At(0));
  }
  void AddConversation(const std::string& id, const std::string& project,
                       const std::string& owner = "", int created = 0) {
    // created is an offset in seconds for both stamps. Adding the same id again with another
    // offset gives a conversation that the write guard can tell from the first.
    Exec(
        "INSERT INTO generation_conversations (id, scope_kind, project_id, context, kind, "
        "title, owner_account_id, created_at, updated_at) VALUES (?, 'project', ?, 'studio', "
        "'image', 'T', ?, ?, ?)",
        id, project, owner, At(created), At(created));
  }
  void AddDocumentAndSection(const std::string& project, const std::string& document,
                             const std::string& section) {
    // The document goes in first because the section row refers to it by id.
    Exec(
        "INSERT INTO documents (project_id, id, relative_path, content_hash, "
        "observation_status, observed_at) VALUES (?, ?, ?, 'h', 'present', ?)",
        project, document, document + ".md", At(0));
    Exec(
        "INSERT INTO document_sections (project_id, section_id, document_id, status, "
        "heading_level, created_at, updated_at) VALUES (?, ?, ?, 'active', 2, ?, ?)",
        project, section, document, At(0), At(0));
  }

  // Writes the task through the repository, failing the test on an error.
  void Put(GenerationTaskModel task, const GenerationTaskRepository* repo = nullptr) {
    // The upsert works on this function's own copy, so whatever it changes through the pointer
    // does not reach the caller's task. A null repo means the unscoped tasks_; pass a scoped one
    // to write as an account.
    PLUVO_ASSERT_OK((repo ? *repo : *tasks_).UpsertGenerationTask(ctx_, &task));
  }
  // Reads through the unscoped repository, so a row written for one account is found as well. On
  // an error the test is marked failed and gets an empty model, which keeps the caller from
  // reading a value that is not there.
  GenerationTaskModel Stored(const std::string& id) {
    auto task = tasks_->GetGenerationTask(ctx_, id);
    PLUVO_EXPECT_OK(task);
    return task.ok() ? *task : GenerationTaskModel{};
  }

  // Stays null when SetUp ends early on a skip or a failure.
  std::unique_ptr<GenerationTaskRepository> tasks_;
};

// Keeps order and duplicates, so a test can check the sequence of a listing.
inline std::vector<std::string> IDs(const std::vector<GenerationTaskModel>& tasks) {
  std::vector<std::string> ids;
  for (const GenerationTaskModel& t : tasks) ids.push_back(t.id);
  return ids;
}

}  // namespace pluvo::repository::generationstore::testing
