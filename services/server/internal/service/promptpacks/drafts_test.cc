// Whole-pack drafts and new entry drafts on both engines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/server/internal/service/promptpacks/pack_service_test_support.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::promptpacks {
namespace {

using testing::PackServiceTest;

// Fixture for draft tests. A test reads a pack with Draft, edits the copy with Find and Drop, and
// sends it to SavePackDraft. What the save did is then judged by the stored rows, through
// RowStates and Row, and not only by the returned contents.
class PackDraftsTest : public PackServiceTest {
 protected:
  // The draft of the pack as its contents show it now.
  SavePackDraftInput Draft(const std::string& pack) {
    Result<PackContents> contents = service_->GetPackContents(ctx_, pack);
    EXPECT_TRUE(contents.ok());
    // A fatal ASSERT needs a void function, so the failure is recorded above and an empty draft is
    // returned here, which keeps the code below from reading a failed result.
    if (!contents.ok()) return {};
    // Revision, entries and categories come from one read, so the draft matches the revision it
    // names until the pack changes again.
    return SavePackDraftInput{.base_revision = contents->revision,
                              .entries = contents->entries,
                              .categories = contents->categories};
  }
  // The pointer refers into draft.entries, so adding or dropping an entry can invalidate it. An id
  // that is not in the draft gives null, and the tests dereference without checking, so they must
  // ask for a listed id.
  static Entry* Find(SavePackDraftInput& draft, const std::string& id) {
    for (Entry& e : draft.entries) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
  // A draft stands for the whole pack, so dropping an entry asks the save to delete its row. An id
  // that is not listed leaves the draft as it was.
  static void Drop(SavePackDraftInput& draft, const std::string& id) {
    std::erase_if(draft.entries, [&](const Entry& e) { return e.id == id; });
  }
};

TEST_P(PackDraftsTest, SaveChecksTheRevisionAndSettlesOwnership) {
  AddPack("mine", "local", true, "r1");
  AddCategory("mine", "style", 1, "user");
  AddEntry("mine", "prompt", "packed", "pack", R"({"category":"style"})");
  // The last argument fills overridden_from. Naming its own id makes this row an edited pack entry
  // instead of a plain user entry.
  AddEntry("mine", "prompt", "edited", "user", "{}", "mine/prompt/edited");
  AddEntry("mine", "skill", "writer", "pack");

  // Read before "later" is added, so this draft keeps a base revision that the pack has already
  // left behind.
  SavePackDraftInput stale = Draft("mine");
  const std::string base = stale.base_revision;
  AddEntry("mine", "prompt", "later", "user");
  // Taken after "later" is added, so that the comparison below shows only what the refused save
  // itself would write.
  const std::vector<std::string> before = RowStates("mine");
  Result<PackContents> conflict = service_->SavePackDraft(ctx_, "mine", stale);
  ASSERT_FALSE(conflict.ok());
  // The refused save wrote nothing, so a new read gives the very revision that the message must
  // report as current.
  const std::string current = Draft("mine").base_revision;
  EXPECT_EQ(conflict.error().Message(),
            "prompt pack content revision conflict: expected " + base + ", got " + current);
  EXPECT_EQ(RowStates("mine"), before);

  SavePackDraftInput draft = Draft("mine");
  Find(draft, "mine/skill/writer")->name = "renamed";
  // A blank title is replaced by the default for skills, and the new name is not taken over: the
  // row checked below still says "Name writer".
  Find(draft, "mine/skill/writer")->title = " ";
  Entry fresh{.id = "mine/prompt/fresh", .kind = "prompt", .slug = "fresh", .name = " "};
  draft.entries.push_back(fresh);
  Entry skill{.id = "mine/skill/new-skill", .kind = "skill", .slug = "new-skill", .title = "S"};
  draft.entries.push_back(skill);
  // "later" is a plain user entry, so leaving it out is allowed and its row must be gone
  // afterwards.
  Drop(draft, "mine/prompt/later");
  Result<PackContents> saved = service_->SavePackDraft(ctx_, " mine ", draft);
  PLUVO_ASSERT_OK(saved);
  EXPECT_NE(saved->revision, current);
  // Each line is id, source and overridden_from, so a row without an override ends in a space. The
  // pack entries "packed" and "writer" become user rows with no override, while "edited" keeps the
  // one it had.
  EXPECT_EQ(RowStates("mine"),
            (std::vector<std::string>{"mine/prompt/edited user mine/prompt/edited",
                                      "mine/prompt/fresh user ", "mine/prompt/packed user ",
                                      "mine/skill/new-skill user ", "mine/skill/writer user "}));
  // The draft gave this entry a blank name, no title and no release. Both texts fall back to the
  // prompt default, and the release r1 comes from the pack.
  const repository::packs::PackEntryModel unnamed = Row("mine/prompt/fresh");
  EXPECT_EQ(unnamed.name + "|" + unnamed.title + "|" + unnamed.release_id,
            "未命名提示词|未命名提示词|r1");
  const repository::packs::PackEntryModel writer = Row("mine/skill/writer");
  EXPECT_EQ(writer.name + "|" + writer.title, "Name writer|未命名 Skill");
  // A new skill without a name is named after its slug.
  EXPECT_EQ(Row("mine/skill/new-skill").name, "new-skill");
}

TEST_P(PackDraftsTest, RefusedDraftsChangeNothing) {
  AddPack("mine");
  // One category from each source, because the save lets the user's "style" be left out but
  // refuses to lose the pack's "kit".
  AddCategory("mine", "style", 1, "user");
  AddCategory("mine", "kit", 2, "pack");
  AddEntry("mine", "prompt", "packed", "pack");
  AddEntry("mine", "prompt", "own", "user");
  AddEntry("mine", "prompt", "secret", "user", R"({"hidden":true})", "mine/prompt/secret");
  AddEntry("mine", "prompt", "source", "user");
  AddEntry("mine", "prompt", "copy", "user", LinkTo("mine/prompt/source", "mine"));
  // One snapshot serves all the refused cases, since none of them may change a row.
  const std::vector<std::string> before = RowStates("mine");

  // The hidden override is not shown, so each draft lists it to be accepted at all.
  const Entry secret{.id = "mine/prompt/secret",
                     .kind = "prompt",
                     .slug = "secret",
                     .name = "S",
                     .body = "b",
                     .metadata = {{"hidden", true}}};
  // Each change breaks one rule in a draft that is otherwise acceptable, and want is the full
  // message, so a refusal for some other reason fails the case.
  struct Case {
    std::string name;
    std::function<void(SavePackDraftInput&)> change;
    std::string want;
  } cases[] = {
      {"pack entry left out", [](SavePackDraftInput& d) { Drop(d, "mine/prompt/packed"); },
       "prompt pack is read-only: entry mine/prompt/packed cannot be deleted"},
      {"hidden override left out", [&](SavePackDraftInput& d) { Drop(d, "mine/prompt/secret"); },
       "prompt pack is read-only: entry mine/prompt/secret cannot be deleted"},
      {"slug renamed in place",
       [](SavePackDraftInput& d) { Find(d, "mine/prompt/own")->slug = "own2"; },
       "invalid prompt pack: entry id does not match prompt/own2"},
      {"dotted slug",
       [](SavePackDraftInput& d) {
         // The id agrees with the kind and slug, so the refusal is about the dot in the slug and
         // not about a mismatched id.
         d.entries.push_back(
             {.id = "mine/prompt/a.b", .kind = "prompt", .slug = "a.b", .name = "A"});
       },
       "invalid prompt pack: prompt slug is invalid"},
      {"duplicate entry", [](SavePackDraftInput& d) { d.entries.push_back(d.entries.front()); },
       "invalid prompt pack: duplicate entry mine/prompt/copy"},
      {"unknown category",
       [](SavePackDraftInput& d) {
         Find(d, "mine/prompt/own")->metadata = {{"category", "nope"}};
       },
       "prompt pack category not found: nope"},
      {"linked entry changed",
       [](SavePackDraftInput& d) { Find(d, "mine/prompt/copy")->body = "new"; },
       "prompt pack is read-only: linked entry mine/prompt/copy must be detached before editing"},
      {"long category id",
       [](SavePackDraftInput& d) {
         // The label is filled in, so it is not the cause. The message covers id, label and order
         // together and does not say which of them failed.
         d.categories.push_back({.id = std::string(128, 'c'), .label = "C"});
       },
       "invalid prompt pack: category id, label, or order is invalid"},
      {"duplicate category",
       [](SavePackDraftInput& d) { d.categories.push_back(d.categories.front()); },
       "invalid prompt pack: duplicate category style"},
      {"pack category left out",
       [](SavePackDraftInput& d) {
         std::erase_if(d.categories, [](const Category& c) { return c.id == "kit"; });
       },
       "prompt pack is read-only: category kit cannot be deleted"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's edit does not leak into the next.
    SavePackDraftInput draft = Draft("mine");
    // Added at the end, which leaves "copy" as the first entry. The duplicate case relies on that,
    // since it repeats the front entry and expects its id in the message.
    draft.entries.push_back(secret);
    // Runs after the hidden entry is added, because one of the cases drops exactly that entry.
    c.change(draft);
    Result<PackContents> got = service_->SavePackDraft(ctx_, "mine", draft);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(RowStates("mine"), before) << c.name;
  }

  // Sent back unchanged, the linked copy stays linked; plain user entries left out go.
  SavePackDraftInput draft = Draft("mine");
  draft.entries.push_back(secret);
  Drop(draft, "mine/prompt/own");
  // "style" was added with source user, so unlike "kit" it may be left out.
  std::erase_if(draft.categories, [](const Category& c) { return c.id == "style"; });
  PLUVO_ASSERT_OK(service_->SavePackDraft(ctx_, "mine", draft));
  EXPECT_EQ(RowStates("mine"),
            (std::vector<std::string>{"mine/prompt/copy user ", "mine/prompt/packed user ",
                                      "mine/prompt/secret user mine/prompt/secret",
                                      "mine/prompt/source user "}));
  // The row keeps its own body and does not take over the text of the source it links to.
  EXPECT_EQ(Row("mine/prompt/copy").body, "Body of mine/copy\n");
  EXPECT_FALSE(repo_->GetCategory("mine", "style").ok());
  // A blank base revision is refused as missing input, with a message it shares with a missing
  // pack id, and is not reported as a conflict.
  EXPECT_EQ(service_->SavePackDraft(ctx_, "mine", {.base_revision = " "}).error().Message(),
            "invalid prompt pack: pack id and base revision are required");
}

TEST_P(PackDraftsTest, FlowsAreStoredReencodedAndNamedByTheirDefinition) {
  using workflow::graphtest::Edge, workflow::graphtest::Flow, workflow::graphtest::Graph,
      workflow::graphtest::Node;
  AddPack("mine");
  SavePackDraftInput draft = Draft("mine");
  const std::string body =
      Flow(Graph({Node("t", "text"), Node("img", "image", R"("config":{"prompt":"draw"})")},
                 {Edge("e", "t", "text", "img", "prompt")}),
           R"("name":" Named ","description":" D ")");
  // The entry has no name, title or description, so what the row holds for these must come from
  // the flow definition in the body.
  draft.entries.push_back({.id = "mine/flow/make", .kind = "flow", .slug = "make", .body = body});
  PLUVO_ASSERT_OK(service_->SavePackDraft(ctx_, "mine", draft));
  const repository::packs::PackEntryModel flow = Row("mine/flow/make");
  // The definition's name is trimmed and fills both name and title: " Named " is stored as "Named"
  // twice.
  EXPECT_EQ(flow.name + "|" + flow.title + "|" + flow.description, "Named|Named|D");
  Result<workflow::FlowDefinition> parsed = workflow::ParseFlowDefinition(flow.body);
  PLUVO_ASSERT_OK(parsed);
  // Encoding the parsed body again must give the same text plus a final newline, which shows that
  // the row holds the re-encoded form without spelling out its JSON here.
  EXPECT_EQ(flow.body, *workflow::MarshalFlowDefinition(*parsed) + "\n");

  // The save above changed the revision, so the old draft would fail with a conflict before its
  // broken body mattered.
  draft = Draft("mine");
  Find(draft, "mine/flow/make")->body = "{not json";
  Result<PackContents> broken = service_->SavePackDraft(ctx_, "mine", draft);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(Is(broken.error(), ErrInvalidPack()));
  // The error must answer to both checks: the general invalid-pack sentinel and the typed flow
  // error, which callers can take out of the chain.
  EXPECT_NE(As<FlowSaveValidationError>(broken.error()), nullptr);
}

TEST_P(PackDraftsTest, CreatePackEntryDraft) {
  AddPack("mine");
  AddCategory("mine", "style");
  struct Case {
    // The cases share one pack and run in order: the second "intro" is refused only because the
    // first one created the row.
    std::string kind, slug, category, want;  // want: "<name>|<title>|<metadata>" or the failure
  } cases[] = {
      {"prompt", "intro", "", "未命名提示词|未命名提示词|{\"category\":\"extra\"}"},
      {"prompt", "styled", " style ", "未命名提示词|未命名提示词|{\"category\":\"style\"}"},
      {"prompt", "lost", "nope", "prompt pack category not found: nope"},
      {"skill", "writer", "", "writer|未命名 Skill|{}"},
      {"skill", "styled-skill", "style",
       "invalid prompt pack: Skill drafts cannot select a prompt category"},
      {"flow", "make", "", "未命名工作流|未命名工作流|{}"},
      {"flow", "make2", "style",
       "invalid prompt pack: flow drafts cannot select a prompt category"},
      {"prompt", "intro", "", "prompt pack entry already exists: prompt/intro"},
      {"prompt", "a.b", "", "invalid prompt pack: prompt slug is invalid"},
  };
  for (const Case& c : cases) {
    Result<Entry> got = service_->CreatePackEntryDraft(ctx_, "mine", c.kind, c.slug, c.category);
    // Success and failure are both compared with want, so a case that ends the wrong way fails
    // without needing a separate flag.
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), c.want) << c.slug;
      continue;
    }
    EXPECT_EQ(got->name + "|" + got->title + "|" + internal::MustJSON(got->metadata), c.want)
        << c.slug;
  }
  // A new flow draft gets a body that already parses, with the default name as its title, so it
  // can be opened before anything is written into it.
  Result<workflow::FlowDefinition> flow = workflow::ParseFlowDefinition(Row("mine/flow/make").body);
  PLUVO_ASSERT_OK(flow);
  EXPECT_EQ(flow->title, "未命名工作流");
}

// The TEST_P bodies run only through this instantiation, once for each engine, so behavior that
// holds on just one of them shows up as a failure.
INSTANTIATE_TEST_SUITE_P(Engines, PackDraftsTest,
                         ::testing::Values(testing::TestEngine::kSQLite,
                                           testing::TestEngine::kPostgres),
                         testing::EngineName);

}  // namespace
}  // namespace pluvo::service::promptpacks
