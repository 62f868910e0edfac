// The catalog manager over a real project directory in the older layout.
#include "services/server/internal/service/assetcatalog/legacy/catalog_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <type_traits>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_lifecycle.h"
#include "services/server/internal/service/assetcatalog/legacy/legacy_catalog_fixture.h"
#include "services/server/internal/service/projects/project_suspenders.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

namespace fs = std::filesystem;
using testing::FakeProjection;
using testing::LegacyCatalogFixture;

// Every file below a directory with its bytes, to see that nothing was written.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  // Directories are entered as "<dir>", so an empty directory added or removed also makes two
  // trees differ.
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    tree[e.path().string()] =
        e.is_directory() ? "<dir>" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return tree;
}

class CatalogManagerTest : public LegacyCatalogFixture {
 protected:
  void SetUp() override {
    LegacyCatalogFixture::SetUp();
    WriteRecord("a1");
  }

  // The location knows p1 alone and fails for every other id. It captures the fixture, so the
  // manager must not be used after the test ends.
  std::shared_ptr<Manager> NewManager() {
    return std::make_shared<Manager>(
        [this](const Context&, std::string_view id) -> Result<LocatedScope> {
          ++locations_;
          if (id != "p1") return domain::ErrCatalogRecordNotFound;
          return LocatedScope{.root = ProjectDir(), .scope = Scope()};
        },
        std::make_shared<FakeProjection>());
  }

  std::atomic<int> locations_ = 0;
  Context ctx_;
};

// Whichever thread reaches the gate second finds the entry's service already set and gets the same
// pointer, so the result does not depend on which one wins.
TEST_F(CatalogManagerTest, ConcurrentResolvesOpenOnceAndShareTheService) {
  auto manager = NewManager();
  std::shared_ptr<Service> got[2];
  // Each thread writes its own slot, and the joins below order those writes before the main thread
  // reads them.
  std::thread a([&] { got[0] = manager->Resolve(ctx_, "p1").value(); });
  std::thread b([&] { got[1] = manager->Resolve(ctx_, "p1").value(); });
  a.join();
  b.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  auto state = got[0]->State(ctx_);
  PLUVO_ASSERT_OK(state.error());
  EXPECT_EQ(state->revision, 3);
  auto links = got[0]->OwnerLinks(ctx_, "document", "d1");
  PLUVO_ASSERT_OK(links.error());
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].scope, Scope());
  PLUVO_EXPECT_OK(manager->Close());
}

// Follows one project through open, suspended, resumed, suspended again and closed, checking both
// the service a caller still holds and what the manager hands out.
TEST_F(CatalogManagerTest, SuspensionFencesTheProjectUntilResumed) {
  auto manager = NewManager();
  auto before = manager->Resolve(ctx_, "p1");
  PLUVO_ASSERT_OK(before.error());

  auto resume = manager->SuspendProject("p1");
  PLUVO_ASSERT_OK(resume.error());
  // The caller's shared_ptr keeps the old service object alive, but suspension has closed it, so
  // its calls fail instead of reading a directory that may be moving.
  EXPECT_EQ((*before)->State(ctx_).error().Message(), "file already closed");
  EXPECT_EQ(manager->Resolve(ctx_, "p1").error().Message(), "catalog conflict");
  // A second suspension is refused at the suspended_ check; if it went on to wait at the gate,
  // this thread would block itself, since it holds the resume function.
  EXPECT_TRUE(Is(manager->SuspendProject("p1").error(), domain::ErrCatalogConflict));
  EXPECT_TRUE(Is(manager->SuspendProject("p1/x").error(), domain::ErrInvalidCatalogData));

  (*resume)();
  (*resume)();  // a second call changes nothing
  auto after = manager->Resolve(ctx_, "p1");
  PLUVO_ASSERT_OK(after.error());
  // The comparison is sound because before still owns the old service, so the new one cannot have
  // been given the same address.
  EXPECT_NE(*after, *before) << "opened afresh";
  auto again = manager->SuspendProject("p1");
  PLUVO_ASSERT_OK(again.error()) << "the first resume lifted the suspension once";
  (*again)();

  // Has to come after the second resume function has run, because Close waits for the gate that a
  // suspension holds.
  PLUVO_EXPECT_OK(manager->Close());
  EXPECT_EQ(manager->Resolve(ctx_, "p1").error().Message(), "asset catalog closed");
}

