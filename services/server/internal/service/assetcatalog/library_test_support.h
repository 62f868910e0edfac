// A workspace with a library for the library's tests: media.workspace.json of scope
// "workspace:ws-1", the projects "active-db" (active database project), "legacy" (older
// file project) and "gone" (trashed), and a Library over them on SQLite or PostgreSQL.
//
//   class MyTest : public assetcatalog::testing::LibraryTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, repository::projects::testing::kEngines,
//                            repository::projects::testing::EngineName);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "packages/base/confined_root.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace pluvo::service::assetcatalog::testing {

inline const domain::CatalogScope kLibraryScope{"workspace", "ws-1"};

// size bytes that differ from position to position, so that a byte out of place shows.
inline std::string VaryingBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// The bytes this process has handed to write(2) and its kin so far (the "wchar" line of
// /proc/self/io; socket sends do not count), or -1 where the kernel does not tell.
inline int64_t ProcessWrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

class LibraryTest : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir_.path() + "/workspace";
    auto made = ConfinedRoot::Open(dir_.path());
    PLUVO_ASSERT_OK(made);
    PLUVO_ASSERT_OK(made->MkdirAll("workspace/library", 0755));
    auto ws = ConfinedRoot::Open(root_);
    PLUVO_ASSERT_OK(ws);
    PLUVO_ASSERT_OK(ws->WriteFile("media.workspace.json",
                                  R"({"schemaVersion":2,"workspaceId":"ws-1","name":"W",)"
                                  R"("createdAt":"2024-05-01T08:00:00Z"})"));
    AddProject("active-db", repository::projects::kStorageModeDocumentDB);
    AddProject("other-db", repository::projects::kStorageModeDocumentDB);
    AddProject("legacy", repository::projects::kStorageModeLegacyFiles);
    AddProject("gone", repository::projects::kStorageModeDocumentDB);
    ExecAll({"UPDATE projects SET status = 'trashed' WHERE id = 'gone'"});
    library_ = std::make_unique<Library>(Options());
  }

  LibraryOptions Options() {
    auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    ProjectLookup lookup = [registry](const Context& ctx, std::string_view id) {
      return registry->GetProject(ctx, id);
    };
    return LibraryOptions{.root = root_,
                          .db = db_,
                          .locate = WorkspaceScopeLocation(root_, root_ + "/library", lookup),
                          .project = lookup};
  }

  void AddProject(const std::string& id, std::string_view storage_mode) {
    repository::projects::WorkspaceProjectModel row;
    row.id = id;
    row.name = id;
    row.relative_dir = id;
    row.project_dir = root_ + "/projects/" + id;
    row.storage_mode = std::string(storage_mode);
    PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));
  }

  std::string root_;
  std::unique_ptr<Library> library_;
};

}  // namespace pluvo::service::assetcatalog::testing
