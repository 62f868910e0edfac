/*
 * Runs project lookups and adapter updates against a Runtime opened in a temporary workspace,
 * starting from one stored project row. The fixture creates that row, the tests go through the
 * records functions, and StoredSpec reads the row back to show what was really written. The cases
 * cover building a project from its row, replacing its adapter while the rest of the spec stays,
 * and updates that are refused without touching the row.
 */
#include "packages/runtime/records/projects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/make_dirs.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::records {
namespace {

const Context kCtx = Context::Background();

// Lists zeta before alpha and web before api, so the sorted names expected below cannot come from
// document order. The space in the example body matters too: it shows that the body text is kept
// as written.
constexpr const char* kSpec =
    R"({"environment":"mise","adapter":{"actions":{"zeta":{"executable":"z"},)"
    R"("alpha":{"executable":"a","timeout":"1m30s"}},"services":{"web":{"command":)"
    R"({"executable":"serve"},"endpoint":{"port":8188},"readiness":{"path":"/ready",)"
    R"("period":"500ms"},"examples":{"hi":{"method":"POST","path":"/x","body":{"a": [1]}}}},)"
    R"("api":{"command":{"executable":"api"}}}},"catalogId":"cat","sourceKind":"external",)"
    R"("externalSource":"/src/demo"})";

class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt")});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    PLUVO_ASSERT_OK(
        rt_->state().CreateProject(kCtx, {.id = "demo",
                                          .repository = "https://example.invalid/demo.git",
                                          .ecosystem = "python",
                                          .state = "ready",
                                          .relative_dir = "projects/demo",
                                          .data_relative_dir = "data/demo",
                                          .spec_json = kSpec,
                                          .installed_at = Time::FromUnixMilli(1767000000123)}));
  }
  // Goes to the state store directly, so it still works while a pending journal makes
  // GetProjectAdapter refuse.
  std::string StoredSpec() { return rt_->state().GetProject(kCtx, "demo").value().spec_json; }

  // Must stay declared before rt_: members are destroyed in reverse order, so the runtime goes
  // while its directory still exists.
  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
};

TEST_F(ProjectsTest, ProjectIsBuiltFromItsRowWithSortedNames) {
  auto p = GetProject(*rt_, kCtx, "demo");
  PLUVO_ASSERT_OK(p);
  EXPECT_EQ(p->actions, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(p->services, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(p->source_kind, "external");
  EXPECT_EQ(p->source_dir, "/src/demo");
  EXPECT_EQ(p->root_dir, rt_->workspace().root() + "/projects/demo");
  EXPECT_EQ(p->runs_dir, p->root_dir + "/runs");
  EXPECT_EQ(p->data_dir, rt_->workspace().root() + "/data/demo");
  EXPECT_EQ(p->catalog_id, "cat");

  auto listed = ListProjects(*rt_, kCtx);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);

  // A well-formed but unknown id gives ErrNotFound; a malformed one is rejected with the id quoted
  // in the message.
  EXPECT_TRUE(Is(GetProject(*rt_, kCtx, "nope").error(), handle::ErrNotFound()));
  EXPECT_EQ(GetProject(*rt_, kCtx, "../x").error().Message(), R"(invalid project id "../x")");
}

TEST_F(ProjectsTest, AdapterRoundTripsAndIsReplacedAlone) {
  auto adapter = GetProjectAdapter(*rt_, kCtx, "demo");
  PLUVO_ASSERT_OK(adapter);
  EXPECT_EQ(adapter->actions.at("alpha").timeout.Value(), std::chrono::seconds(90));
  EXPECT_EQ(adapter->services.at("web").examples.at("hi").body.text(), R"({"a": [1]})");

  // The update replaces the adapter as a whole, so the test starts from a copy of the stored one.
  // An entry missing from the copy, like zeta here, is gone from the spec afterwards.
  Adapter next = *adapter;
  next.actions.erase("zeta");
  next.services.at("web").depends_on = {"api"};
  auto stored = UpdateProjectAdapter(*rt_, kCtx, "demo", next);
  PLUVO_ASSERT_OK(stored);
  const std::string spec = StoredSpec();
  EXPECT_NE(spec.find(R"("catalogId":"cat")"), std::string::npos) << spec;
  EXPECT_NE(spec.find(R"("timeout":"1m30s")"), std::string::npos) << spec;
  EXPECT_NE(spec.find(R"("dependsOn":["api"])"), std::string::npos) << spec;
  EXPECT_EQ(spec.find("zeta"), std::string::npos) << spec;
  EXPECT_EQ(GetProject(*rt_, kCtx, "demo")->actions, std::vector<std::string>{"alpha"});
}

TEST_F(ProjectsTest, RefusedUpdatesStoreNothing) {
  const std::string before = StoredSpec();
  Adapter cyclic;
  // A service that depends on itself is the smallest cycle.
  cyclic.services["a"].command.executable = "x";
  cyclic.services["a"].depends_on = {"a"};
  EXPECT_EQ(UpdateProjectAdapter(*rt_, kCtx, "demo", cyclic).error().Message(),
            R"(service dependency cycle contains "a")");

  // A file at the operation path marks recovery as pending. From here on the update and the plain
  // read are both refused, even for an empty adapter.
  const std::string journal = rt_->operations().OperationPath("demo");
  PLUVO_ASSERT_OK(MkdirAll(journal.substr(0, journal.rfind('/')), 0700));
  PLUVO_ASSERT_OK(fsops::WriteFile(journal, "{}", 0600));
  const std::string pending =
      R"(project "demo" has pending recovery; reopen the Runtime workspace)";
  EXPECT_EQ(UpdateProjectAdapter(*rt_, kCtx, "demo", Adapter{}).error().Message(), pending);
  EXPECT_EQ(GetProjectAdapter(*rt_, kCtx, "demo").error().Message(), pending);
  EXPECT_EQ(StoredSpec(), before);
}

}  // namespace
}  // namespace pluvo::runtime::records
