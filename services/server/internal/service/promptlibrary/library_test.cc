// The prompt library over a real pack service and a real project scope: the flat view of
// prompt entries, its validation, writes into local packs with their categories, and the
// project's packs in effect.
#include "services/server/internal/service/promptlibrary/library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/projectpackscope/scope_test_support.h"

namespace pluvo::service::promptlibrary {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Runs each test once per storage engine. The library sits on the base fixture's own pack service
// and scope resolver, so packs added through the fixture's helpers show up in the library's
// answers without any extra wiring.
class LibraryTest : public projectpackscope::testing::ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one must
    // check for itself before using packs_ and scopes_.
    if (IsSkipped() || HasFatalFailure()) return;
    library_ = std::make_shared<Service>(packs_, Error(), scopes_);
  }

  // "<id>:<category>:<type>" of each listed prompt, in order.
  std::vector<std::string> Listed(const std::string& project, const Filter& filter = {}) {
    // A failed listing comes back as a one-element list holding the message, so a comparison
    // prints the error and a test can read it with front(). An empty project id lists every
    // enabled pack.
    Result<std::vector<PromptEntry>> entries = library_->ListForProject(ctx_, project, filter);
    if (!entries.ok()) return {entries.error().Message()};
    std::vector<std::string> out;
    for (const PromptEntry& e : *entries) out.push_back(e.id + ":" + e.category + ":" + e.type);
    return out;
  }
  // An Error converts to true when it holds a failure, so "ok" stands for the empty one. The
  // overload below gives Result the same form, which lets tables mix successes and messages.
  std::string ErrorOf(const Error& err) { return err ? err.Message() : "ok"; }
  template <typename T>
  std::string ErrorOf(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().Message();
  }
  // Leaves category and type empty, so a created prompt lands in "extra" with no type unless the
  // test sets them.
  PromptEntry Prompt(const std::string& id, const std::string& pack = "mine") {
    return PromptEntry{.id = id, .name = "Name " + id, .prompt = "text", .pack_id = pack};
  }

  std::shared_ptr<Service> library_;
};

// The prompts are added out of listing order, so the expected order can only come from the
// library's sort.
TEST_P(LibraryTest, ListsInCategoryAndTypeOrderWithFilters) {
  AddPack("acme");
  AddPrompt("acme", "plain", "{}");
  AddPrompt("acme", "still", R"({"category":"extra","type":"image"})");
  // The padded type is trimmed before it is ranked and filtered: " video " lists as "video".
  AddPrompt("acme", "moving", R"({"category":"extra","type":" video "})");
  AddPrompt("acme", "brush", R"({"category":"style"})");
  // A numeric category is read as its text, "7". A null one, on the next line, counts as absent
  // and becomes "extra".
  AddPrompt("acme", "numbered", R"({"category":7})");
  AddPrompt("acme", "nulled", R"({"category":null,"type":"image"})");
  // Category rank goes before spelling: "7" would sort ahead of "extra" as text but falls in the
  // last group. Inside "extra" come image, video, then no type, and the two images are settled by
  // name, "Name nulled" before "Name still".
  EXPECT_EQ(Listed(""),
            (std::vector<std::string>{"brush:style:", "nulled:extra:image", "still:extra:image",
                                      "moving:extra:video", "plain:extra:", "numbered:7:"}));
  EXPECT_EQ(Listed("", {.type = "image"}),
            (std::vector<std::string>{"nulled:extra:image", "still:extra:image"}));
  EXPECT_EQ(Listed("", {.category = " style "}), (std::vector<std::string>{"brush:style:"}));

  // Each of these characters takes three bytes in UTF-8, so 64 of them are 192 bytes and still
  // pass, while a 65th fails. The limit therefore counts characters, not bytes.
  std::string chinese64;
  for (int i = 0; i < 64; ++i) chinese64 += "类";
  struct Case {
    Filter filter;
    std::string error;
  } cases[] = {
      {{.type = "audio"}, R"(invalid prompt entry: unsupported prompt type "audio")"},
      {{.category = chinese64}, "ok"},
      {{.category = chinese64 + "类"}, "invalid prompt entry: category is invalid"},
      {{.category = ".."}, "invalid prompt entry: category is invalid"},
      {{.category = "a/b"}, "invalid prompt entry: category is invalid"},
      {{.category = "a\\b"}, "invalid prompt entry: category is invalid"},
      {{.category = "a\tb"}, "invalid prompt entry: category is invalid"},
  };
  // A malformed filter is an error rather than an empty result, and it carries the prompt-entry
  // kind even when the category is at fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.category + "/" + c.filter.type);
    EXPECT_EQ(ErrorOf(library_->List(ctx_, c.filter)), c.error);
  }

  // The exact JSON shows that a browsing row carries no prompt text, and that the false overridden
  // flag is left out instead of being written.
  Result<std::vector<PromptEntryIndex>> index = library_->ListBrowsable(ctx_, {.type = "video"});
  PLUVO_ASSERT_OK(index);
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ(json::Marshal((*index)[0]),
            R"({"id":"moving","name":"Name moving","category":"extra","type":"video",)"
            R"("packId":"acme","source":"pack","builtin":true})");
}

