// The pack service over a real SQLite settings file.
#include "services/server/internal/service/promptpacks/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::service::promptpacks {
namespace {

using repository::packs::PackCategoryModel;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;

// This is 2024-05-01T08:00:00Z in Unix seconds; the listing test expects exactly that text as
// created_at, so the two must change together.
const Time kT0 = Time::FromUnix(1714550400);

// GoogleTest builds a new fixture for each test, so each starts with its own directory and an
// empty database. Tests write rows straight through repo_ and read them back through service_,
// which shares the same repository.
class PromptPackServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    // The tables must exist before the Add helpers can upsert into them.
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    repo_ = std::make_shared<repository::packs::PackRepository>(db_);
    // The default Error stands for a successful start. The spaces around the path are deliberate:
    // the readiness test expects pack_files_dir() to return it trimmed.
    service_ = std::make_unique<PromptPackService>(repo_, Error(), " /packs ");
  }
  void TearDown() override {
    // Users go before what they use: the service, then the repository, then the connection is
    // closed.
    service_.reset();
    repo_.reset();
    // TearDown also runs when SetUp stopped early, and then db_ may still be null.
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  void AddPack(const std::string& id, bool enabled = true) {
    PLUVO_ASSERT_OK(repo_->UpsertPack(PackModel{.id = id,
                                                .name = id,
                                                .version = "1.0.0",
                                                .source = "local",
                                                .enabled = enabled,
                                                .created_at = kT0,
                                                .updated_at = kT0}));
  }
  // An entry of the pack; metadata is JSON object text.
  void AddEntry(const std::string& pack, const std::string& kind, const std::string& slug,
                const std::string& metadata = "{}", const std::string& source = "pack",
                const std::string& body = "", const std::string& overridden = "") {
    // The row id is pack/kind/slug, the form that LinkTo and Find are given. Adding the same three
    // again replaces the row, which the revision test relies on. Default name, title and body
    // carry the pack and slug, so a test can tell whose content it was shown. An empty body
    // argument means the default text, so an empty body can't be stored this way.
    PLUVO_ASSERT_OK(repo_->UpsertEntry(
        PackEntryModel{.id = pack + "/" + kind + "/" + slug,
                       .pack_id = pack,
                       .kind = kind,
                       .slug = slug,
                       .name = "name of " + pack + "/" + slug,
                       .title = "title of " + pack + "/" + slug,
                       .body = body.empty() ? "body of " + pack + "/" + slug + "\n" : body,
                       .metadata = metadata,
                       .source = source,
                       .overridden_from = overridden}));
  }
  // Builds the metadata of a linked copy; id is the full pack/kind/slug of the source. The note
  // key marks the copy's own metadata: it disappears when the link resolves and stays when the
  // reference is broken.
  static std::string LinkTo(const std::string& id, const std::string& pack) {
    return R"({"linked":true,"copied_from":")" + id + R"(","copied_from_pack":")" + pack +
           R"(","note":"own"})";
  }

  Context ctx_;
  // Declared before db_, so it is destroyed after it and the directory outlives the open database.
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::packs::PackRepository> repo_;
  std::unique_ptr<PromptPackService> service_;
};

