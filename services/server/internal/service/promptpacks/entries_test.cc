// Single-entry writes of local packs, on both engines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

using testing::PackServiceTest;

// Adds nothing to the shared fixture; it gives these tests a suite of their own. Each test sets up
// packs and rows, calls the service, and compares both the returned entry or message and the
// stored row.
class PackEntriesTest : public PackServiceTest {};

// Name and title are the same, and kind, slug and pack id stay empty, since SaveEntry takes the
// first two from its arguments and the pack from the stored entry.
Entry Content(const std::string& name, const std::string& body) {
  return Entry{.name = name, .title = name, .body = body};
}

TEST_P(PackEntriesTest, SaveWritesTheEntryListingShows) {
  AddPack("a-local");
  AddPack("b-shop", "imported");
  AddEntry("a-local", "skill", "writer", "pack");
  AddEntry("b-shop", "skill", "writer", "pack");
  // The greater pack id wins among pack entries, and it is not local.
  Result<Entry> refused = service_->SaveEntry(ctx_, "skill", "writer", Content("W", "new"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "prompt pack is read-only: only copied local packs can be modified: b-shop");

  AddEntry("a-local", "prompt", "intro", "pack");
  // The padded slug must find the same entry as "intro".
  Result<Entry> saved = service_->SaveEntry(ctx_, "prompt", " intro ", Content("I", "Saved"));
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->body, "Saved\n");
  // The override names the entry's own id. "writer" is still a pack row, so the refused save did
  // not fall back to the local pack.
  EXPECT_EQ(RowStates("a-local"),
            (std::vector<std::string>{"a-local/prompt/intro user a-local/prompt/intro",
                                      "a-local/skill/writer pack "}));
  // A second save meets a row that is already an override, and it must keep the mark instead of
  // turning into a plain user entry.
  PLUVO_ASSERT_OK(service_->SaveEntry(ctx_, "prompt", "intro", Content("I", "Again")));
  EXPECT_EQ(Row("a-local/prompt/intro").overridden_from, "a-local/prompt/intro");

  // "intro" exists in a local pack, so its two cases can fail only on content, where blank text
  // counts as missing.
  struct Case {
    std::string kind, slug;
    Entry entry;
    std::string want;
  } cases[] = {
      {"prompt", "intro", Content("I", " "), "invalid prompt pack: entry body is required"},
      {"prompt", "intro", Content(" ", "b"), "invalid prompt pack: entry name is required"},
      {"prompt", "nope", Content("N", "b"), "prompt pack entry not found: prompt/nope"},
      {"tool", "x", Content("N", "b"), "invalid prompt pack: unsupported pack entry kind \"tool\""},
  };
  for (const Case& c : cases) {
    Result<Entry> got = service_->SaveEntry(ctx_, c.kind, c.slug, c.entry);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_P(PackEntriesTest, SavePackEntryKeepsIdentityAndLinkKeys) {
  AddPack("mine");
  AddEntry("mine", "prompt", "intro", "user", R"({"category":"style","hidden":true})");
  AddEntry("mine", "skill", "writer", "pack");
  // Links to "intro" in the same pack, which is enough for SavePackEntry to refuse an edit of the
  // copy.
  AddEntry("mine", "prompt", "copy", "user", LinkTo("mine/prompt/intro", "mine"));

  // Mixes keys that may change with the link keys "linked" and "copied_from", which must be
  // ignored, and passes a description that prompts do not take.
  Result<Entry> prompt = service_->SavePackEntry(
      ctx_, " mine ", "mine/prompt/intro", " New ", "ignored", "",
      {{"hidden", false}, {"linked", true}, {"copied_from", "x"}, {"tone", "warm"}});
  PLUVO_ASSERT_OK(prompt);
  // The trimmed name fills both name and title, the stored description survives, and the empty
  // body is accepted and stays empty.
  EXPECT_EQ(prompt->name + "|" + prompt->title + "|" + prompt->description + "|" + prompt->body,
            "New|New|About intro|");
  // "category" was not sent and stays, "hidden" is overwritten, "tone" is added, and neither link
  // key arrives.
  EXPECT_EQ(Row("mine/prompt/intro").metadata,
            R"({"category":"style","hidden":false,"tone":"warm"})");
  EXPECT_EQ(Row("mine/prompt/intro").overridden_from, "");

  Result<Entry> skill =
      service_->SavePackEntry(ctx_, "mine", "mine/skill/writer", " T ", " D ", "B", {});
  PLUVO_ASSERT_OK(skill);
  // A skill keeps its name and takes the given name as its title, the reverse of what a reader of
  // the prompt case might expect.
  EXPECT_EQ(skill->name + "|" + skill->title + "|" + skill->description, "Name writer|T|D");
  EXPECT_EQ(skill->overridden_from, "mine/skill/writer");

  // None of these ids reaches an editable entry: one is linked, one lies outside the pack, and the
  // last two lack an entry id or a pack id.
  struct Case {
    std::string pack, id, want;
  } cases[] = {
      {"mine", "mine/prompt/copy",
       "prompt pack is read-only: linked entries must be detached or edited at their source"},
      {"mine", "other/prompt/x", "prompt pack entry not found: other/prompt/x"},
      {"mine", " ", "invalid prompt pack: pack id and entry id are required"},
      {"", "mine/prompt/intro", "prompt pack not found: "},
  };
  for (const Case& c : cases) {
    Result<Entry> got = service_->SavePackEntry(ctx_, c.pack, c.id, "N", "", "b", {});
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_P(PackEntriesTest, CreateResetDeleteAndHideByState) {
  // The release r3 must show up again in the created entry and in the provenance of the reset one.
  AddPack("mine", "local", true, "r3");
  AddPack("shop", "imported");
  AddEntry("mine", "prompt", "packed", "pack");
  AddEntry("mine", "prompt", "edited", "user", "{}", "mine/prompt/edited");
  AddEntry("shop", "prompt", "theirs", "pack");
  AddEntry("mine", "prompt", "secret", "pack", R"({"hidden":true})");

  Entry fresh = Content("Own", "Own body");
  // The padding checks that the pack id is trimmed before the lookup.
  fresh.pack_id = " mine ";
  Result<Entry> own = service_->CreateEntry(ctx_, "prompt", fresh);
  ASSERT_FALSE(own.ok());  // no slug
  fresh.slug = "own";
  own = service_->CreateEntry(ctx_, "prompt", fresh);
  PLUVO_ASSERT_OK(own);
  // The caller set neither id nor release: the id is built from pack, kind and slug, and the
  // release is that of the pack.
  EXPECT_EQ(own->id + " " + own->release_id, "mine/prompt/own r3");
  // A slug only a hidden row holds is free: the write lands on that row.
  fresh.slug = "secret";
  PLUVO_ASSERT_OK(service_->CreateEntry(ctx_, "prompt", fresh));
  // The new entry brings no metadata, so the hidden flag is gone and the slug is visible again,
  // now as a plain user entry.
  EXPECT_EQ(Row("mine/prompt/secret").metadata, "{}");

  // Wrapping each call in a function lets create, reset, delete and hide share one loop, although
  // some return a Result and others an Error.
  struct Refusal {
    std::string name;
    std::function<Error()> run;
    std::string want;
  } refusals[] = {
      {"create visible",
       [&] {
         // The lambdas share "fresh" by reference and run in order, so each one that uses it has
         // to set its own slug first.
         fresh.slug = "theirs";
         return service_->CreateEntry(ctx_, "prompt", fresh).error();
       },
       "prompt pack entry already exists: prompt/theirs"},
      {"create without pack",
       [&] {
         // A separate entry, because "fresh" already carries a pack id.
         Entry e = Content("X", "x");
         e.slug = "loose";
         return service_->CreateEntry(ctx_, "prompt", e).error();
       },
       "invalid prompt pack: local pack id is required"},
      {"create dotted slug",
       [&] {
         fresh.slug = "a.b.c";
         return service_->CreateEntry(ctx_, "prompt", fresh).error();
       },
       "invalid prompt pack: prompt slug is invalid"},
      {"reset plain", [&] { return service_->ResetEntry(ctx_, "prompt", "own").error(); },
       "prompt pack is read-only: prompt/own"},
      {"delete pack entry", [&] { return service_->DeleteEntry(ctx_, "prompt", "packed"); },
       "prompt pack is read-only: prompt/packed"},
      {"delete override", [&] { return service_->DeleteEntry(ctx_, "prompt", "edited"); },
       "prompt pack is read-only: prompt/edited"},
      {"hide imported", [&] { return service_->HideEntry(ctx_, "prompt", "theirs"); },
       "prompt pack is read-only: only copied local packs can be modified: shop"},
  };
  // The entries named here are used again below, so these calls must really leave them in place.
  for (const Refusal& r : refusals) EXPECT_EQ(r.run().Message(), r.want) << r.name;

  // A reset keeps the text and gives the entry back to the pack with its provenance.
  Result<Entry> reset = service_->ResetEntry(ctx_, "prompt", "edited");
  PLUVO_ASSERT_OK(reset);
  const repository::packs::PackEntryModel edited = Row("mine/prompt/edited");
  // Back in the pack's hands: source pack, no override, release r3, and the provenance pair "mine"
  // and "r3".
  EXPECT_EQ(edited.source + "|" + edited.overridden_from + "|" + edited.release_id + "|" +
                edited.source_package_id + "|" + edited.source_release_id + "|" + edited.body,
            "pack||r3|mine|r3|Body of mine/edited\n");
  // A plain entry is refused by id as well, but this message names the full id where ResetEntry
  // gives kind and slug.
  Result<Entry> by_id = service_->ResetPackEntry(ctx_, "mine", "mine/prompt/own");
  EXPECT_EQ(by_id.error().Message(), "prompt pack is read-only: mine/prompt/own");

  PLUVO_ASSERT_OK(service_->HideEntry(ctx_, "prompt", "packed"));
  // Hiding a pack entry keeps its row as an override of itself.
  EXPECT_EQ(Row("mine/prompt/packed").overridden_from, "mine/prompt/packed");
  EXPECT_EQ(service_->HideEntry(ctx_, "prompt", "packed").Message(),
            "prompt pack entry not found: prompt/packed");
  // A reset by id does not bring the hidden entry back; it is reported as not found.
  EXPECT_EQ(service_->ResetPackEntry(ctx_, "mine", "mine/prompt/packed").error().Message(),
            "prompt pack entry not found: mine/prompt/packed");
  PLUVO_ASSERT_OK(service_->HideEntry(ctx_, "prompt", "own"));
  // Allowed because the create above turned the former pack row into a plain user entry.
  PLUVO_ASSERT_OK(service_->DeleteEntry(ctx_, "prompt", "secret"));
  // Hiding "own" and deleting "secret" removed both rows, while the hidden "packed" is still
  // stored.
  EXPECT_EQ(RowStates("mine"),
            (std::vector<std::string>{"mine/prompt/edited pack ",
                                      "mine/prompt/packed user mine/prompt/packed"}));
}

// Runs every test above once on each engine, with the engine's name in the test name, so a failure
// shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, PackEntriesTest,
                         ::testing::Values(testing::TestEngine::kSQLite,
                                           testing::TestEngine::kPostgres),
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::service::promptpacks