// Each case replaces the state file and uses a new manager, so no service or entry carries over
// from the case before.
TEST_F(CatalogManagerTest, CatalogsThatCannotOpen) {
  struct Case {
    const char* name;
    std::string state;
    std::string want;
  };
  // The first two messages carry a reason after the read-only text. The third has a state file for
  // p9 while the location gives the fixture's scope, so opening reports a conflict.
  const Case cases[] = {
      {"active operation", StateJson("p1", R"("activeOperationId":"op1")"),
       "opening catalog: 素材库当前为只读: pending catalog operation requires recovery"},
      {"interrupted rebuild", StateJson("p1", R"("rebuilding":true)"),
       "opening catalog: 素材库当前为只读: pending catalog operation requires recovery"},
      {"another scope", StateJson("p9"), "opening catalog: catalog conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("asset-catalog-state.json", c.state);
    auto manager = NewManager();
    EXPECT_EQ(manager->Resolve(ctx_, "p1").error().Message(), c.want);
    PLUVO_EXPECT_OK(manager->Close());
  }
  // The location fails before Service::Open is reached, so OpenLocked passes the error on without
  // the "opening catalog:" prefix used for the cases above.
  EXPECT_TRUE(Is(NewManager()->Resolve(ctx_, "p2").error(), domain::ErrCatalogRecordNotFound))
      << "the location's own error";
}

TEST_F(CatalogManagerTest, EveryWriteRefusesAndLeavesTheFilesAlone) {
  auto manager = NewManager();
  auto svc = manager->Resolve(ctx_, "p1");
  PLUVO_ASSERT_OK(svc.error());
  Service& s = **svc;
  // Taken after Resolve, so anything that opening itself writes is part of the baseline and only
  // the calls below can cause a difference.
  const auto tree = TreeOf(ProjectDir());
  // Mixes filled-in requests with empty ones and a folder id named "missing". They must all give
  // the same refusal, so being read-only has to win over complaints about the request.
  const Error errors[] = {
      s.Move(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1, .folder_id = "f1"}).error(),
      s.Trash(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1}).error(),
      s.Restore(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1}).error(),
      s.Relink(ctx_, "a1", {.operation_id = "o1", .expected_revision = 1}).error(),
      s.WriteLinks(ctx_, "o1", {}),
      s.TrashBatch(ctx_, "o1", {{.id = "a1", .expected_revision = 1}}),
      s.Execute(ctx_, {}),
      s.MetadataStore().Put(ctx_, {}),
      s.CreateFolder(ctx_, {}).error(),
      s.CreateLibraryFolder(ctx_, {.operation_id = "o1", .name = "New"}).error(),
      s.RenameFolder(ctx_, "missing", {.operation_id = "o1", .name = "x"}).error(),
      s.UpdateLibraryFolder(ctx_, "f1", {.operation_id = "o1", .name = "x"}).error(),
  };
  for (const Error& err : errors) {
    // Compares the whole message, so a refusal with a reason appended, as in the opening errors,
    // would fail here.
    EXPECT_EQ(err.Message(), "素材库当前为只读");
  }
  EXPECT_EQ(TreeOf(ProjectDir()), tree);
  PLUVO_EXPECT_OK(manager->Close());
}

// The project lifecycle takes the suspender as it is.
static_assert(std::is_same_v<ProjectAssetSuspenderFunc, projects::ProjectSuspender>);

// Drives the manager through the two adapters, the suspender and the cleanup function, rather than
// through its own methods.
TEST_F(CatalogManagerTest, LifecycleSuspenderAndShutdownCleanup) {
  auto manager = NewManager();
  PLUVO_ASSERT_OK(manager->Resolve(ctx_, "p1").error());
  ProjectAssetSuspenderFunc suspend = ProjectAssetSuspender(manager);
  auto resume = suspend("p1");
  PLUVO_ASSERT_OK(resume.error());
  EXPECT_TRUE(Is(manager->Resolve(ctx_, "p1").error(), domain::ErrCatalogConflict));
  (*resume)();
  // Opens the catalog again after the resume, so that the cleanup below has an open service to
  // close.
  PLUVO_EXPECT_OK(manager->Resolve(ctx_, "p1").error());

  EXPECT_EQ(kCatalogResource, "asset-catalog");
  PLUVO_EXPECT_OK(CatalogManagerCleanup(manager)(ctx_));
  EXPECT_EQ(manager->Resolve(ctx_, "p1").error().Message(), "asset catalog closed");
  // After closing, the two calls differ: Resolve reports the closed manager, while SuspendProject
  // answers with the same conflict as for a project already suspended.
  EXPECT_TRUE(Is(suspend("p1").error(), domain::ErrCatalogConflict));
}

}  // namespace
}  // namespace pluvo::service::assetcatalog::legacy