// Returns a pointer into the given vector, or null when the id is absent, so the vector must
// outlive the result.
const Entry* Find(const std::vector<Entry>& entries, const std::string& id) {
  for (const Entry& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

TEST_F(PromptPackServiceTest, LinkedEntriesResolveAgainstTheirReferenceWithoutLooping) {
  AddPack("alpha");
  AddPack("beta");
  // The user source is what later makes reference_editable true for the prompt copy; the skill
  // source below is a pack entry and gives false.
  AddEntry("beta", "prompt", "src", R"({"category":"art"})", "user");
  AddEntry("beta", "skill", "skill-src", "{}", "pack");
  AddEntry("beta", "prompt", "secret", R"({"hidden":true})");
  AddEntry("alpha", "prompt", "copy", LinkTo("beta/prompt/src", "beta"));
  AddEntry("alpha", "skill", "skill-copy", LinkTo("beta/skill/skill-src", "beta"));
  AddEntry("alpha", "prompt", "gone", LinkTo("beta/prompt/deleted", "beta"));
  // These two links point at each other, so following them without a stop would never end.
  AddEntry("alpha", "prompt", "loop-a", LinkTo("alpha/prompt/loop-b", "alpha"));
  AddEntry("alpha", "prompt", "loop-b", LinkTo("alpha/prompt/loop-a", "alpha"));
  AddEntry("alpha", "prompt", "of-hidden", LinkTo("beta/prompt/secret", "beta"));
  // A chain of two links: via-gone leads to gone, whose own target was never stored.
  AddEntry("alpha", "prompt", "via-gone", LinkTo("alpha/prompt/gone", "alpha"));

  auto contents = service_->GetPackContents(ctx_, "alpha");
  PLUVO_ASSERT_OK(contents);
  const std::vector<Entry>& entries = contents->entries;
  // The linked copy of a hidden entry is hidden with it.
  EXPECT_EQ(Find(entries, "alpha/prompt/of-hidden"), nullptr);

  // An empty metadata string means that the metadata is not checked for that case.
  struct Case {
    std::string id;
    bool missing;
    std::string name, body, metadata;
  };
  const std::vector<Case> cases = {
      {"alpha/prompt/copy", false, "name of beta/src", "body of beta/src\n",
       R"({"category":"art","copied_from":"beta/prompt/src","copied_from_pack":"beta","linked":true})"},
      // A skill keeps its own name but shows the referred body.
      {"alpha/skill/skill-copy", false, "name of alpha/skill-copy", "body of beta/skill-src\n",
       R"({"copied_from":"beta/skill/skill-src","copied_from_pack":"beta","linked":true})"},
      // A broken reference keeps the entry's own content.
      {"alpha/prompt/gone", true, "name of alpha/gone", "body of alpha/gone\n",
       LinkTo("beta/prompt/deleted", "beta")},
      // A loop ends at the entry it started from: each shows its own content.
      {"alpha/prompt/loop-a", true, "name of alpha/loop-a", "body of alpha/loop-a\n", ""},
      {"alpha/prompt/loop-b", true, "name of alpha/loop-b", "body of alpha/loop-b\n", ""},
      // A broken end of a chain shows on every link before it.
      {"alpha/prompt/via-gone", true, "name of alpha/gone", "body of alpha/gone\n", ""},
  };
  for (const Case& c : cases) {
    const Entry* e = Find(entries, c.id);
    ASSERT_NE(e, nullptr) << c.id;
    // A link with a missing reference still reports itself as linked; only reference_missing tells
    // the two states apart.
    EXPECT_TRUE(e->linked) << c.id;
    EXPECT_EQ(e->reference_missing, c.missing) << c.id;
    EXPECT_EQ(e->name, c.name) << c.id;
    EXPECT_EQ(e->body, c.body) << c.id;
    if (!c.metadata.empty()) {
      // Both sides are compared as parsed JSON, so key order and spacing in the expected text
      // don't matter.
      EXPECT_EQ(e->metadata, nlohmann::json::parse(c.metadata)) << c.id;
    }
  }
  const Entry* copy = Find(entries, "alpha/prompt/copy");
  EXPECT_EQ(copy->reference_slug, "src");
  EXPECT_EQ(copy->reference_source, "user");
  EXPECT_TRUE(copy->reference_editable);
  EXPECT_FALSE(Find(entries, "alpha/skill/skill-copy")->reference_editable);

  std::vector<std::string> order;
  for (const Entry& e : entries) order.push_back(e.kind + "/" + e.slug);
  // Entries come sorted by kind and then by slug. The counts below follow the visible list: alpha
  // holds six prompts, but of-hidden drops out and leaves five.
  EXPECT_EQ(order,
            (std::vector<std::string>{"prompt/copy", "prompt/gone", "prompt/loop-a",
                                      "prompt/loop-b", "prompt/via-gone", "skill/skill-copy"}));
  EXPECT_EQ(contents->pack.prompt_count, 5);
  EXPECT_EQ(contents->pack.skill_count, 1);
}

TEST_F(PromptPackServiceTest, PacksAreListedWithTheirVisibleCounts) {
  // The packs are added out of order to show that the listing sorts them. Names equal ids here, so
  // the test doesn't tell which of the two is the sort key.
  AddPack("beta");
  AddPack("alpha");
  AddPack("empty");
  AddEntry("alpha", "prompt", "a");
  AddEntry("alpha", "prompt", "hidden", R"({"hidden":true})");
  AddEntry("alpha", "skill", "s");
  AddEntry("alpha", "flow", "f");
  AddEntry("beta", "prompt", "copy", LinkTo("alpha/prompt/a", "alpha"));

  auto packs = service_->ListPacks(ctx_);
  PLUVO_ASSERT_OK(packs);
  ASSERT_EQ(packs->size(), 3u);
  std::vector<std::string> got;
  for (const Pack& p : *packs) {
    got.push_back(Sprintf("%s %d/%d/%d", p.id, p.prompt_count, p.skill_count, p.flow_count));
  }
  // Alpha has two prompts but its hidden one isn't counted, the linked copy in beta counts as a
  // prompt, and a pack without entries is still listed with zeros.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha 1/1/1", "beta 1/0/0", "empty 0/0/0"}));
  EXPECT_EQ((*packs)[0].created_at, "2024-05-01T08:00:00Z");

  auto one = service_->GetPack(ctx_, " alpha ");
  PLUVO_ASSERT_OK(one);
  // GetPack trims the id but leaves the counts at zero, although alpha has a visible prompt.
  // Callers that need counts must use ListPacks or GetPackContents.
  EXPECT_EQ(one->prompt_count, 0);
  EXPECT_EQ(one->source, "local");

  auto missing = service_->GetPack(ctx_, "  ghost ");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrPackNotFound()));
  // The message carries the trimmed id, not the text as passed in.
  EXPECT_EQ(missing.error().Message(), "prompt pack not found: ghost");
  auto missing_contents = service_->GetPackContents(ctx_, "ghost");
  EXPECT_TRUE(Is(missing_contents.error(), ErrPackNotFound()));
}

