// Linked copies between packs on both engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

using testing::PackServiceTest;

// Checks linked copies between packs: how slugs and metadata are chosen, which requests are
// refused, and how a copy follows its source until it is detached. The suite runs once on SQLite
// and once on Postgres. Tests seed packs and entries, call the service, and then compare its
// result or the rows read back through the repository. Several steps depend on copies made earlier
// in the same test, so reordering them changes the expected slugs.
class PackCopiesTest : public PackServiceTest {
 protected:
  // Shows the id and name of each copy. An error becomes a single element with its message, so one
  // comparison serves both success and refusal.
  std::vector<std::string> Copied(const Result<std::vector<Entry>>& got) {
    if (!got.ok()) return {got.error().Message()};
    std::vector<std::string> out;
    for (const Entry& e : *got) out.push_back(e.id + " " + e.name);
    return out;
  }
  static EntryReference Ref(const std::string& pack, const std::string& kind,
                            const std::string& slug) {
    return EntryReference{.pack_id = pack, .kind = kind, .slug = slug};
  }
};

TEST_P(PackCopiesTest, CopySlugsAndTheOneLinkPerSource) {
  AddPack("a");
  AddPack("b");
  AddPack("mine");
  AddEntry("a", "prompt", "intro");
  AddEntry("b", "prompt", "intro");
  AddEntry("a", "skill", "writer");

  // Both references mean the same entry once trimmed, so the request yields one copy instead of
  // failing on the second.
  EXPECT_EQ(Copied(service_->CopyEntries(
                ctx_, " mine ", {Ref(" a ", "prompt", " intro "), Ref("a", "prompt", "intro")})),
            std::vector<std::string>{"mine/prompt/intro-copy Name intro"});
  // The target already holds a link to this source from the request above, and a second link is
  // refused instead of being given another slug.
  EXPECT_EQ(Copied(service_->CopyEntries(ctx_, "mine", {Ref("a", "prompt", "intro")})),
            std::vector<std::string>{
                "prompt pack entry already exists: source entry is already in target pack"});
  // Slugs are free across every pack, and one request takes them in turn.
  EXPECT_EQ(Copied(service_->CopyEntries(
                ctx_, "mine", {Ref("b", "prompt", "intro"), Ref("a", "skill", "writer")})),
            (std::vector<std::string>{"mine/prompt/intro-copy-2 Name intro",
                                      "mine/skill/writer-copy writer-copy"}));
  // The source has no metadata of its own here, so the three link keys are all that is stored. The
  // JSON library keeps object keys sorted, which makes the exact text comparison stable.
  EXPECT_EQ(Row("mine/prompt/intro-copy").metadata,
            R"({"copied_from":"a/prompt/intro","copied_from_pack":"a","linked":true})");

  // Detached, the copy no longer holds the link, and the source can be copied again.
  Result<Entry> detached = service_->DetachEntry(ctx_, "mine", "mine/prompt/intro-copy");
  PLUVO_ASSERT_OK(detached);
  EXPECT_FALSE(detached->linked);
  // The detached entry still occupies "intro-copy" and the copy from b holds "intro-copy-2", so
  // the next free slug ends in 3.
  EXPECT_EQ(Copied(service_->CopyEntries(ctx_, "mine", {Ref("a", "prompt", "intro")})),
            std::vector<std::string>{"mine/prompt/intro-copy-3 Name intro"});
}

TEST_P(PackCopiesTest, RefusedRequests) {
  AddPack("a");
  AddPack("shop", "imported");
  AddPack("mine");
  AddEntry("a", "prompt", "secret", "pack", R"({"hidden":true})");
  // Stored through the repository without a body. The source row can exist like this, but the
  // stricter check made on the copy refuses it.
  PLUVO_ASSERT_OK(repo_->UpsertEntry(repository::packs::PackEntryModel{
      .id = "a/prompt/draft", .pack_id = "a", .kind = "prompt", .slug = "draft", .name = "D"}));
  // Most cases break one rule, and the message shows which check answered. For the imported target
  // the referenced entry does not exist either, which proves that the target pack is checked
  // before the sources.
  struct Case {
    std::string name, target;
    std::vector<EntryReference> refs;
    std::string want;
  } cases[] = {
      {"none", "mine", {}, "invalid prompt pack: between 1 and 200 entries are required"},
      {"too many", "mine", std::vector<EntryReference>(201, Ref("a", "prompt", "x")),
       "invalid prompt pack: between 1 and 200 entries are required"},
      {"blank slug",
       "mine",
       {Ref("a", "prompt", " ")},
       "invalid prompt pack: source pack id and slug are required"},
      {"kind",
       "mine",
       {Ref("a", "tool", "x")},
       "invalid prompt pack: unsupported pack entry kind \"tool\""},
      {"own pack",
       "mine",
       {Ref(" mine ", "prompt", "x")},
       "invalid prompt pack: source entry already belongs to target pack"},
      {"imported target",
       "shop",
       {Ref("a", "prompt", "x")},
       "prompt pack is read-only: only local authoring packs accept copied entries"},
      {"no source pack", "mine", {Ref("nope", "prompt", "x")}, "prompt pack not found: nope"},
      {"hidden source",
       "mine",
       {Ref("a", "prompt", "secret")},
       "prompt pack entry not found: a/prompt/secret"},
      {"empty body",
       "mine",
       {Ref("a", "prompt", "draft")},
       "invalid prompt pack: entry body is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Copied(service_->CopyEntries(ctx_, c.target, c.refs)),
              std::vector<std::string>{c.want})
        << c.name;
  }
  // No refusal may leave a row behind, including the empty body case, which fails late, after the
  // source was found and the copy was built.
  EXPECT_EQ(RowStates("mine"), std::vector<std::string>{});
}

