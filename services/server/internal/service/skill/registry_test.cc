// The skill registry over a real pack service: SKILL.md validation, the round trip through
// pack entries, and the mapping of the pack service's error kinds.
#include "services/server/internal/service/skill/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::service::skill {
namespace {

using promptpacks::testing::EngineName;
using promptpacks::testing::TestEngine;

// Turns an outcome into one string, "ok" when there is no error, so that tables and single checks
// can compare success and the exact message in the same way.
std::string ErrorOf(const Error& err) { return err ? err.Message() : "ok"; }
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Message();
}

TEST(SkillParseRawTest, ChecksTheFrontMatterAndTheName) {
  struct Case {
    std::string name;
    std::string raw;
    // The full expected message, or "ok"; the wording is part of what is checked, not just the
    // kind.
    std::string error;
  } cases[] = {
      {"a", "---\nname: b\ndescription: d\n---\nbody",
       R"(invalid skill: frontmatter name "b" must match "a")"},
      {"a", "\n\n  ---\nname: a\ndescription: d\n---\nbody", "ok"},
      {"a", "--- \nname: a\ndescription: d\n---\n", "invalid skill: frontmatter block is required"},
      {"a", "name: a\n", "invalid skill: frontmatter block is required"},
      {"a", "---\nname: a\ndescription: d\n",
       "invalid skill: frontmatter closing marker is required"},
      {"a", "---\nname: a\n---\n", "invalid skill: frontmatter description is required"},
      {"a", "---\nname: ' '\ndescription: d\n---\n", "invalid skill: frontmatter name is required"},
      {" ", "---\nname: a\ndescription: d\n---\n", "invalid skill: skill name is required"},
      {"a", "---\nname: [a\n---\n",
       "invalid skill: parsing frontmatter: yaml: line 1: end of sequence flow not found"},
      {"a", "---\nname: a\ndescription: d\nhint: [x]\n---\n",
       "invalid skill: parsing frontmatter: yaml: line 3: cannot unmarshal !!seq into "
       "map[string]string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ErrorOf(ParseRaw(c.name, c.raw)), c.error);
  }
}

TEST(SkillParseRawTest, NormalisesLineEndsAndTheFourHyphenClose) {
  // CRLF becomes LF and the run of blank lines at the end shrinks to one newline. The raw text is
  // normalised as well, so it differs from the input.
  Result<Skill> crlf = ParseRaw("a", "---\r\nname: a\r\ndescription: d\r\n---\r\nline\r\n\r\n\r\n");
  ASSERT_TRUE(crlf.ok()) << crlf.error().Message();
  EXPECT_EQ(crlf->content, "line\n");
  EXPECT_EQ(crlf->raw, "---\nname: a\ndescription: d\n---\nline\n");
  EXPECT_EQ(crlf->source, "user");

  // The close is matched on three hyphens only, so the fourth one becomes the first character of
  // the body. The body also gains the final newline it lacked.
  Result<Skill> four = ParseRaw("a", "---\nname: a\ndescription: d\n----\nrest");
  ASSERT_TRUE(four.ok()) << four.error().Message();
  EXPECT_EQ(four->content, "-\nrest\n");
}

class SkillRegistryTest : public promptpacks::testing::PackServiceTest {
 protected:
  void SetUp() override {
    PackServiceTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it must be
    // checked here before the fixture's members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    packs_ = std::make_shared<promptpacks::PromptPackService>(repo_, Error(), files_);
    registry_ = NewRegistry(packs_);
  }
  std::shared_ptr<promptpacks::PromptPackService> packs_;
  Registry registry_;
};

TEST_P(SkillRegistryTest, StoresTheCategoryInTheHintAndRebuildsTheDocument) {
  AddPack("mine");
  // The input mixes what is kept, trimmed and dropped: the hint's key and value lose their outer
  // spaces, the blank key disappears, and the unknown field is not stored.
  Result<Skill> created = registry_.CreateInPack(
      ctx_, "outline",
      "---\nname: outline\ndescription: Plans\ndocument_category: script\n"
      "hint:\n  ' tone ': ' dry '\n  ' ': x\nunknown: dropped\n---\nDo it.\n\n",
      "mine");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  repository::packs::PackEntryModel row = Row("mine/skill/outline");
  // The category has no column of its own: it travels as one more hint key beside the trimmed
  // tone.
  EXPECT_EQ(row.metadata, R"({"hint":{"document_category":"script","tone":"dry"}})");
  EXPECT_EQ(row.body, "Do it.\n");

  Result<Skill> got = registry_.Get(ctx_, " outline ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Reading lifts document_category back out of the hint to the top level, so the rebuilt text has
  // the shape a user would write, without the dropped parts.
  EXPECT_EQ(got->raw,
            "---\nname: outline\ndescription: Plans\ndocument_category: script\nhint:\n  tone: "
            "dry\n---\nDo it.\n");
  EXPECT_EQ(got->pack_id, "mine");
  EXPECT_EQ(got->source, "user");

  // The document itself is valid, so this refusal comes from the entry already stored under that
  // name.
  EXPECT_EQ(ErrorOf(registry_.CreateInPack(
                ctx_, "outline", "---\nname: outline\ndescription: again\n---\nx\n", "mine")),
            "skill already exists: outline");
}

TEST_P(SkillRegistryTest, MapsTheKindsOfTheStore) {
  AddPack("mine");
  AddPack("shop", "imported");
  // Added in reverse alphabetical order, so the "alpha, zeta" expected below is not simply the
  // order of insertion.
  AddEntry("shop", "skill", "zeta");
  AddEntry("shop", "skill", "alpha");

  Error missing = registry_.Delete(ctx_, "nope");
  EXPECT_EQ(ErrorOf(missing), "skill not found: nope (available: alpha, zeta)");
  EXPECT_TRUE(Is(missing, ErrSkillNotFound()));
  // The list of existing skills is also reachable as data, not only inside the message text.
  ASSERT_NE(As<NotFoundError>(missing), nullptr);
  EXPECT_EQ(As<NotFoundError>(missing)->available.size(), 2u);
  EXPECT_EQ(ErrorOf(registry_.Get(ctx_, "nope")), "skill not found: nope (available: alpha, zeta)");

  // The padded name is trimmed before the lookup, and the message shows the trimmed form.
  Error readonly = registry_.Delete(ctx_, " zeta ");
  EXPECT_EQ(ErrorOf(readonly), "package skill is read-only: zeta");
  EXPECT_TRUE(Is(readonly, ErrPackageSkillReadOnly()));
  Result<Skill> saved =
      registry_.Save(ctx_, "zeta", "---\nname: zeta\ndescription: d\n---\nbody\n");
  ASSERT_FALSE(saved.ok());
  // Unlike Delete, Save has no skill kind for a read-only pack: the store's own error comes
  // through.
  EXPECT_TRUE(Is(saved.error(), promptpacks::ErrPackReadOnly())) << saved.error().Message();

  Result<Skill> empty =
      registry_.CreateInPack(ctx_, "x", "---\nname: x\ndescription: d\n---\n", "mine");
  ASSERT_FALSE(empty.ok());
  // A document with front matter but no body is turned down with the pack service's kind, not as
  // an invalid skill.
  EXPECT_TRUE(Is(empty.error(), promptpacks::ErrInvalidPack())) << empty.error().Message();

  Result<std::vector<SkillMeta>> listed = registry_.ListForPackIDs(ctx_, {"mine"});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  // The refused create left nothing in "mine", and the skills of "shop" lie outside the requested
  // packs.
  EXPECT_TRUE(listed->empty());
  // A default-constructed registry has a null store and must answer with an error instead of
  // dereferencing it.
  EXPECT_EQ(ErrorOf(Registry().List(ctx_)), "skill registry store is nil");
}

INSTANTIATE_TEST_SUITE_P(Engines, SkillRegistryTest,
                         ::testing::Values(TestEngine::kSQLite, TestEngine::kPostgres), EngineName);

}  // namespace
}  // namespace pluvo::service::skill