TEST_F(PromptPackServiceTest, TheRevisionChangesWithTheContentOnly) {
  AddPack("alpha");
  AddPack("beta");
  AddEntry("alpha", "prompt", "a", R"({"category":"art"})");
  PLUVO_ASSERT_OK(
      repo_->UpsertCategory(PackCategoryModel{.pack_id = "alpha", .id = "art", .label = "Art"}));

  auto first = service_->GetPackContents(ctx_, "alpha");
  PLUVO_ASSERT_OK(first);
  ASSERT_EQ(first->revision.size(), 64u);
  auto again = service_->GetPackContents(ctx_, "alpha");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->revision, first->revision);

  // Another pack's change leaves this pack's revision alone.
  AddEntry("beta", "prompt", "b");
  EXPECT_EQ(service_->GetPackContents(ctx_, "alpha")->revision, first->revision);

  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // The steps build on each other and their order matters: each repeats the values left by the
  // previous one and alters a single thing. The metadata step, for example, keeps the body "new\n"
  // and only moves the category from art to other.
  const std::vector<Change> changes = {
      {"body", [&] { AddEntry("alpha", "prompt", "a", R"({"category":"art"})", "pack", "new\n"); }},
      {"metadata",
       [&] { AddEntry("alpha", "prompt", "a", R"({"category":"other"})", "pack", "new\n"); }},
      {"source",
       [&] { AddEntry("alpha", "prompt", "a", R"({"category":"other"})", "user", "new\n"); }},
      {"category label",
       [&] {
         // By now no entry uses the category art, yet its new label must still change the
         // revision: the pack's categories count in their own right.
         PLUVO_ASSERT_OK(repo_->UpsertCategory(
             PackCategoryModel{.pack_id = "alpha", .id = "art", .label = "Arts"}));
       }},
      {"new entry", [&] { AddEntry("alpha", "skill", "s"); }},
  };
  std::set<std::string> seen = {first->revision};
  for (const Change& change : changes) {
    change.apply();
    auto contents = service_->GetPackContents(ctx_, "alpha");
    PLUVO_ASSERT_OK(contents);
    // The insert fails if the revision equals any earlier one, so each change is checked against
    // the whole history and not just the step before.
    EXPECT_TRUE(seen.insert(contents->revision).second) << change.name;
  }
  // Hidden entries are no part of the contents, so neither of the revision.
  const std::string last = service_->GetPackContents(ctx_, "alpha")->revision;
  AddEntry("alpha", "skill", "veiled", R"({"hidden":true})");
  EXPECT_EQ(service_->GetPackContents(ctx_, "alpha")->revision, last);
}

