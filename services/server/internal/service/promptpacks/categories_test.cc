// Pack categories on both engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

using testing::PackServiceTest;

// Checks how the pack service creates, updates, deletes and lists categories, with the suite run
// once on SQLite and once on Postgres. Packs, categories and entries are seeded through the
// fixture or the repository, the service is called, and its answer is compared with an exact
// message or string. Where a change is expected or must not happen, the tests read the rows back,
// since the returned value alone would not show what was stored. Steps inside a test build on
// earlier ones, so their order matters.
class PackCategoriesTest : public PackServiceTest {
 protected:
  // Builds labels whose size in bytes differs from their count of characters. The character used
  // below takes three bytes in UTF-8, so 53 of them make 159 bytes and pass the limit of 160,
  // while 54 make 162 and are refused.
  static std::string Repeat(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  }
  // A failed result becomes a one-element list holding its message, so an unexpected error shows
  // up in the comparison instead of being dereferenced.
  std::vector<std::string> Listed(const Result<std::vector<Category>>& got) {
    if (!got.ok()) return {got.error().Message()};
    std::vector<std::string> out;
    for (const Category& c : *got) out.push_back(c.pack_id + "/" + c.id + " " + c.source);
    return out;
  }
};

TEST_P(PackCategoriesTest, CreateChecksBytesAndTheArchiveRule) {
  AddPack("mine");
  AddPack("other");
  // The same id is seeded in two packs: ids need to be unique within a pack, not across packs.
  AddCategory("other", "taken");
  AddCategory("mine", "taken");
  const std::string invalid = "invalid prompt pack: category id, label, or order is invalid";
  struct Case {
    std::string id, label;
    int64_t order;
    std::string want;  // empty when created
  } cases[] = {
      {std::string(64, 'a'), "L", 0, ""},
      {std::string(65, 'b'), "L", 0, invalid},
      {std::string(128, 'c'), "L", 0, invalid},
      {"a/b", "L", 0, invalid},
      {"label-160", std::string(160, 'x'), 0, ""},
      {"label-161", std::string(161, 'x'), 0, invalid},
      {"han-53", Repeat("风", 53), 1, ""},
      {"han-54", Repeat("风", 54), 1, invalid},
      {"negative", "L", -1, invalid},
      {" ", "L", 0, invalid},
      {"nolabel", " ", 0, invalid},
      {"taken", "L", 0, "prompt pack category already exists: taken"},
  };
  // The cases share one database, so the ids that are created must differ from one another, or a
  // later case would hit the duplicate error instead of its own.
  for (const Case& c : cases) {
    // The padded pack id shows that the service trims it before the lookup; the created category
    // then reports plain "mine".
    Result<Category> got = service_->CreatePackCategory(
        ctx_, " mine ", {.id = c.id, .label = c.label, .order = c.order});
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want) << c.id;
    if (got.ok()) {
      EXPECT_EQ(got->source + got->pack_id, "usermine");
    }
  }
  AddPack("shop", "imported");
  EXPECT_EQ(service_->CreatePackCategory(ctx_, "shop", {.id = "x", .label = "X"}).error().Message(),
            "prompt pack is read-only: only copied local packs can be modified: shop");
  // This call takes the pack from the input instead of an argument, and it both trims and
  // lowercases the id: " Style " is stored as "style".
  Result<Category> lowered =
      service_->CreateCategory(ctx_, {.id = " Style ", .pack_id = "mine", .label = "Style"});
  PLUVO_ASSERT_OK(lowered);
  EXPECT_EQ(lowered->id, "style");
  EXPECT_EQ(service_->CreateCategory(ctx_, {.id = "x", .label = "X"}).error().Message(),
            "invalid prompt pack: local pack id is required");
}

TEST_P(PackCategoriesTest, UpdateKeepsSourceAndBuiltinFlag) {
  AddPack("mine");
  // Written through the repository because a category created by the service gets the source
  // "user". The update must leave "pack" and the builtin flag as they are.
  PLUVO_ASSERT_OK(repo_->UpsertCategory(repository::packs::PackCategoryModel{.pack_id = "mine",
                                                                             .id = "style",
                                                                             .label = "Style",
                                                                             .order = 1,
                                                                             .source = "pack",
                                                                             .builtin = true}));
  Result<Category> got =
      service_->UpdatePackCategory(ctx_, "mine", " style ", {.label = " 风格 ", .order = 4});
  PLUVO_ASSERT_OK(got);
  // Reads the stored row, not the returned category, to prove that the trimmed label and new order
  // were saved and the source survived.
  Result<repository::packs::PackCategoryModel> row = repo_->GetCategory("mine", "style");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->label + " " + std::to_string(row->order) + " " + row->source, "风格 4 pack");
  EXPECT_TRUE(row->builtin);
  EXPECT_EQ(service_->UpdatePackCategory(ctx_, "mine", "nope", {.label = "N"}).error().Message(),
            "prompt pack category not found: nope");
}

