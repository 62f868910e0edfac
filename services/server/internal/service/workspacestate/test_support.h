// A laid-out workspace in a temporary directory with a real SQLite workspace database and
// its repository bag, and a memory logger installed as the process logger, for the tests
// of the workspace state service.
//
//   class RecoveryTest : public workspacestate::testing::WorkspaceStateTest {};
//   WriteManifest("alpha", Manifest("", "夜市"));
//   auto state = Build();
//   PLUVO_EXPECT_OK(state->InitErr());
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/log.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/resources/repository_bags.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/workspacepaths/layout.h"
#include "services/server/internal/service/workspacestate/filesystem_recovery.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::service::workspacestate::testing {

// The text of a project manifest.
inline std::string Manifest(const std::string& project_id, const std::string& name,
                            const std::string& created_at = "2024-03-01T08:00:00Z",
                            int schema_version = 2, const std::string& description = "") {
  return "{\"schemaVersion\": " + std::to_string(schema_version) + ", \"projectId\": \"" +
         project_id + "\", \"name\": \"" + name + "\", \"description\": \"" + description +
         "\", \"createdAt\": \"" + created_at + "\"}";
}

// Who lists the projects directory for the recovery: the recovery itself, a listing begun
// ahead as a start begins it, or one begun for another workspace, whose projects directory
// (with a project of its own) the recovery must not take for this one's.
enum class Listing { kByTheRecovery, kAhead, kAheadOfAnotherWorkspace };

class WorkspaceStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    workspace_ = dir_.path() + "/workspace";
    Error err = workspacepaths::EnsureWorkspaceLayout(workspace_);
    PLUVO_ASSERT_OK(err);
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/app.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    err = repository::EnsureWorkspaceSchema(ctx_, *db_);
    PLUVO_ASSERT_OK(err);
    repos_ = repository::resources::NewWorkspaceRepositories(db_);
    logs_ = std::make_shared<log::MemoryHandler>();
    previous_logger_ = log::Default();
    log::SetDefault(log::Logger(logs_));
  }

  void TearDown() override {
    log::SetDefault(previous_logger_);
    if (state_) {
      PLUVO_EXPECT_OK(state_->Close());
    }
    state_.reset();
    repos_ = {};
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // Builds the service over the fixture's repositories and waits for its recovery to be
  // done; the fixture closes it.
  Service& Build(Error init_error = Error(), Listing listing = Listing::kByTheRecovery) {
    std::shared_ptr<ProjectsDirListing> listed;
    if (listing == Listing::kAhead) {
      listed = std::make_shared<ProjectsDirListing>(workspace_);
    } else if (listing == Listing::kAheadOfAnotherWorkspace) {
      const std::string another = dir_.path() + "/another";
      WriteText(another + "/projects/stranger/project.media.json", Manifest("stranger", "Other"));
      listed = std::make_shared<ProjectsDirListing>(another);
    }
    state_ = NewService(ctx_, workspace_, std::move(init_error), repos_, RecoveryStart::kAtOnce,
                        std::move(listed));
    state_->AwaitRecovery();
    return *state_;
  }

  std::string ProjectsDir() const { return workspace_ + "/projects"; }

  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Every registry row, in id order.
  std::vector<repository::projects::WorkspaceProjectModel> Rows() {
    auto rows = repos_.workspace->ListProjectsByStatus(ctx_, "all");
    PLUVO_EXPECT_OK(rows);
    if (!rows.ok()) return {};
    std::vector<repository::projects::WorkspaceProjectModel> out = *rows;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }

  void Exec(const std::string& sql) {
    Error err = db_->Exec(ctx_, sql).error();
    PLUVO_ASSERT_OK(err) << sql << ": " << err.Message();
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::string workspace_;
  std::shared_ptr<sqldb::DB> db_;
  repository::resources::WorkspaceRepositories repos_;
  std::shared_ptr<log::MemoryHandler> logs_;
  log::Logger previous_logger_;
  std::shared_ptr<Service> state_;
};

}  // namespace pluvo::service::workspacestate::testing