TEST_F(PromptPackServiceTest, TheEntryInEffectAcrossEnabledPacks) {
  AddPack("a");
  AddPack("b");
  AddPack("off", /*enabled=*/false);
  AddEntry("a", "prompt", "intro");
  AddEntry("b", "prompt", "intro");
  // The user entry of a must beat the pack entry of b, although b wins for intro, where both
  // sources are equal.
  AddEntry("a", "prompt", "mine", "{}", "user");
  AddEntry("b", "prompt", "mine");
  AddEntry("a", "prompt", "veiled");
  // The hidden user entry names a's entry as the one it overrides, and with it the slug vanishes
  // altogether instead of falling back to a.
  AddEntry("b", "prompt", "veiled", R"({"hidden":true})", "user", "", "a/prompt/veiled");
  AddEntry("b", "prompt", "copy", LinkTo("a/prompt/intro", "a"));
  AddEntry("off", "prompt", "only-off");

  auto entries = service_->ListEntries(ctx_, "prompt");
  PLUVO_ASSERT_OK(entries);
  std::vector<std::string> ids;
  for (const Entry& e : *entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b/prompt/intro", "a/prompt/mine"}));

  // Three different reasons give the same not-found error: hidden by an override, a linked copy,
  // and an entry whose pack is disabled.
  for (const char* slug : {"veiled", "copy", "only-off"}) {
    auto got = service_->GetEntry(ctx_, "prompt", slug);
    ASSERT_FALSE(got.ok()) << slug;
    EXPECT_TRUE(Is(got.error(), ErrEntryNotFound()));
    EXPECT_EQ(got.error().Message(), std::string("prompt pack entry not found: prompt/") + slug);
  }
  auto bad_kind = service_->ListEntries(ctx_, "macro");
  // An unknown kind is an error rather than an empty list.
  EXPECT_TRUE(Is(bad_kind.error(), ErrInvalidPack()));
  EXPECT_EQ(bad_kind.error().Message(),
            "invalid prompt pack: unsupported pack entry kind \"macro\"");
}

TEST_F(PromptPackServiceTest, TheEntryInEffectAcrossAnOrderedScope) {
  for (const char* id : {"a", "b", "c"}) AddPack(id);
  AddPack("off", /*enabled=*/false);
  AddEntry("a", "skill", "writer");
  AddEntry("c", "skill", "writer");
  AddEntry("a", "prompt", "shared", "{}", "user");
  AddEntry("b", "prompt", "shared");
  AddEntry("b", "prompt", "veiled", R"({"hidden":true})");
  AddEntry("c", "prompt", "veiled");
  AddEntry("off", "prompt", "shared");
  AddEntry("b", "prompt", "copy", LinkTo("a/prompt/shared", "a"));
  AddEntry("off", "skill", "tool");
  AddEntry("c", "skill", "tool-copy", LinkTo("off/skill/tool", "off"));
  AddEntry("c", "skill", "odd-copy", LinkTo("b/prompt/shared", "b"));
  AddEntry("c", "skill", "gone-copy", LinkTo("a/skill/deleted", "a"));

  auto conflicts = service_->ListEntryConflictsForPackIDs(ctx_, {"a", "b", "c"});
  PLUVO_ASSERT_OK(conflicts);
  // Each conflict holds kind, slug, the packs in scope order and the winner, which is the last of
  // them. The slug veiled is in b and c but isn't listed, because b's entry is hidden.
  EXPECT_EQ(*conflicts, (std::vector<EntryConflict>{
                            {"prompt", "shared", {"a", "b"}, "b"},
                            {"skill", "writer", {"a", "c"}, "c"},
                        }));

  struct Case {
    std::vector<std::string> scope;
    std::string shared_winner;
  };
  // The last pack in the scope wins, whatever the source: b's pack entry beats a's user entry in
  // the first case. Ids are trimmed, blanks dropped and a repeated id keeps its first place, so "
  // b", a, "", b becomes b, a and a wins. A disabled pack named in the scope takes part like any
  // other.
  for (const Case& c : std::vector<Case>{{{"a", "b"}, "b/prompt/shared"},
                                         {{"b", "a"}, "a/prompt/shared"},
                                         {{" b", "a", "", "b"}, "a/prompt/shared"},
                                         {{"a", "off"}, "off/prompt/shared"}}) {
    auto got = service_->GetEntryForPackIDs(ctx_, "prompt", " shared ", c.scope);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->id, c.shared_winner) << ::testing::PrintToString(c.scope);
  }
  // A linked copy is shown in its pack with its source's content.
  auto copy = service_->GetEntryForPackIDs(ctx_, "prompt", "copy", {"b"});
  PLUVO_ASSERT_OK(copy);
  EXPECT_EQ(copy->body, "body of a/shared\n");
  // A hidden entry of a later pack takes nothing away from an earlier one.
  auto veiled = service_->GetEntryForPackIDs(ctx_, "prompt", "veiled", {"c", "b"});
  PLUVO_ASSERT_OK(veiled);
  EXPECT_EQ(veiled->id, "c/prompt/veiled");
  auto absent = service_->GetEntryForPackIDs(ctx_, "prompt", "veiled", {"b"});
  EXPECT_TRUE(Is(absent.error(), ErrEntryNotFound()));
  // The skills of the scope, one per slug: links into a pack outside it and to an entry of
  // another kind resolved, a broken one keeping its own content.
  auto skills = service_->ListEntriesForPackIDs(ctx_, "skill", {"a", "b", "c"});
  PLUVO_ASSERT_OK(skills);
  std::vector<std::string> skill_ids, skill_bodies;
  for (const Entry& e : *skills) {
    skill_ids.push_back(e.id);
    skill_bodies.push_back(e.body);
  }
  // The ids stay those of the copies while the bodies below come from their sources, and c's
  // writer replaces a's because c is later in the scope.
  EXPECT_EQ(skill_ids, (std::vector<std::string>{"c/skill/gone-copy", "c/skill/odd-copy",
                                                 "c/skill/tool-copy", "c/skill/writer"}));
  EXPECT_EQ(skill_bodies, (std::vector<std::string>{"body of c/gone-copy\n", "body of b/shared\n",
                                                    "body of off/tool\n", "body of c/writer\n"}));
}

