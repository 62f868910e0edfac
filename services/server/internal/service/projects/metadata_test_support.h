// The fixture of the metadata, configuration, brief and reopening tests: a lifecycle
// service over a laid-out workspace and a real registry (SQLite, or the PostgreSQL test
// server when one is configured), wrapped as the core those operations share.
//
//   class ConfigTest : public projects::testing::CoreTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, ConfigTest, repository::projects::testing::kEngines,
//                            repository::projects::testing::EngineName);
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/projects/lifecycle_service_core.h"
#include "services/server/internal/service/projects/lifecycle_test_support.h"

namespace pluvo::service::projects::testing {

class CoreTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core_ = LifecycleServiceCore::Wrap(*service_);
  }

  // A row written straight into the registry, for states the services never produce.
  WorkspaceProjectModel PutRow(const std::string& id, const std::string& name,
                               const std::string& updated_at = "2024-05-01T08:09:10Z",
                               const std::string& status = "active",
                               const std::string& storage_mode = "document-db-v1") {
    WorkspaceProjectModel row;
    row.id = id;
    row.name = name;
    row.status = status;
    row.storage_mode = storage_mode;
    row.project_dir = ProjectsDir() + "/" + id;
    row.relative_dir = "projects/" + id;
    row.created_at = domain::TimeFromString("2024-05-01T08:09:10Z");
    row.updated_at = domain::TimeFromString(updated_at);
    Error err = repo_->UpsertProject(ctx_, row);
    PLUVO_EXPECT_OK(err);
    return Row(id);
  }

  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::shared_ptr<const ProjectServiceCore> core_;
};

}  // namespace pluvo::service::projects::testing