TEST_P(PackCategoriesTest, DeleteMovesEveryPromptOrNothing) {
  AddPack("mine");
  AddCategory("mine", "style", 1);
  AddCategory("mine", "extra", 0);
  // Four prompts cover the outcomes: two in the doomed category, one of them hidden, one already
  // in the replacement, and one in an unrelated category that must stay untouched.
  AddEntry("mine", "prompt", "packed", "pack", R"({"category":"style"})");
  AddEntry("mine", "prompt", "secret", "user", R"({"category":"style","hidden":true})");
  AddEntry("mine", "prompt", "kept", "pack", R"({"category":"extra"})");
  AddEntry("mine", "prompt", "source", "user", R"({"category":"other"})");

  struct Case {
    std::string category, replacement, want;
  } refusals[] = {
      {"style", "style",
       "invalid prompt pack: pack, category, and distinct replacement category are required"},
      {"style", "nope", "prompt pack category not found: nope"},
      {"nope", "extra", "prompt pack category not found: nope"},
  };
  // Source and replacement must differ, and both must exist in the pack; the message names
  // whichever id was not found.
  for (const Case& c : refusals) {
    EXPECT_EQ(service_->DeletePackCategory(ctx_, "mine", c.category, c.replacement).Message(),
              c.want);
  }
  // A linked prompt of the category stops the whole deletion.
  AddEntry("mine", "prompt", "linked", "user",
           R"({"category":"style","linked":true,"copied_from":"mine/prompt/source"})");
  // Snapshot taken after the linked prompt is added, so the comparison below proves that the
  // refusal changed no row state.
  const std::vector<std::string> before = RowStates("mine");
  EXPECT_EQ(service_->DeletePackCategory(ctx_, "mine", "style", "extra").Message(),
            "prompt pack is read-only: detach linked prompt mine/prompt/linked before deleting "
            "its category");
  EXPECT_EQ(RowStates("mine"), before);
  EXPECT_EQ(Row("mine/prompt/packed").metadata, R"({"category":"style"})");
  PLUVO_EXPECT_OK(repo_->GetCategory("mine", "style"));

  // With the linked prompt gone, the same deletion goes through, here with padded ids.
  PLUVO_ASSERT_OK(repo_->DeleteEntry("mine/prompt/linked"));
  PLUVO_ASSERT_OK(service_->DeletePackCategory(ctx_, " mine ", " style ", " extra "));
  EXPECT_FALSE(repo_->GetCategory("mine", "style").ok());
  // The moved pack prompt becomes a user row that carries its own id as the overridden entry,
  // while the prompt that was already a user row gains no such mark.
  EXPECT_EQ(RowStates("mine"),
            (std::vector<std::string>{"mine/prompt/kept pack ",
                                      "mine/prompt/packed user mine/prompt/packed",
                                      "mine/prompt/secret user ", "mine/prompt/source user "}));
  EXPECT_EQ(Row("mine/prompt/packed").metadata, R"({"category":"extra"})");
  EXPECT_EQ(Row("mine/prompt/secret").metadata, R"({"category":"extra","hidden":true})");
}

TEST_P(PackCategoriesTest, ListingsAcrossPacks) {
  AddPack("a");
  AddPack("b");
  AddPack("off", "local", /*enabled=*/false);
  AddCategory("a", "style", 1, "user");
  AddCategory("b", "style", 2, "pack");
  AddCategory("b", "extra", 0, "pack");
  AddCategory("off", "mood", 3, "user");
  // An id shared by several packs is listed once, here with a's "style" of order 1 and not b's of
  // order 2. The disabled pack's "mood" is left out, and "extra" leads with order 0.
  EXPECT_EQ(Listed(service_->ListCategories(ctx_)),
            (std::vector<std::string>{"b/extra pack", "a/style user"}));
  // Naming packs explicitly brings in the disabled one. Here b's "style" is kept over a's, the
  // reverse of the listing above, although a is named both first and last.
  EXPECT_EQ(Listed(service_->ListCategoriesForPackIDs(ctx_, {" a ", "b", "off", "a"})),
            (std::vector<std::string>{"b/extra pack", "b/style pack", "off/mood user"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, PackCategoriesTest,
                         ::testing::Values(testing::TestEngine::kSQLite,
                                           testing::TestEngine::kPostgres),
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::service::promptpacks
