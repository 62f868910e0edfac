// The flow adapters' pack scope carries the resolver's scope, its 64-digit revision
// included, over a real pack catalog.
#include "services/server/internal/app/generationwiring/workflow/project_pack_scope_port.h"

#include <gtest/gtest.h>

#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

namespace packs = service::promptpacks;
namespace scope = service::projectpackscope;

class ProjectPackScopePortTest : public packs::testing::PackServiceTest {};

TEST_P(ProjectPackScopePortTest, CarriesTheResolvedScope) {
  AddPack("beta");
  AddPack("alpha");
  AddPack("off", "local", /*enabled=*/false);
  // The fixture keeps ownership of the service, so this shared_ptr gets a deleter that does
  // nothing; the default one would delete the service a second time.
  std::shared_ptr<const packs::PromptPackService> catalog(service_.get(),
                                                          [](const packs::PromptPackService*) {});
  // The null project config store is enough for the empty project id; the p1 call further down
  // fails for want of it.
  auto resolver = std::make_shared<scope::Service>(nullptr, scope::NewPackCatalog(catalog));
  ProjectPackScopePort port(resolver);
  Result<PromptPackScope> got = port.Resolve(ctx_, "");
  PLUVO_ASSERT_OK(got);
  Result<scope::Scope> want = resolver->Resolve(ctx_, "");
  PLUVO_ASSERT_OK(want);
  EXPECT_EQ(got->mode, "inherit");
  // Added as beta, then alpha, but expected in sorted order; the disabled pack is left out.
  EXPECT_EQ(got->effective_pack_ids, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(got->revision, want->revision);
  EXPECT_EQ(got->revision.size(), 64u);

  // The first text is the resolver's own, passed through the port; the second comes from the port
  // itself.
  EXPECT_EQ(port.Resolve(ctx_, "p1").error().Message(), "project config store is unavailable");
  EXPECT_EQ(ProjectPackScopePort(nullptr).Resolve(ctx_, "").error().Message(),
            "project pack scope unavailable");
}

// One engine will do, as the port only copies fields.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectPackScopePortTest,
                         ::testing::Values(packs::testing::TestEngine::kSQLite),
                         packs::testing::EngineName);

}  // namespace
}  // namespace pluvo::app::generationwiring::workflow