TEST_P(LibraryTest, CreateWritesTheEntryAndItsCategoryIntoTheLocalPack) {
  AddPack("mine");
  PromptEntry input = Prompt("intro1");
  // Outer whitespace is trimmed and CRLF becomes LF, so the stored text is "line one\nline two".
  // The later Get confirms that this form was saved, not just returned.
  input.prompt = "  line one\r\nline two \r\n";
  Result<PromptEntry> created = library_->Create(ctx_, input);
  PLUVO_ASSERT_OK(created);
  EXPECT_EQ(json::Marshal(*created),
            R"({"id":"intro1","name":"Name intro1","category":"extra","prompt":)"
            R"("line one\nline two","packId":"mine","source":"user"})");
  // Nothing here created a category directly; the one listed is a by-product of Create. Its label
  // is the display name kept for the id "extra", not the id itself.
  Result<std::vector<PromptCategory>> categories = library_->ListCategories(ctx_);
  PLUVO_ASSERT_OK(categories);
  ASSERT_EQ(categories->size(), 1u);
  EXPECT_EQ(json::Marshal((*categories)[0]),
            R"({"id":"extra","label":"其他","packId":"mine","source":"user"})");
  Result<PromptEntry> got = library_->Get(ctx_, " intro1 ");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->prompt, "line one\nline two");

  // The same id offered by another enabled pack already exists.
  AddPack("acme");
  AddPrompt("acme", "taken");
  // Ids are unique across the enabled packs and not just within the target: "mine" has no "taken",
  // yet the create is refused because "acme" has one.
  EXPECT_EQ(ErrorOf(library_->Create(ctx_, Prompt("taken"))), "prompt entry already exists: taken");
  EXPECT_EQ(ErrorOf(library_->Create(ctx_, Prompt("intro1"))),
            "prompt entry already exists: intro1");
}

// An id must start with a letter or digit and continue with letters, digits, "_" or "-". One that
// breaks the rule gets the same answer as an empty id.
TEST_P(LibraryTest, CreateRefusesIdsThatCannotBecomeSlugs) {
  AddPack("mine");
  const std::string id_required = "invalid prompt entry: prompt entry id is required";
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"a1_b-c", "ok"},
      {"9lives", "ok"},
      {"", id_required},
      {"-intro", id_required},
      {"_intro", id_required},
      {"in.tro", id_required},
      {"in/tro", id_required},
      {"in tro", id_required},
      // Safe characters, but shorter than a pack slug may be.
      {"ab", id_required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ErrorOf(library_->Create(ctx_, Prompt(c.id))), c.error);
  }
  // The pack accepted every prompt created, so a whole-pack save still succeeds.
  Result<promptpacks::PackContents> contents = packs_->GetPackContents(ctx_, "mine");
  PLUVO_ASSERT_OK(contents);
  // The two entries are "a1_b-c" and "9lives"; a refused id leaves nothing behind.
  EXPECT_EQ(contents->entries.size(), 2u);
  PLUVO_EXPECT_OK(packs_->SavePackDraft(
      ctx_, "mine", {contents->revision, contents->entries, contents->categories}));

  // Each row breaks a single rule and is otherwise acceptable, so the message identifies the check
  // that fired. A prompt of only whitespace counts as missing, and no pack is chosen when the
  // entry names none.
  struct Invalid {
    PromptEntry entry;
    std::string error;
  } invalid[] = {
      {{.id = "okay1", .prompt = "x", .pack_id = "mine"}, "invalid prompt entry: name is required"},
      {{.id = "okay1", .name = "N", .type = "audio", .prompt = "x", .pack_id = "mine"},
       R"(invalid prompt entry: unsupported prompt type "audio")"},
      {{.id = "okay1", .name = "N", .prompt = " \r\n ", .pack_id = "mine"},
       "invalid prompt entry: prompt is required"},
      {{.id = "okay1", .name = "N", .prompt = "x"},
       "invalid prompt entry: local pack id is required"},
  };
  for (const Invalid& c : invalid) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ErrorOf(library_->Create(ctx_, c.entry)), c.error);
  }
}

