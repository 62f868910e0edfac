// Resolving a project's pack scope over a real project configuration and a real pack
// catalog: inherit and custom selections, missing packs, conflicts and the revision.
#include "services/server/internal/service/projectpackscope/scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/projectpackscope/scope_test_support.h"

namespace pluvo::service::projectpackscope {
namespace {

using IDs = std::vector<std::string>;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Runs against the registered project p1 and a pack catalog that starts empty, so a test sees just
// the packs it adds. Tests go through MustResolve where success is expected and call the service
// directly where an error is the result.
class ResolveTest : public testing::ScopeTest {
 protected:
  // Also checks that the effective ids alone, read without any entry, are the scope's.
  Scope MustResolve(const std::string& project_id) {
    Result<Scope> scope = scopes_->Resolve(ctx_, project_id);
    PLUVO_EXPECT_OK(scope);
    Result<IDs> effective = scopes_->EffectivePackIDs(ctx_, project_id);
    PLUVO_EXPECT_OK(effective);
    // The expectations above let the helper run on, so the values are read only once both calls
    // are known to have succeeded. A helper that returns a value cannot use gtest's fatal
    // assertions, hence the empty Scope on failure.
    if (scope.ok() && effective.ok()) {
      EXPECT_EQ(*effective, scope->effective_pack_ids);
    }
    return scope.ok() ? *scope : Scope{};
  }
};

TEST_P(ResolveTest, TheGlobalScopeInheritsTheEnabledPacksInIdOrder) {
  AddPack("zeta");
  AddPack("alpha");
  AddPack("mid", /*enabled=*/false);
  for (const std::string id : {"", "   "}) {
    SCOPED_TRACE("project id \"" + id + "\"");
    // The configuration store would refuse a blank id, so it is never asked.
    Scope scope = MustResolve(id);
    EXPECT_EQ(scope.mode, "inherit");
    EXPECT_EQ(scope.configured_pack_ids, IDs{});
    EXPECT_EQ(scope.effective_pack_ids, (IDs{"alpha", "zeta"}));
    EXPECT_EQ(scope.missing_pack_ids, IDs{});
    ASSERT_EQ(scope.packs.size(), 3u);
    // The disabled pack still appears in the catalog listing, sorted between alpha and zeta,
    // although it is left out of the effective ids.
    EXPECT_EQ(scope.packs[1].id, "mid");
    EXPECT_EQ(scope.revision.size(), 64u);
  }
}

TEST_P(ResolveTest, ACustomListKeepsItsOrderAndNamesMissingPacks) {
  AddPack("a");
  AddPack("b", /*enabled=*/false);
  AddPack("c");
  // Between saving and resolving, " b " is trimmed to b, the second b, the blank id and the
  // retired "builtin" are dropped, and zz stays. That leaves b, a, zz as configured; b and a are
  // installed and so in effect, b even though it is disabled, while zz is missing.
  Configure("custom", {" b ", "a", "b", "", "builtin", "zz"});
  Scope scope = MustResolve(" p1 ");
  EXPECT_EQ(scope.mode, "custom");
  EXPECT_EQ(scope.configured_pack_ids, (IDs{"b", "a", "zz"}));
  EXPECT_EQ(scope.effective_pack_ids, (IDs{"b", "a"}));
  EXPECT_EQ(scope.missing_pack_ids, (IDs{"zz"}));
  // The id lists keep the project's order, b before a, but the version entries follow the
  // catalog's ascending order, a before b. Nothing follows the "#" because these packs have no
  // release id.
  EXPECT_EQ(scope.revision, crypto::Sha256Hex(R"(["custom",["b","a","zz"],["b","a"],["zz"],)"
                                              R"(["a@1.0.0#","b@1.0.0#"]])"));
  EXPECT_EQ(json::Marshal(scope.configured_pack_ids), R"(["b","a","zz"])");

  // No ids at all: nothing is in effect, not the workspace's enabled packs.
  Configure("custom", {});
  scope = MustResolve("p1");
  EXPECT_EQ(scope.mode, "custom");
  EXPECT_EQ(scope.effective_pack_ids, IDs{});
  EXPECT_EQ(scope.missing_pack_ids, IDs{});
  EXPECT_EQ(scope.packs.size(), 3u);
}

TEST_P(ResolveTest, AStoredModeThatIsNotExactlyCustomInherits) {
  AddPack("a");
  AddPack("b");
  Configure("custom", {"b"});
  const std::string manifest = project_.project_dir + "/project.media.json";
  const std::string text = Slurp(manifest);
  // Must stop the test if it fails: without a match, find below returns npos and replace throws.
  ASSERT_TRUE(strings::Contains(text, "\"custom\""));
  for (const std::string mode : {"Custom", "custom "}) {
    SCOPED_TRACE(mode);
    std::string changed = text;
    // Replaces the quoted word, 6 letters and 2 quotes, in a fresh copy of the original text.
    // Editing the previous round's text would fail, since "custom" in quotes is gone from it after
    // the first mode.
    changed.replace(changed.find("\"custom\""), 8, "\"" + mode + "\"");
    WriteText(manifest, changed);
    Scope scope = MustResolve("p1");
    EXPECT_EQ(scope.mode, "inherit");
    // The manifest still lists b, but stored ids count for nothing once the mode reads as inherit.
    EXPECT_EQ(scope.configured_pack_ids, IDs{});
    EXPECT_EQ(scope.effective_pack_ids, (IDs{"a", "b"}));
  }
}

TEST_P(ResolveTest, TheRevisionFollowsThePacksInEffectButNotTheirConflicts) {
  AddPack("a");
  AddPack("b");
  AddPack("other", /*enabled=*/false);
  const std::string global = MustResolve("").revision;
  Configure("custom", {"a", "b"});
  const std::string custom = MustResolve("p1").revision;
  // Both scopes have a and b in effect at the same versions. They differ because the mode and the
  // configured list are hashed too: "inherit" with no ids against "custom" with a and b.
  EXPECT_NE(global, custom);

  // The same slug in both packs in effect is a conflict the later pack wins, and leaves
  // the revision as it was.
  AddPrompt("a", "intro");
  AddPrompt("b", "intro");
  Scope scope = MustResolve("p1");
  EXPECT_EQ(scope.revision, custom);
  ASSERT_EQ(scope.conflicts.size(), 1u);
  EXPECT_EQ(json::Marshal(scope.conflicts[0]),
            R"({"kind":"prompt","slug":"intro","packIds":["a","b"],"winnerPackId":"b"})");

  // Enabling a pack the project does not name moves only the inheriting scope.
  AddPack("other", /*enabled=*/true);
  // The upsert above switched the existing row on, so the global scope went from a, b to a, b,
  // other.
  EXPECT_NE(MustResolve("").revision, global);
  EXPECT_EQ(MustResolve("p1").revision, custom);

  // A new version of a pack in effect moves every scope that includes it.
  const std::string enabled_global = MustResolve("").revision;
  AddPack("a", /*enabled=*/true, "1.1.0");
  // Compared with a revision taken after "other" was enabled. Against the first global revision
  // this would hold even if the version had no influence.
  EXPECT_NE(MustResolve("").revision, enabled_global);
  EXPECT_NE(MustResolve("p1").revision, custom);
}

TEST_P(ResolveTest, Failures) {
  Service without_catalog(NewProjectConfigStore(*configs_), nullptr);
  Service without_configs(nullptr, NewPackCatalog(packs_));
  promptpacks::PromptPackService broken(pack_repo_, Error("packs closed"), "");
  // The shared pointer gets a deleter that does nothing because broken lives on the stack. It is
  // declared before failing and therefore destroyed after it.
  Service failing(NewProjectConfigStore(*configs_),
                  NewPackCatalog(std::shared_ptr<const promptpacks::PromptPackService>(
                      &broken, [](const promptpacks::PromptPackService*) {})));
  struct Case {
    const Service* service;
    std::string project;
    std::string message;
  };
  // Both entry points must give the same message for each case. The blank project id shows that
  // the catalog is needed even for the global scope.
  for (const Case& c : std::vector<Case>{
           {scopes_.get(), "nope",
            "loading project prompt pack config: project nope is not registered"},
           {&without_catalog, "", "project prompt pack scope resolver is unavailable"},
           {&without_configs, "p1", "project config store is unavailable"},
           {&failing, "p1", "listing prompt packs: packs closed"},
       }) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.service->Resolve(ctx_, c.project).error().Message(), c.message);
    EXPECT_EQ(c.service->EffectivePackIDs(ctx_, c.project).error().Message(), c.message);
  }
  // The global scope needs no project configuration, so a missing configuration store does not
  // matter here.
  PLUVO_EXPECT_OK(without_configs.Resolve(ctx_, " "));
}

TEST_P(ResolveTest, IncludesAndThePackageResolve) {
  AddPack("acme");
  Result<Resolution> none = Resolve(ctx_, nullptr, "p1");
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->present);
  EXPECT_EQ(none->scope.effective_pack_ids, IDs{});

  Result<Resolution> some = Resolve(ctx_, scopes_.get(), "p1");
  PLUVO_ASSERT_OK(some);
  EXPECT_TRUE(some->present);
  // Blanks around the id are trimmed, after which the match is exact: neither another letter case
  // nor a prefix counts.
  EXPECT_TRUE(some->scope.Includes(" acme "));
  EXPECT_FALSE(some->scope.Includes("ACME"));
  EXPECT_FALSE(some->scope.Includes("acm"));

  Result<std::optional<IDs>> no_ids = EffectivePackIDs(ctx_, nullptr, "p1");
  PLUVO_ASSERT_OK(no_ids);
  // An absent value means there is no resolver, which callers must tell apart from a present but
  // empty list, where no pack is in effect.
  EXPECT_FALSE(no_ids->has_value());
  Result<std::optional<IDs>> ids = EffectivePackIDs(ctx_, scopes_.get(), "p1");
  PLUVO_ASSERT_OK(ids);
  EXPECT_EQ(ids->value_or(IDs{}), IDs{"acme"});
}

// TEST_P only describes a test; this line generates the runnable ones, one for each engine value.
INSTANTIATE_TEST_SUITE_P(Engines, ResolveTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::projectpackscope
