// Pack lifecycle on both engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/service/promptpacks/pack_service_test_support.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

using testing::PackServiceTest;

// Drives the pack service through creating, forking, updating, promoting, resetting and
// uninstalling packs, and checks its answers along with the rows it leaves behind. The tests seed
// packs, entries and categories straight through the repository, call the service, then read back
// through that same repository, so a change that never reached the database shows up. Failures are
// mostly compared by their full message text, so rewording a service error breaks tests here. The
// fixture builds a new database for every test, which lets different tests reuse ids such as
// "shop" and "mine".
class PackLifecycleTest : public PackServiceTest {
 protected:
  // A failed listing also counts as 0, so the number is only useful next to another count taken in
  // the same test.
  size_t PackCount() {
    Result<std::vector<repository::packs::PackModel>> packs = repo_->ListPacks();
    return packs.ok() ? packs->size() : 0;
  }
};

TEST_P(PackLifecycleTest, CreatePack) {
  // The last case needs this row: its id is well formed, so only the duplicate check can refuse
  // it.
  AddPack("taken");
  struct Case {
    Pack input;
    std::string want;  // the failure, or the stored version
  } cases[] = {
      {{.id = " fresh ", .name = " Fresh "}, "1.0.0"},
      {{.id = "v2-pack", .name = "V", .version = " 2.1 "}, "2.1"},
      {{.id = "builtin", .name = "B"}, "invalid prompt pack: retired pack id is reserved"},
      {{.id = "ab", .name = "A"},
       "invalid prompt pack: local pack id, name, or version is invalid"},
      {{.id = std::string(65, 'a'), .name = "A"},
       "invalid prompt pack: local pack id, name, or version is invalid"},
      {{.id = "noname", .name = "  "},
       "invalid prompt pack: local pack id, name, or version is invalid"},
      {{.id = "longname", .name = std::string(161, 'n')},
       "invalid prompt pack: local pack id, name, or version is invalid"},
      {{.id = "taken", .name = "T"}, "prompt pack already exists: taken"},
  };
  for (const Case& c : cases) {
    Result<Pack> got = service_->CreatePack(ctx_, c.input);
    // One string stands for either outcome: if a case that should fail succeeds, the mismatch
    // prints the stored version where the message was expected. The id tells which row of the
    // table failed.
    EXPECT_EQ(got.ok() ? got->version : got.error().Message(), c.want) << c.input.id;
    if (got.ok()) {
      EXPECT_EQ(got->source, "local");
      EXPECT_TRUE(got->enabled);
    }
  }
}