TEST_P(PackCopiesTest, CopiesTakeTheirCategoryAndFollowTheirSourceUntilDetached) {
  AddPack("a");
  AddPack("mine");
  // The label differs from the id and the order is not zero, so the check below can tell copied
  // values from the fallback of id and default order.
  AddCategory("a", "style", 2, "pack", "风格");
  AddEntry("a", "prompt", "tone", "user", R"({"category":"style"})");
  PLUVO_ASSERT_OK(service_->CopyEntries(ctx_, "mine", {Ref("a", "prompt", "tone")}));
  Result<repository::packs::PackCategoryModel> style = repo_->GetCategory("mine", "style");
  PLUVO_ASSERT_OK(style);
  // Label and order come from the source pack's category, but the source becomes "user" because
  // the new category belongs to the target pack.
  EXPECT_EQ(style->label + " " + std::to_string(style->order) + " " + style->source, "风格 2 user");

  // Changes the source row alone. The copy's row is not written, so the new body seen in the pack
  // contents must come from resolving the link.
  repository::packs::PackEntryModel tone = Row("a/prompt/tone");
  tone.body = "Changed\n";
  PLUVO_ASSERT_OK(repo_->UpsertEntry(tone));
  Result<PackContents> contents = service_->GetPackContents(ctx_, "mine");
  PLUVO_ASSERT_OK(contents);
  ASSERT_EQ(contents->entries.size(), 1u);
  EXPECT_EQ(contents->entries[0].body, "Changed\n");

  Result<Entry> detached = service_->DetachEntry(ctx_, "mine", " mine/prompt/tone-copy ");
  PLUVO_ASSERT_OK(detached);
  EXPECT_EQ(detached->body, "Changed\n");
  // The link keys are gone while the category, which is ordinary metadata, remains.
  EXPECT_EQ(Row("mine/prompt/tone-copy").metadata, R"({"category":"style"})");
  // A second change to the source after detaching: the copy must keep the body it had at that
  // moment.
  tone.body = "Later\n";
  PLUVO_ASSERT_OK(repo_->UpsertEntry(tone));
  EXPECT_EQ(Row("mine/prompt/tone-copy").body, "Changed\n");
  // Not linked any more: answered as it is.
  Result<Entry> again = service_->DetachEntry(ctx_, "mine", "mine/prompt/tone-copy");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->body, "Changed\n");
  // Accepted now because the detached copy is a plain user entry.
  PLUVO_ASSERT_OK(service_->RemoveEntry(ctx_, "mine", "mine/prompt/tone-copy"));
  EXPECT_EQ(RowStates("mine"), std::vector<std::string>{});
}

TEST_P(PackCopiesTest, RemoveAndDetachRefusals) {
  AddPack("mine");
  AddPack("shop", "imported");
  AddEntry("mine", "prompt", "packed", "pack");
  // The last argument marks the entry as overriding a pack entry. Its source is "user", yet it
  // must be refused, so the source alone does not decide.
  AddEntry("mine", "prompt", "edited", "user", "{}", "mine/prompt/edited");
  AddEntry("shop", "prompt", "theirs");
  // The calls run while the array is being initialised, in the listed order, before the loop
  // compares anything. This works because they are all refusals and leave the seeded rows alone
  // for the next call.
  struct Case {
    std::string name;
    Error got;
    std::string want;
  } cases[] = {
      {"pack entry", service_->RemoveEntry(ctx_, "mine", "mine/prompt/packed"),
       "prompt pack is read-only: mine/prompt/packed"},
      {"override", service_->RemoveEntry(ctx_, "mine", "mine/prompt/edited"),
       "prompt pack is read-only: mine/prompt/edited"},
      {"other pack", service_->RemoveEntry(ctx_, "mine", "shop/prompt/theirs"),
       "prompt pack entry not found: shop/prompt/theirs"},
      {"imported", service_->RemoveEntry(ctx_, "shop", "shop/prompt/theirs"),
       "prompt pack is read-only: only copied local packs can be modified: shop"},
      {"detach imported", service_->DetachEntry(ctx_, "shop", "shop/prompt/theirs").error(),
       "prompt pack is read-only: only local authoring packs can detach entries"},
      {"detach missing", service_->DetachEntry(ctx_, "mine", "shop/prompt/theirs").error(),
       "prompt pack entry not found: shop/prompt/theirs"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.Message(), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Engines, PackCopiesTest,
                         ::testing::Values(testing::TestEngine::kSQLite,
                                           testing::TestEngine::kPostgres),
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::service::promptpacks
