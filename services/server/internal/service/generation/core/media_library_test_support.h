// A generation service over a real media library in a workspace of the test's database,
// with the fake studio plug-in installed and started, so synchronous results are saved
// into the library and their tasks complete. Project "p1" exists.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "packages/base/confined_root.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core::testing {

class MediaLibraryServiceTest : public GenerationServiceTest {
 protected:
  void SetUp() override {
    GenerationServiceTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skip or fatal failure there must
    // be checked before dir_ and db_ are used. runtime_ then stays null, which TearDown relies on.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string root = dir_.path() + "/workspace";
    Result<ConfinedRoot> top = ConfinedRoot::Open(dir_.path());
    PLUVO_ASSERT_OK(top);
    // One call makes both levels. The workspace directory has to exist before it is opened as a
    // root of its own below.
    PLUVO_ASSERT_OK(top->MkdirAll("workspace/library", 0755));
    Result<ConfinedRoot> workspace = ConfinedRoot::Open(root);
    PLUVO_ASSERT_OK(workspace);
    PLUVO_ASSERT_OK(workspace->WriteFile("media.workspace.json",
                                         R"({"schemaVersion":2,"workspaceId":"ws-1","name":"W",)"
                                         R"("createdAt":"2024-05-01T08:00:00Z"})"));
    AddProject("p1");
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    // The lambda owns a share of the repository, so each copy of the lookup handed to the library
    // below keeps it alive after SetUp returns.
    assetcatalog::ProjectLookup lookup = [projects](const Context& ctx, std::string_view id) {
      return projects->GetProject(ctx, id);
    };
    media::MediaAssets media = media::MediaAssets::NewMediaAssetsFromRepository(
        std::make_shared<repository::media::MediaAssetRepository>(db_), root + "/library", root,
        projects, Error());
    // The library is set before media goes into Dependencies, so the service is built over a
    // facade that already has it.
    media.SetLibrary(std::make_shared<assetcatalog::Library>(assetcatalog::LibraryOptions{
        .root = root,
        .db = db_,
        .locate = assetcatalog::WorkspaceScopeLocation(root, root + "/library", lookup),
        .project = lookup}));
    service_ = std::make_unique<GenerationService>(NewGenerationService(Dependencies(media)));
    // The guard is set on the service object itself, so it has to follow the assignment that puts
    // a new service in place.
    service_->SetProjectWriteGuard(guard_.Guard());

    Result<generationengine::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    // Stored before the start call, so that a failed start still leaves TearDown a runtime to
    // close.
    runtime_ = std::shared_ptr<generationplugins::Runtime>(std::move(runtime).value());
    service_->SetGenerationPlugins(runtime_, Error());
    PLUVO_ASSERT_OK(service_->StartGenerationPlugins(ctx_));
  }
  void TearDown() override {
    // A null runtime_ means SetUp ended early and service_ may not be usable. Otherwise the
    // plug-ins are closed first, while the base fixture's context and database still stand.
    if (runtime_) {
      PLUVO_EXPECT_OK(service_->CloseGenerationPlugins(ctx_));
    }
    GenerationServiceTest::TearDown();
  }

  generationplugins::testing::FakeStudioPackage package_;
  std::shared_ptr<generationplugins::Runtime> runtime_;
};

}  // namespace pluvo::service::generation::core::testing