// Two imported packs are seeded: "src", which is forked, and "lib", which owns the text behind one
// of src's entries. The copy has to hold that text itself and name only its own id, so that
// nothing in it depends on src or lib any longer.
TEST_P(PackLifecycleTest, AForkIsADetachedLocalCopy) {
  AddPack("lib", "imported", true, "r7");
  AddEntry("lib", "prompt", "tone", "pack", R"({"category":"style"})");
  // AddEntry has no release parameter, so the row is read back, given its release and stored
  // again. The fork should later report it as "lib r7".
  repository::packs::PackEntryModel lib_tone = Row("lib/prompt/tone");
  lib_tone.release_id = "r7";
  PLUVO_ASSERT_OK(repo_->UpsertEntry(lib_tone));
  // Written directly because AddPack fixes the author to "me" and sets no description, while the
  // checks below need to tell an inherited author from a dropped description.
  PLUVO_ASSERT_OK(repo_->UpsertPack(repository::packs::PackModel{.id = "src",
                                                                 .name = "Source",
                                                                 .version = "1.0.0",
                                                                 .author = "ann",
                                                                 .description = "theirs",
                                                                 .source = "imported",
                                                                 .enabled = true}));
  AddCategory("src", "style", 2, "pack", "风格");
  // The row's own body is "Body of src/tone", left by the AddEntry default. Finding "Body of
  // lib/tone" in the fork therefore proves that the link was followed.
  AddEntry("src", "prompt", "tone", "user", LinkTo("lib/prompt/tone", "lib"));
  // Holds the source pack's id once inside an entry id and once alone; both forms must be
  // rewritten to the fork's id.
  AddEntry("src", "prompt", "note", "pack", R"({"see":"src/prompt/tone","other":"src"})");
  // A hidden entry is not carried over, which is why "gone" has no row in the list expected below.
  AddEntry("src", "prompt", "gone", "pack", R"({"hidden":true})");
  using workflow::graphtest::Edge, workflow::graphtest::Flow, workflow::graphtest::Graph,
      workflow::graphtest::Node;
  AddEntry("src", "flow", "make", "pack", "{}", "",
           Flow(Graph({Node("t", "text"), Node("img", "image", R"("config":{"prompt":"draw"})")},
                      {Edge("e", "t", "text", "img", "prompt")}),
                R"("promptRefs":[{"packId":"src","slug":"tone"}])"));

  Result<Pack> fork = service_->ForkPack(ctx_, " src ", {.name = " Mine "});
  PLUVO_ASSERT_OK(fork);
  // The prefix "local." takes 6 characters and the 32 after it are lowercase hex digits.
  ASSERT_EQ(fork->id.size(), 6u + 32u);
  EXPECT_EQ(fork->id.substr(0, 6), "local.");
  EXPECT_EQ(fork->id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(fork->source, "local");
  EXPECT_EQ(fork->author, "ann");
  EXPECT_EQ(fork->description, "");
  EXPECT_EQ(fork->version, "1.0.0");
  const std::string id = fork->id;
  // The trailing space in each state is an empty overridden_from. Entries that were "pack" in the
  // source are "user" in the fork.
  EXPECT_EQ(RowStates(id),
            (std::vector<std::string>{id + "/flow/make user ", id + "/prompt/note user ",
                                      id + "/prompt/tone user "}));
  const repository::packs::PackEntryModel tone = Row(id + "/prompt/tone");
  EXPECT_EQ(tone.body, "Body of lib/tone\n");
  EXPECT_EQ(tone.metadata, R"({"category":"style"})");
  EXPECT_EQ(tone.source_package_id + " " + tone.source_release_id, "lib r7");
  // The keys come back in alphabetical order, "other" before "see", although they were stored the
  // other way round: the metadata was parsed and written again.
  EXPECT_EQ(Row(id + "/prompt/note").metadata,
            R"({"other":")" + id + R"(","see":")" + id + R"(/prompt/tone"})");
  const std::string flow = Row(id + "/flow/make").body;
  // The flow body is expected in compact form. The check only works while no string inside the
  // flow contains a space or a tab.
  EXPECT_EQ(flow.find_first_of(" \t"), std::string::npos) << flow;
  EXPECT_EQ(nlohmann::json::parse(flow)["promptRefs"][0]["packId"], id);
  Result<repository::packs::PackCategoryModel> style = repo_->GetCategory(id, "style");
  PLUVO_ASSERT_OK(style);
  EXPECT_EQ(style->label + " " + std::to_string(style->order) + " " + style->source, "风格 2 user");

  // A flow body that is not JSON fails the whole fork.
  AddEntry("src", "flow", "broken", "pack", "{}", "", "{not json");
  // Counted before the failing call, to show that a fork which stops at a broken flow leaves no
  // pack row behind.
  const size_t packs = PackCount();
  EXPECT_FALSE(service_->ForkPack(ctx_, "src", {.name = "Again"}).ok());
  EXPECT_EQ(PackCount(), packs);
  EXPECT_EQ(service_->ForkPack(ctx_, "nope", {.name = "X"}).error().Message(),
            "prompt pack not found: nope");
  EXPECT_EQ(service_->ForkPack(ctx_, "src", {.name = " "}).error().Message(),
            "invalid prompt pack: local pack name or version is invalid");
}

// An imported pack refuses new metadata but can be switched off and uninstalled. A local pack
// accepts the same metadata call.
TEST_P(PackLifecycleTest, ImportedPacksOnlyToggleAndGo) {
  AddPack("shop", "imported");
  Result<Pack> renamed = service_->UpdatePackMetadata(ctx_, "shop", {.name = "New"});
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(Is(renamed.error(), ErrPackReadOnly()));
  EXPECT_EQ(renamed.error().Message(),
            "prompt pack is read-only: only copied local packs can be modified: shop");
  Result<Pack> off = service_->SetEnabled(ctx_, "shop", false);
  PLUVO_ASSERT_OK(off);
  EXPECT_FALSE(off->enabled);

  // Starts disabled, so the check after the update can show that changing the name and description
  // does not switch the pack back on.
  AddPack("mine", "local", /*enabled=*/false);
  Result<Pack> mine =
      service_->UpdatePackMetadata(ctx_, " mine ", {.name = " Mine ", .description = "d"});
  PLUVO_ASSERT_OK(mine);
  EXPECT_EQ(mine->name + "|" + mine->description, "Mine|d");
  EXPECT_FALSE(mine->enabled);
  EXPECT_EQ(service_->UpdatePackMetadata(ctx_, "nope", {.name = "N"}).error().Message(),
            "prompt pack not found: nope");

  // Gives Uninstall an entry row to remove. RowStates reports a failed listing as one string, so
  // the empty list below really means no rows.
  AddEntry("shop", "prompt", "a");
  PLUVO_ASSERT_OK(service_->Uninstall(ctx_, "shop"));
  EXPECT_EQ(RowStates("shop"), std::vector<std::string>{});
  EXPECT_EQ(service_->Uninstall(ctx_, "shop").Message(), "prompt pack not found: shop");
}

// The release id decides: "draft" has none and is refused, while "rel" has "r1" and becomes a
// local pack under the same id, still disabled and still carrying its release.
TEST_P(PackLifecycleTest, PromoteRecoversAFormalRelease) {
  AddPack("draft", "imported");
  EXPECT_EQ(service_->PromoteImportedPackToLocal(ctx_, "draft").error().Message(),
            "prompt pack is read-only: only formal releases can recover an authoring draft");
  AddPack("rel", "imported", /*enabled=*/false, "r1");
  AddEntry("rel", "prompt", "a", "pack", R"({"hidden":false,"k":1})");
  AddEntry("rel", "prompt", "b", "pack", R"({"hidden":true})");
  AddCategory("rel", "style", 1, "pack");
  Result<Pack> got = service_->PromoteImportedPackToLocal(ctx_, "rel");
  PLUVO_ASSERT_OK(got);
  // The space at the end is followed by an empty origin.
  EXPECT_EQ(got->source + " " + got->release_id + " " + got->origin, "local r1 ");
  EXPECT_FALSE(got->enabled);
  // Entry "b" was hidden and is gone, while "a" now belongs to the user. Its "hidden":false is
  // dropped from the metadata too, leaving only "k".
  EXPECT_EQ(RowStates("rel"), std::vector<std::string>{"rel/prompt/a user "});
  EXPECT_EQ(Row("rel/prompt/a").metadata, R"({"k":1})");
  EXPECT_EQ(repo_->GetCategory("rel", "style")->source, "user");
  // A local pack stays as it is.
  Result<Pack> again = service_->PromoteImportedPackToLocal(ctx_, "rel");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(RowStates("rel"), std::vector<std::string>{"rel/prompt/a user "});
}

// The three entries cover the cases reset tells apart: "own" is a user entry that overrides
// nothing and stays, "edited" has an overridden_from and returns to "pack" with that field
// cleared, and "plain" was the pack's already. Categories have no such distinction here, and the
// user one becomes "pack" as well.
TEST_P(PackLifecycleTest, ResetKeepsTheUsersOwnEntries) {
  AddPack("mine");
  AddEntry("mine", "prompt", "own", "user");
  AddEntry("mine", "prompt", "edited", "user", "{}", "mine/prompt/edited");
  AddEntry("mine", "prompt", "plain", "pack");
  AddCategory("mine", "style", 1, "user");
  AddCategory("mine", "extra", 0, "pack");
  Result<Pack> got = service_->ResetPack(ctx_, "mine");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(RowStates("mine"),
            (std::vector<std::string>{"mine/prompt/edited pack ", "mine/prompt/own user ",
                                      "mine/prompt/plain pack "}));
  EXPECT_EQ(repo_->GetCategory("mine", "style")->source, "pack");
  EXPECT_EQ(repo_->GetCategory("mine", "extra")->source, "pack");
  AddPack("shop", "imported");
  EXPECT_TRUE(Is(service_->ResetPack(ctx_, "shop").error(), ErrPackReadOnly()));
}

// Every TEST_P above runs once per engine, under names such as
// Engines/PackLifecycleTest.CreatePack/SQLite.
INSTANTIATE_TEST_SUITE_P(Engines, PackLifecycleTest,
                         ::testing::Values(testing::TestEngine::kSQLite,
                                           testing::TestEngine::kPostgres),
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::service::promptpacks
