// A lifecycle service over a laid-out workspace in a temporary directory and a registry
// on a real SQLite file or on the PostgreSQL test server (skipped without one), with the
// helpers the lifecycle tests share: reading rows back, looking at the disk, and making
// registry statements fail on demand with triggers.
//
//   class TrashTest : public projects::testing::LifecycleTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, TrashTest, repository::projects::testing::kEngines,
//                            repository::projects::testing::EngineName);
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/workspacepaths/layout.h"

namespace pluvo::service::projects::testing {

using repository::projects::WorkspaceProjectModel;
using repository::projects::testing::TestEngine;

class LifecycleTest : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::umask(022);
    workspace_ = dir_.path() + "/workspace";
    Error err = workspacepaths::EnsureWorkspaceLayout(workspace_);
    PLUVO_ASSERT_OK(err);
    service_ = std::make_unique<LifecycleService>(workspace_, *repo_);
  }

  Project Create(const std::string& id, const std::string& name = "夜市") {
    CreateWorkspaceProjectRequest request;
    request.name = name;
    request.description = "短剧";
    Result<Project> project = service_->CreateProject(ctx_, id, request);
    PLUVO_EXPECT_OK(project);
    return project.ok() ? *project : Project{};
  }

  ProjectChange MustChange(const Result<ProjectChange>& change) {
    PLUVO_EXPECT_OK(change);
    if (!change.ok()) return {};
    EXPECT_TRUE(change->changed);
    return *change;
  }

  // The stored row, or a row with an empty id when there is none.
  WorkspaceProjectModel Row(const std::string& id) {
    Result<WorkspaceProjectModel> row = repo_->GetProject(ctx_, id);
    return row.ok() ? *row : WorkspaceProjectModel{};
  }

  std::string ProjectsDir() const { return workspace_ + "/projects"; }
  std::string TrashDir() const { return workspace_ + "/.quorvel-pluvo/trash/projects"; }

  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Entries of a directory by name, sorted; empty when it is missing.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Stores one saved snapshot per id for the project, as the document store keeps them.
  void StoreDocuments(const std::string& project_id, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      ExecAll(
          {"INSERT INTO documents (project_id, id, relative_path, content_hash, "
           "observation_status, observed_at) VALUES ('" +
               project_id + "', '" + id + "', '" + id + ".md', 'h', 'present', " +
               "CURRENT_TIMESTAMP)",
           "INSERT INTO document_contents (project_id, document_id, version, snapshot_json, "
           "created_at, updated_at) VALUES ('" +
               project_id + "', '" + id +
               "', 1, '{\"format\":\"quorvel-document\",\"schemaVersion\":3,"
               "\"document\":{\"id\":\"" +
               id + "\",\"version\":1}}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"});
    }
  }

  // Makes every <event> (INSERT, UPDATE or DELETE) on the table fail, or, with ignore,
  // silently change no row, until DropFault.
  void InjectFault(const std::string& table, const std::string& event, bool ignore = false) {
    const std::string name = "pluvo_test_fault_" + strings::ToLowerASCII(table + "_" + event);
    if (GetParam() == TestEngine::kSQLite) {
      ExecAll({"CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " BEGIN SELECT " +
               (ignore ? std::string("RAISE(IGNORE)") : "RAISE(ABORT, 'injected failure')") +
               "; END"});
    } else {
      ExecAll({"CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
                   (ignore ? std::string("RETURN NULL;") : "RAISE EXCEPTION 'injected failure';") +
                   " END $$",
               "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                   " FOR EACH ROW EXECUTE FUNCTION " + name + "()"});
    }
    faults_.push_back({name, table});
  }

  void DropFaults() {
    for (const auto& [name, table] : faults_) {
      if (GetParam() == TestEngine::kSQLite) {
        ExecAll({"DROP TRIGGER " + name});
      } else {
        ExecAll({"DROP TRIGGER " + name + " ON " + table, "DROP FUNCTION " + name + "()"});
      }
    }
    faults_.clear();
  }

  std::string workspace_;
  std::unique_ptr<LifecycleService> service_;
  std::vector<std::pair<std::string, std::string>> faults_;
};

}  // namespace pluvo::service::projects::testing