TEST_P(LibraryTest, Categories) {
  AddPack("mine");
  // Rows build on one another. The first has no id and takes its trimmed label as one; the second
  // has no label and gets the display name kept for "style". The third then collides on that id,
  // and the fourth on the first row's label, though its message names the new id.
  struct Case {
    PromptCategory category;
    std::string answer;
  } cases[] = {
      {{.label = " 人物 ", .pack_id = "mine"},
       R"({"id":"人物","label":"人物","packId":"mine","source":"user"})"},
      {{.id = "style", .pack_id = "mine"},
       R"({"id":"style","label":"风格","packId":"mine","source":"user"})"},
      {{.id = "style", .label = "Other", .pack_id = "mine"},
       "prompt category already exists: style"},
      {{.id = "fresh", .label = "人物", .pack_id = "mine"},
       "prompt category already exists: fresh"},
      {{.id = "fresh"}, "invalid prompt category: local pack id is required"},
      {{.id = "a/b", .pack_id = "mine"}, "invalid prompt category: category id is invalid"},
      {{.id = "ok", .label = "..", .pack_id = "mine"},
       "invalid prompt category: category label is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Result<PromptCategory> created = library_->CreateCategory(ctx_, c.category);
    EXPECT_EQ(created.ok() ? json::Marshal(*created) : created.error().Message(), c.answer);
  }

  // A prompt whose new category would take a label already used fails before it is written.
  PromptEntry entry = Prompt("portrait");
  // The trailing space is trimmed, so this matches the category made by the first row and no
  // second one is needed.
  entry.category = "人物 ";
  PLUVO_EXPECT_OK(library_->Create(ctx_, entry));
  PromptEntry clash = Prompt("clash");
  clash.category = "x2";
  // A category created on a prompt's behalf uses its id as its label. With "x2" already the label
  // of "x3", creating category "x2" for the clash prompt must fail.
  PLUVO_ASSERT_OK(library_->CreateCategory(ctx_, {.id = "x3", .label = "x2", .pack_id = "mine"}));
  EXPECT_EQ(ErrorOf(library_->Create(ctx_, clash)), "prompt category already exists: x2");
  EXPECT_EQ(ErrorOf(library_->Get(ctx_, "clash")), "prompt entry not found: clash");
}

TEST_P(LibraryTest, UpdateResetAndDelete) {
  AddPack("mine");
  AddPack("acme", /*enabled=*/true, "1.0.0", "imported");
  AddPrompt("acme", "shipped");
  PLUVO_ASSERT_OK(library_->Create(ctx_, Prompt("own1")));

  // The body carries no id, so the path id decides which prompt is updated, and it is trimmed
  // first. A body id that is present must equal it, as the "other1" case shows.
  PromptEntry edit{.name = "Renamed", .type = "image", .prompt = "new", .pack_id = "mine"};
  Result<PromptEntry> saved = library_->Update(ctx_, " own1 ", edit);
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->name, "Renamed");
  EXPECT_EQ(saved->type, "image");
  edit.id = "other1";
  EXPECT_EQ(ErrorOf(library_->Update(ctx_, "own1", edit)),
            R"(invalid prompt entry: prompt entry id must match path id "own1")");
  // Clearing the id gets past the match check, so the next two failures come from looking up the
  // prompt.
  edit.id = "";
  EXPECT_EQ(ErrorOf(library_->Update(ctx_, "nope", edit)), "prompt entry not found: nope");
  // Updating or resetting a prompt that does not allow it answers with the same error kind as
  // deleting one, which is why the text speaks of deletion.
  EXPECT_EQ(ErrorOf(library_->Update(ctx_, "shipped", edit)),
            "package prompt entry cannot be deleted: shipped");

  // A prompt the user made has nothing to reset to.
  EXPECT_EQ(ErrorOf(library_->Reset(ctx_, "own1")), "package prompt entry cannot be deleted: own1");
  EXPECT_EQ(ErrorOf(library_->Delete(ctx_, "shipped")),
            "package prompt entry cannot be deleted: shipped");
  EXPECT_EQ(ErrorOf(library_->Delete(ctx_, "nope")), "prompt entry not found: nope");
  // Checks the kind by identity, as callers do, since the message also carries the id.
  EXPECT_TRUE(Is(library_->Delete(ctx_, "nope"), ErrPromptNotFound()));
  PLUVO_EXPECT_OK(library_->Delete(ctx_, "own1"));
  EXPECT_EQ(ErrorOf(library_->Get(ctx_, "own1")), "prompt entry not found: own1");
}