TEST_F(PromptPackServiceTest, AServiceThatIsNotReadyRefusesEverything) {
  const Error open_failed("opening settings: disk on fire");
  PromptPackService no_repo(nullptr, Error(), "");
  // This one has a working repository, so its failure can come only from the stored start error.
  PromptPackService broken(repo_, open_failed, "");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  struct Case {
    std::string name;
    const PromptPackService* service;
    const Context* ctx;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"no repository", &no_repo, &ctx_, "prompt pack repository is nil"},
           {"init error", &broken, &ctx_, "opening settings: disk on fire"},
           {"cancelled", service_.get(), &cancelled, cancelled.Err().Message()},
       }) {
    // Pack "a" was never added, so a call that skipped the readiness check would give a different
    // error, such as not found. The index in the failure message follows this order, with #0 for
    // ListPacks.
    std::vector<Error> errs = {
        c.service->ListPacks(*c.ctx).error(),
        c.service->GetPack(*c.ctx, "a").error(),
        c.service->GetPackContents(*c.ctx, "a").error(),
        c.service->ListEntries(*c.ctx, "skill").error(),
        c.service->GetEntry(*c.ctx, "skill", "a").error(),
        c.service->ListEntriesForPackIDs(*c.ctx, "skill", {"a"}).error(),
        c.service->GetEntryForPackIDs(*c.ctx, "skill", "a", {"a"}).error(),
        c.service->ListEntryConflictsForPackIDs(*c.ctx, {"a"}).error(),
    };
    for (size_t i = 0; i < errs.size(); ++i) {
      EXPECT_EQ(errs[i].Message(), c.message) << c.name << " #" << i;
    }
  }
  // The stored error must keep its identity, not just its text, so that callers can match it with
  // Is.
  EXPECT_TRUE(Is(broken.ListPacks(ctx_).error(), open_failed));
  EXPECT_EQ(service_->pack_files_dir(), "/packs");
}

TEST(PromptPackRulesTest, NormalisersAndPattern) {
  struct BodyCase {
    std::string in, out;
  };
  // Line ends become a single "\n", outer whitespace goes and one final newline is added:
  // "a\r\nb\r\n\r\n" gives "a\nb\n". A body of whitespace alone becomes empty, without a newline.
  for (const BodyCase& c : std::vector<BodyCase>{
           {" \r\n\t ", ""}, {"a\r\nb\r\n\r\n", "a\nb\n"}, {"  x  ", "x\n"}, {"x\n\n\n", "x\n"}}) {
    EXPECT_EQ(internal::NormalizeBody(c.in), c.out) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(internal::MustJSON(nlohmann::json()), "{}");
  EXPECT_EQ(internal::MustJSON(nlohmann::json::object()), "{}");
  // Keys are sorted at each level, so equal metadata gives equal text however it was written.
  EXPECT_EQ(internal::MustJSON(nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":3}})")),
            R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_TRUE(internal::MetadataFromJSON("  ").is_null());
  EXPECT_TRUE(internal::MetadataFromJSON("null").is_null());
  // Text that isn't an object, or isn't JSON at all, yields an empty object instead of an error,
  // while blank text and "null" yield null.
  EXPECT_EQ(internal::MetadataFromJSON("[1]"), nlohmann::json::object());
  EXPECT_EQ(internal::MetadataFromJSON("not json"), nlohmann::json::object());

  // Id, source and metadata are left unset to show what the conversion fills in: the id is joined
  // from pack, kind and slug, the source becomes user and null metadata becomes "{}".
  Entry e{.pack_id = "p", .kind = "prompt", .slug = "s", .body = " b\r\n"};
  auto row = internal::EntryModelFromEntry(e);
  EXPECT_EQ(row.id, "p/prompt/s");
  EXPECT_EQ(row.source, "user");
  EXPECT_EQ(row.body, "b\n");
  EXPECT_EQ(row.metadata, "{}");

  // The first and last samples sit on the length limits, 3 and 64 characters.
  for (const std::string& ok : std::vector<std::string>{"abc", "a1.b_c-d", std::string(64, 'x')}) {
    EXPECT_TRUE(internal::MatchesPackIDPattern(ok)) << ok;
  }
  // The samples of 2 and 65 characters are just outside the limits. Dot, dash and underscore are
  // allowed inside an id but not at its start, and a slash, the separator in entry ids, is
  // refused.
  for (const std::string& bad :
       std::vector<std::string>{"ab", "-abc", ".abc", "_abc", "ab/c", std::string(65, 'x')}) {
    EXPECT_FALSE(internal::MatchesPackIDPattern(bad)) << bad;
  }
}

}  // namespace
}  // namespace pluvo::service::promptpacks