TEST_P(LibraryTest, AProjectSeesOnlyItsPacksInEffect) {
  AddPack("a");
  // Being disabled keeps "b" out of unscoped reads, but a project that lists it still sees it.
  AddPack("b", /*enabled=*/false);
  AddPrompt("a", "intro");
  AddPrompt("b", "intro", R"({"category":"style"})");
  AddPrompt("b", "hidden-in-global");
  std::shared_ptr<generation::inputs::ProjectPromptSource> source = NewPromptSource(library_);

  EXPECT_EQ(Listed("p1"), (std::vector<std::string>{"intro:extra:"}));
  Configure("custom", {"a", "b"});
  // Both packs offer "intro" and one entry survives: the later pack in the project's list, "b",
  // wins, which also moves the prompt into "style".
  EXPECT_EQ(Listed("p1"), (std::vector<std::string>{"intro:style:", "hidden-in-global:extra:"}));
  Result<generation::inputs::PromptEntry> scoped = source->GetForProject(ctx_, "p1", "intro");
  PLUVO_ASSERT_OK(scoped);
  EXPECT_EQ(scoped->prompt, "Body of b/intro");
  // The same id without a project resolves to the copy in "a", so one source gives different text
  // depending on the scope.
  Result<generation::inputs::PromptEntry> global = source->Get(ctx_, "intro");
  PLUVO_ASSERT_OK(global);
  EXPECT_EQ(global->prompt, "Body of a/intro");
  EXPECT_EQ(ErrorOf(source->Get(ctx_, "hidden-in-global")),
            "prompt entry not found: hidden-in-global");

  // An empty custom list means no packs at all. It must stay distinct from an absent scope, which
  // means every enabled pack.
  Configure("custom", {});
  EXPECT_EQ(Listed("p1"), std::vector<std::string>{});
  Result<std::vector<PromptCategory>> categories = library_->ListCategoriesForProject(ctx_, "p1");
  PLUVO_ASSERT_OK(categories);
  EXPECT_TRUE(categories->empty());
  EXPECT_EQ(ErrorOf(library_->GetForProject(ctx_, "p1", "intro")), "prompt entry not found: intro");
  // An unregistered project is an error from the scope, passed through unchanged, and does not
  // fall back to the enabled packs.
  EXPECT_EQ(Listed("nope").front(),
            "loading project prompt pack config: project nope is not registered");
}

TEST_P(LibraryTest, UnreadyLibrariesFailEveryOperation) {
  // This library has a working store, so its failures can only come from the init error.
  Service broken(packs_, Error("settings database closed"), scopes_);
  Service storeless(nullptr, Error(), scopes_);
  EXPECT_EQ(ErrorOf(broken.List(ctx_, {})), "settings database closed");
  EXPECT_EQ(ErrorOf(broken.Delete(ctx_, "x")), "settings database closed");
  EXPECT_EQ(ErrorOf(storeless.Get(ctx_, "x")), "prompt library store is nil");
  // An empty category would be refused for lacking a pack id, so this message shows that readiness
  // is checked before the input.
  EXPECT_EQ(ErrorOf(storeless.CreateCategory(ctx_, {})), "prompt library store is nil");
}

// Supplies the engines the TEST_P cases run on, with EngineName forming the suffix of each test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, LibraryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::promptlibrary
