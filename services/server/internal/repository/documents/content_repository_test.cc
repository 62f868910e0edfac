// The document content store on a real SQLite file and on the PostgreSQL test server: the
// writable-project check, the media rules of creation, stale versions reported by a flag,
// the heading-change guard and its three counts, media ownership, the section sync, and the
// folder writes.
#include "services/server/internal/repository/documents/content_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/documents/content_test_support.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/projects/document_record_repository.h"

namespace pluvo::repository::documents {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::At;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Observed;
using ::testing::Pair;
using testing::Raw;
using testing::Row;
using testing::Section;

// The content URL of the asset that SetUp links to p1 as ready. A write that embeds it passes the
// asset check, so a refusal in a test using it comes from the placement or ownership rules.
constexpr std::string_view kA1 = "/api/v1/media-assets/a1/content";

// Every row the store writes, as text, to tell that a refused or stale write changed nothing.
struct Tables {
  // Identities and contents are dumped for all projects, sections and folders for p1 alone,
  // because the latter two are read through project-scoped listings.
  std::vector<projects::DocumentIdentityModel> identities;
  std::vector<DocumentContentModel> contents;
  std::vector<DocumentSectionModel> sections;
  std::vector<DocumentFolderModel> folders;
};

// Fixture run once per database engine. Each test starts with the writable project p1 and its
// linked asset a1; the handles and seeding helpers come from the base class, and the helpers here
// add the before-and-after comparison of stored rows.
class ContentTest : public testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so control
    // comes back here. Without this line the seeding would go on against a database that was not
    // set up.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddLinkedAsset("p1", "a1");
  }

  Tables Dump() {
    Tables t;
    // Ordering by the key columns lets two dumps be compared index by index; without it the engine
    // could return equal tables in different orders.
    auto ids = db_->Select<projects::DocumentIdentityModel>(
        ctx_,
        "SELECT project_id, id, relative_path, content_hash, observation_status, observed_at "
        "FROM documents ORDER BY project_id, id");
    auto contents = db_->Select<DocumentContentModel>(
        ctx_,
        "SELECT project_id, document_id, version, sort_order, snapshot_json, created_at, "
        "updated_at FROM document_contents ORDER BY project_id, document_id");
    auto sections = sections_->ListProjectSections(ctx_, "p1");
    auto folders = contents_->ListFolders(ctx_, "p1");
    // The non-fatal check is needed because this function returns a value, and a fatal assertion
    // may only return from a void function. A failed read marks the test as failed and leaves its
    // vector empty.
    PLUVO_EXPECT_OK(ids);
    PLUVO_EXPECT_OK(contents);
    PLUVO_EXPECT_OK(sections);
    PLUVO_EXPECT_OK(folders);
    if (ids.ok()) t.identities = *ids;
    if (contents.ok()) t.contents = *contents;
    if (sections.ok()) t.sections = *sections;
    if (folders.ok()) t.folders = *folders;
    return t;
  }

  // The sizes are asserted before each loop so that indexing into b stays in range; a failed
  // assertion ends only this helper, not the calling test. Sections compare as whole models, the
  // other tables by the columns a write would touch, such as hash, version, snapshot and times.
  void ExpectSame(const Tables& a, const Tables& b) {
    ASSERT_EQ(a.identities.size(), b.identities.size());
    for (size_t i = 0; i < a.identities.size(); ++i) {
      EXPECT_EQ(a.identities[i].content_hash, b.identities[i].content_hash);
      EXPECT_EQ(a.identities[i].observed_at, b.identities[i].observed_at);
    }
    ASSERT_EQ(a.contents.size(), b.contents.size());
    for (size_t i = 0; i < a.contents.size(); ++i) {
      EXPECT_EQ(a.contents[i].version, b.contents[i].version);
      EXPECT_EQ(a.contents[i].snapshot_json, b.contents[i].snapshot_json);
      EXPECT_EQ(a.contents[i].updated_at, b.contents[i].updated_at);
    }
    EXPECT_EQ(a.sections, b.sections);
    ASSERT_EQ(a.folders.size(), b.folders.size());
    for (size_t i = 0; i < a.folders.size(); ++i) {
      EXPECT_EQ(a.folders[i].id, b.folders[i].id);
      EXPECT_EQ(a.folders[i].parent_id, b.folders[i].parent_id);
      EXPECT_EQ(a.folders[i].sort_order, b.folders[i].sort_order);
      EXPECT_EQ(a.folders[i].updated_at, b.folders[i].updated_at);
    }
  }

  // d1 at version 1 with sections s1 and s2.
  void CreateTwoSections() {
    CreateOK(Row("p1", "d1", 1, {Raw("intro"), Section("s1", "## One"), Section("s2", "## Two")}),
             {Observed("p1", "d1", "s1", 2), Observed("p1", "d1", "s2", 4)});
  }
};

TEST_P(ContentTest, MediaBeforeTheFirstMarkerIsRefusedAtCreation) {
  // The URL stands in a raw block with no section marker before it, so it belongs to no section.
  // Since a1 is ready and linked, the placement rule alone can refuse the write.
  Error err = contents_->Create(ctx_, Row("p1", "d1", 1, {Raw(std::string(kA1))}, {"a1"}), "h", {});
  EXPECT_EQ(err.Message(), "document association prevents change: 新增素材需要位于已命名标题下");
  // The message carries the sentinel's text as a prefix and the detail after it, while Is still
  // matches the sentinel through the wrap. Callers can thus branch on the kind without parsing the
  // text.
  EXPECT_TRUE(Is(err, ErrDocumentAssociation));
  // Both tables must be empty: an identity row left behind without its content row would mean the
  // refusal did not undo the whole transaction.
  EXPECT_TRUE(Dump().contents.empty());
  EXPECT_TRUE(Dump().identities.empty());
}

TEST_P(ContentTest, EmbeddedAssetsMustBeReadyAndLinkedToTheProject) {
  AddProject("p2");
  // Each seeded asset misses exactly one condition. "unlinked" belongs to p1 but has no link,
  // "pending" is linked but not ready, and "elsewhere" is ready but linked to another project.
  // Belonging to the project is not enough for a content write.
  AddAsset("unlinked", "p1");
  AddAsset("pending", "p1", "", "pending");
  Link("p1", "pending");
  AddLinkedAsset("p2", "elsewhere");
  struct Case {
    std::string asset;
    bool ok;
  } cases[] = {{"a1", true},
               {"unlinked", false},
               {"pending", false},
               {"elsewhere", false},
               {"absent", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset);
    // Each case gets its own document id, and from it its own section id (d1 gives sd1), because a
    // section id may be held by one document of a project only. The cases therefore cannot
    // influence each other.
    std::string doc = "d" + std::to_string(++n);
    // The URL follows the heading inside a named section, so the placement rule is met and the
    // outcome depends on the asset's state alone.
    std::string text = "## S\n/api/v1/media-assets/" + c.asset + "/content";
    Error err =
        contents_->Create(ctx_, Row("p1", doc, 1, {Raw(""), Section("s" + doc, text)}, {c.asset}),
                          "h", {Observed("p1", doc, "s" + doc)});
    if (c.ok) {
      PLUVO_EXPECT_OK(err);
      EXPECT_EQ(Sections("p1", doc).size(), 1u);
    } else {
      EXPECT_EQ(err.Message(), "文档素材不存在、已删除或未关联当前项目：" + c.asset);
      EXPECT_TRUE(IsRecordNotFound(contents_->Get(ctx_, "p1", doc).error()));
    }
  }
  // The same check works without a document write. Of the two ids only the one that fails is named
  // in the message.
  EXPECT_EQ(contents_->ValidateImportAssets(ctx_, "p1", {"a1", "unlinked"}).Message(),
            "文档素材不存在、已删除或未关联当前项目：unlinked");
  PLUVO_EXPECT_OK(contents_->ValidateImportAssets(ctx_, "p1", {"a1"}));
}

TEST_P(ContentTest, CreationRefusesAMovedReferenceAndADuplicateID) {
  CreateTwoSections();
  Tables before = Dump();
  Error err =
      contents_->CreateWithReferences(ctx_, Row("p1", "d2", 1, {Raw("x")}), {{"d1", 2}}, "h", {});
  EXPECT_TRUE(Is(err, ErrReferenceChanged)) << err.Message();
  EXPECT_EQ(err.Message(), "引用文档已变化，请重新预览");
  ExpectSame(before, Dump());
  // Repeating the creation with the right version succeeds, which also shows that the refused
  // attempt left no d2 behind to collide with.
  PLUVO_EXPECT_OK(
      contents_->CreateWithReferences(ctx_, Row("p1", "d2", 1, {Raw("x")}), {{"d1", 1}}, "h", {}));
  // The error is the engine's own duplicate-key error, whose text differs between databases, so
  // only the failure itself is checked.
  EXPECT_FALSE(contents_->Create(ctx_, Row("p1", "d2", 1, {Raw("y")}), "h", {}).ok());
}

TEST_P(ContentTest, WritesOfAProjectThatIsNotWritableChangeNothing) {
  AddProject("legacy", projects::kStorageModeLegacyFiles);
  AddProject("archived");
  // The status is set by a direct statement, after the project was added in its default state.
  // This project differs from "legacy" in what makes it read-only: its status, not its storage
  // mode.
  Exec("UPDATE projects SET status = 'archived' WHERE id = 'archived'");
  for (std::string project : {"legacy", "archived"}) {
    SCOPED_TRACE(project);
    Error err = contents_->Create(ctx_, Row(project, "d1", 1, {Raw("x")}), "h", {});
    // Both reasons for not being writable give the same sentinel, so a caller cannot tell an
    // archived project from a legacy one by it.
    EXPECT_TRUE(Is(err, domain::ErrLegacyProjectReadOnly)) << err.Message();
    DocumentFolderModel folder{.project_id = project, .id = "f1", .name = "F"};
    // Folder writes go through the same project check as document writes.
    EXPECT_TRUE(Is(contents_->SaveFolder(ctx_, folder, true), domain::ErrLegacyProjectReadOnly));
  }
  // A project without a row is reported as not found, not as read-only.
  EXPECT_TRUE(IsRecordNotFound(contents_->Create(ctx_, Row("nope", "d1", 1, {Raw("x")}), "h", {})));
}

TEST_P(ContentTest, AStaleExpectedVersionIsAFlagAndWritesNothing) {
  CreateTwoSections();
  // Each step expects the version the previous one stored: 2 over 1, 3 over 2, 4 over 3. The first
  // step also drops s1 and s2, which passes because nothing is linked to them.
  for (int v = 2; v <= 4; ++v) {
    ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", v, {Raw("intro")}), v - 1, "h", {}),
                testsupport::IsOkAndHolds(true));
  }
  Tables before = Dump();
  // The stored version is 4 and the write expects 3. The observation of s9 is there to catch a
  // section sync that runs in spite of the mismatch: the comparison below would then find an extra
  // section row.
  EXPECT_THAT(contents_->Update(ctx_, Row("p1", "d1", 4, {Raw("c")}), 3, "h5",
                                {Observed("p1", "d1", "s9")}),
              testsupport::IsOkAndHolds(false));
  // A stale version and an absent document give the same answer, because the flag only says that
  // no row had that id and version.
  EXPECT_THAT(contents_->Delete(ctx_, "p1", "d1", 3), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(contents_->Delete(ctx_, "p1", "gone", 1), testsupport::IsOkAndHolds(false));
  ExpectSame(before, Dump());
}

TEST_P(ContentTest, UpdateWritesTheRowTheIdentityAndTheSections) {
  CreateTwoSections();
  // The last two arguments of Observed are the status and the time step. s2 is missing from both
  // the body and the observations, so the write has to retire it.
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 2, {Raw("intro"), Section("s1", "## One")}),
                                1, "h2", {Observed("p1", "d1", "s1", 2, "active", 2)}),
              testsupport::IsOkAndHolds(true));
  auto row = contents_->Get(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->version, 2);
  EXPECT_EQ(row->updated_at, At(2));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents WHERE id = 'd1' AND content_hash = 'h2'"), 1);
  std::vector<DocumentSectionModel> sections = Sections("p1", "d1");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].section_id, "s1");
  EXPECT_EQ(sections[0].status, "active");
  EXPECT_EQ(sections[1].section_id, "s2");
  // A section that leaves the text keeps its row with status "missing" and takes the time of the
  // write; the row is not deleted, so the section can return later with its data.
  EXPECT_EQ(sections[1].status, "missing");
  EXPECT_EQ(sections[1].updated_at, At(2));
}

// A write may plan its statements its own way on PostgreSQL, but only for itself: the
// connection it goes back to the pool on, and a transaction it runs inside, plan as before.
TEST_P(ContentTest, AWriteLeavesThePlanningOfItsConnectionAsItFoundIt) {
  // plan_cache_mode is a PostgreSQL setting, so there is nothing to read on SQLite.
  if (GetParam() != projects::testing::TestEngine::kPostgres) GTEST_SKIP() << "PostgreSQL only";
  CreateTwoSections();
  db_->SetMaxOpenConns(1);  // the write's connection is the one read next
  // The handle is a parameter so that the same probe can read the setting from the pool and from
  // inside an open transaction.
  auto planning = [&](sqldb::Handle& h) {
    auto mode = h.Get<std::string>(ctx_, "SHOW plan_cache_mode");
    PLUVO_EXPECT_OK(mode);
    return mode.ok() ? *mode : "";
  };
  // Whatever the session starts with is the reference, so the test does not depend on how the
  // server is configured.
  const std::string before = planning(*db_);
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 2, {Raw("intro")}), 1, "h2", {}),
              testsupport::IsOkAndHolds(true));
  EXPECT_EQ(planning(*db_), before);
  // A refused write, too.
  const std::string absent = "## One\n/api/v1/media-assets/absent/content";
  // Expected version 2 matches the stored one, so the refusal comes from the absent asset and not
  // from a stale version. This covers the path where the write ends in an error and is rolled
  // back.
  EXPECT_EQ(
      contents_
          ->Update(ctx_, Row("p1", "d1", 3, {Raw("intro"), Section("s1", absent)}, {"absent"}), 2,
                   "h3", {Observed("p1", "d1", "s1", 2)})
          .error()
          .Message(),
      "文档素材不存在、已删除或未关联当前项目：absent");
  EXPECT_EQ(planning(*db_), before);

  Error err = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
    // The repository wants shared ownership, but the transaction's handle belongs to Transaction.
    // The empty deleter keeps the repository from destroying a handle it does not own, and
    // `inside` must not outlive this callback.
    DocumentContentRepository inside(std::shared_ptr<sqldb::Handle>(&tx, [](sqldb::Handle*) {}));
    // The stored version is still 2, since the refused write above kept nothing; that is why this
    // write produces version 3.
    PLUVO_ASSIGN_OR_RETURN(bool changed,
                           inside.Update(ctx_, Row("p1", "d1", 3, {Raw("intro")}), 2, "h3", {}));
    EXPECT_TRUE(changed);
    // The setting is read before the outer transaction ends. A value set with SET LOCAL lasts
    // until the end of the outermost transaction, so a write nested in one has to put the old
    // value back itself instead of relying on the commit.
    EXPECT_EQ(planning(tx), before);
    return Error();
  });
  PLUVO_EXPECT_OK(err);
  auto row = contents_->Get(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->version, 3);
}

// s1 removed (with its marker) from d1; what the links of s1 decide.
TEST_P(ContentTest, ASectionWithLinksCannotBeRemoved) {
  struct Case {
    std::string name;
    std::function<void()> seed;
    bool refused;
  };
  // Only links of the removed section s1 count, and only live or unfinished ones. A task's status
  // is compared without regard to case or surrounding blanks, so " Completed " is finished. A task
  // of the whole document names no section and does not hold s1.
  const std::vector<Case> cases = {
      {"candidate", [this] { AddCandidate("p1", "d1", "s1", "a1"); }, true},
      {"live selection", [this] { AddSelection("x", "p1", "d1", "s1", "a1"); }, true},
      {"soft-deleted selection", [this] { AddSelection("x", "p1", "d1", "s1", "a1", true); },
       false},
      {"running task", [this] { AddTask("t", "p1", "d1", "s1", "running"); }, true},
      {"completed in capitals with blanks",
       [this] { AddTask("t", "p1", "d1", "s1", " Completed "); }, false},
      {"canceled", [this] { AddTask("t", "p1", "d1", "s1", "canceled"); }, false},
      {"candidate of another section", [this] { AddCandidate("p1", "d1", "s2", "a1"); }, false},
      {"running task of the whole document",
       [this] { AddTask("t", "p1", "d1", std::nullopt, "running"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the documents takes their content and section rows along by cascade. The link
    // tables are cleared on their own, otherwise a link seeded by one case would decide the next.
    Exec("DELETE FROM documents");
    Exec("DELETE FROM generation_list_assets");
    Exec("DELETE FROM project_selected_assets");
    Exec("DELETE FROM generation_tasks");
    CreateTwoSections();
    c.seed();
    Tables before = Dump();
    auto next = Row("p1", "d1", 2, {Raw("intro"), Section("s2", "## Two")});
    auto changed = contents_->Update(ctx_, next, 1, "h2", {Observed("p1", "d1", "s2", 2)});
    // Taken after the update and before the delete below: for a refused case it must equal the
    // dump from before the update.
    auto deleted_before = Dump();
    if (c.refused) {
      ASSERT_FALSE(changed.ok());
      EXPECT_EQ(changed.error().Message(),
                "document association prevents change: 标题 s1 "
                "有候选、已选素材或未结束的任务，不能删除或改为段落");
      EXPECT_TRUE(Is(changed.error(), ErrDocumentAssociation));
      ExpectSame(before, deleted_before);
      // Deleting the whole document would remove s1 as well, so the same link blocks it. Version 1
      // is still the stored one, which makes this an error rather than the false of a stale
      // version.
      EXPECT_FALSE(contents_->Delete(ctx_, "p1", "d1", 1).ok());
      ExpectSame(before, Dump());
    } else {
      EXPECT_THAT(changed, testsupport::IsOkAndHolds(true));
    }
  }
}

// Among more removed sections than one statement takes, each kind of link is found on the
// sections past the first chunk too, and only the document's own links count.
TEST_P(ContentTest, ALinkAmongManyRemovedSectionsIsFound) {
  // Ten more than one statement takes, so that `last` falls into the second chunk. With a limit of
  // 100, for example, there would be 110 sections and `last` would be s109.
  const size_t count = internal::kSectionRowsPerStatement + 10;
  const std::string last = "s" + std::to_string(count - 1);
  struct Case {
    std::string name;
    std::function<void()> seed;
    bool refused;
  };
  // The last case gives a running task the same section id under document d2. It must not block
  // d1, so the lookup has to match the document as well as the section.
  const std::vector<Case> cases = {
      {"candidate", [&] { AddCandidate("p1", "d1", last, "a1"); }, true},
      {"live selection", [&] { AddSelection("x", "p1", "d1", last, "a1"); }, true},
      {"running task", [&] { AddTask("t", "p1", "d1", last, "running"); }, true},
      {"finished task", [&] { AddTask("t", "p1", "d1", last, "failed"); }, false},
      {"task of another document", [&] { AddTask("t", "p1", "d2", last, "running"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM documents");
    Exec("DELETE FROM generation_list_assets");
    Exec("DELETE FROM project_selected_assets");
    Exec("DELETE FROM generation_tasks");
    std::vector<DocumentSectionModel> observed;
    std::vector<testing::Block> body = {Raw("intro")};
    for (size_t i = 0; i < count; ++i) {
      const std::string id = "s" + std::to_string(i);
      observed.push_back(Observed("p1", "d1", id, static_cast<int>(i) + 2));
      body.push_back(Section(id, "## " + id));
    }
    CreateOK(Row("p1", "d1", 1, body), observed);
    c.seed();
    // All sections are dropped at once while only one has a link, and the message must name
    // exactly that one.
    auto changed = contents_->Update(ctx_, Row("p1", "d1", 2, {Raw("intro")}), 1, "h2", {});
    if (c.refused) {
      ASSERT_FALSE(changed.ok());
      EXPECT_EQ(changed.error().Message(),
                "document association prevents change: 标题 " + last +
                    " 有候选、已选素材或未结束的任务，不能删除或改为段落");
    } else {
      EXPECT_THAT(changed, testsupport::IsOkAndHolds(true));
    }
  }
}

TEST_P(ContentTest, AMarkerThatStaysKeepsItsSectionThroughTheGuard) {
  CreateTwoSections();
  // The candidate would block the removal of s1, so the update below passes only if the guard
  // treats s1 as still present.
  AddCandidate("p1", "d1", "s1", "a1");
  // The heading line became a paragraph; the marker line, observed as detached, stays.
  auto next = Row("p1", "d1", 2, {Raw("intro"), Section("s1", "One"), Section("s2", "## Two")});
  EXPECT_THAT(
      contents_->Update(ctx_, next, 1, "h2",
                        {Observed("p1", "d1", "s1", 2, "detached"), Observed("p1", "d1", "s2", 4)}),
      testsupport::IsOkAndHolds(true));
  // The sync stores the observed status as given; the section is now "detached", not "missing",
  // because its marker was seen.
  EXPECT_EQ(Sections("p1", "d1")[0].status, "detached");
}

TEST_P(ContentTest, MediaOwnershipAcrossRemovedSections) {
  AddLinkedAsset("p1", "a2");
  const std::string a1(kA1);
  const std::string a2 = "/api/v1/media-assets/a2/content";
  struct Case {
    std::string name;
    std::vector<testing::Block> before;
    std::vector<testing::Block> after;
    std::vector<std::string> after_sections;
    std::string refusal;  // empty when the write passes
  };
  // Ownership is compared between the stored and the new text. In the first case a1 goes from s1
  // to s2 while s1 is removed, which is refused; if a1 leaves together with s1, the write passes.
  // Media before the first marker may stay if it was there already, but may not be added, even
  // when the same asset also remains under a heading. A URL inside code marks is not media.
  const std::vector<Case> cases = {
      {"moved from a removed heading into the next section",
       {Raw(""), Section("s1", "## One\n" + a1), Section("s2", "## Two")},
       {Raw(""), Section("s2", "## Two\n" + a1)},
       {"s2"},
       "删除标题会改变素材 a1 的归属；请先移动素材或连同正文删除"},
      {"removed with its heading",
       {Raw(""), Section("s1", "## One\n" + a1), Section("s2", "## Two")},
       {Raw(""), Section("s2", "## Two")},
       {"s2"},
       ""},
      {"preamble media that stays",
       {Raw(a2), Section("s1", "## One")},
       {Raw(a2 + "\nmore"), Section("s1", "## One")},
       {"s1"},
       ""},
      {"new preamble media",
       {Raw(""), Section("s1", "## One\n" + a1)},
       {Raw(a1), Section("s1", "## One\n" + a1)},
       {"s1"},
       "素材 a1 需要位于一个已命名标题下"},
      {"a reference in code belongs to no section",
       {Raw(""), Section("s1", "## One")},
       {Raw("`" + a1 + "`"), Section("s1", "## One")},
       {"s1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM documents");
    // The stored rows are seeded as they were, whatever the creation rules would say now.
    Exec(
        "INSERT INTO documents (project_id, id, relative_path, content_hash, "
        "observation_status, observed_at) VALUES ('p1', 'd1', '', 'h', 'present', ?)",
        At(0));
    // Only the identity and content rows are inserted, no section rows. The guard therefore has to
    // learn the former owners of the media from the stored snapshot.
    DocumentContentModel old = Row("p1", "d1", 1, c.before);
    Exec(
        "INSERT INTO document_contents (project_id, document_id, version, sort_order, "
        "snapshot_json, created_at, updated_at) VALUES ('p1', 'd1', 1, 0, ?, ?, ?)",
        old.snapshot_json, At(0), At(0));
    std::vector<DocumentSectionModel> observed;
    for (const std::string& s : c.after_sections) observed.push_back(Observed("p1", "d1", s));
    std::vector<std::string> assets;
    for (const testing::Block& b : c.after) {
      // The text is searched for "a1/", which is part of the URL, so the code case lists a1 too
      // and still passes because the asset is ready. An asset in two blocks is listed twice: "new
      // preamble media" yields a1, a1.
      if (b.text.find("a1/") != std::string::npos) assets.push_back("a1");
      if (b.text.find("a2/") != std::string::npos) assets.push_back("a2");
    }
    auto changed = contents_->Update(ctx_, Row("p1", "d1", 2, c.after, assets), 1, "h", observed);
    // An empty refusal stands for a write that must pass, so each case needs just one field for
    // its outcome.
    if (c.refusal.empty()) {
      EXPECT_THAT(changed, testsupport::IsOkAndHolds(true));
    } else {
      ASSERT_FALSE(changed.ok());
      EXPECT_EQ(changed.error().Message(), "document association prevents change: " + c.refusal);
    }
  }
}

TEST_P(ContentTest, SectionSyncMarksMissingKeepsCuratedColumnsAndDeletedRows) {
  CreateOK(Row("p1", "d1", 1,
               {Raw(""), Section("s1", "## One"), Section("s2", "## Two"), Section("s3", "## 3")}),
           {Observed("p1", "d1", "s1", 2), Observed("p1", "d1", "s2", 4),
            Observed("p1", "d1", "s3", 6)});
  // These columns are set behind the store's back to values the observations do not carry, so
  // their survival shows that the sync leaves them alone.
  Exec(
      "UPDATE document_sections SET subtype = 'hero', metadata_json = '{\"k\":1}' "
      "WHERE section_id = 's2'");
  // "deleted" is final for the sync. The whole row is kept for comparison, so a change to any of
  // its columns would show.
  Exec("UPDATE document_sections SET status = 'deleted' WHERE section_id = 's3'");
  DocumentSectionModel deleted = Sections("p1", "d1")[2];

  // Both s2 and s3 are absent from this write, but only s2 turns "missing"; s3 stays "deleted"
  // with its old times.
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 2, {Raw(""), Section("s1", "## One")}), 1,
                                "h", {Observed("p1", "d1", "s1", 2, "active", 2)}),
              testsupport::IsOkAndHolds(true));
  std::vector<DocumentSectionModel> rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].status, "missing");
  EXPECT_EQ(rows[2], deleted);

  // s2 returns; s3's marker returns too but the deleted row stays as it was.
  ASSERT_THAT(
      contents_->Update(
          ctx_,
          Row("p1", "d1", 3,
              {Raw(""), Section("s1", "## One"), Section("s2", "## Two!"), Section("s3", "## 3")}),
          2, "h",
          {Observed("p1", "d1", "s1", 2, "active", 3), Observed("p1", "d1", "s2", 4, "active", 3),
           Observed("p1", "d1", "s3", 6, "active", 3)}),
      testsupport::IsOkAndHolds(true));
  rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), 3u);
  // The returning section reuses its row: the status and update time are new, while the creation
  // time stays At(0) from the first write and the two hand-set columns are kept.
  EXPECT_EQ(rows[1].status, "active");
  EXPECT_EQ(rows[1].subtype, "hero");
  EXPECT_EQ(rows[1].metadata_json, "{\"k\":1}");
  EXPECT_EQ(rows[1].created_at, At(0));
  EXPECT_EQ(rows[1].updated_at, At(3));
  EXPECT_EQ(rows[2], deleted);
}

// What each write does to the rows: an unchanged section takes the observation's times, a
// changed one its new columns, and a section gone since an earlier write keeps the time it
// went missing.
TEST_P(ContentTest, SectionSyncMarksMissingOnlySectionsThatWerePresent) {
  // The section rows come from the observations passed in, not from parsing the text, so an empty
  // body is enough for tests of the sync alone.
  CreateOK(Row("p1", "d1", 1, {Raw("")}),
           {Observed("p1", "d1", "s1", 2, "active", 1), Observed("p1", "d1", "s2", 4, "active", 1),
            Observed("p1", "d1", "s3", 6, "active", 1)});
  DocumentSectionModel moved = Observed("p1", "d1", "s2", 5, "active", 2);
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 2, {Raw("")}), 1, "h",
                                {Observed("p1", "d1", "s1", 2, "active", 2), moved}),
              testsupport::IsOkAndHolds(true));
  // s3 is absent for the second time here. It is already "missing" since the write at At(2), so
  // this write at At(3) must not touch its row.
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 3, {Raw("")}), 2, "h",
                                {Observed("p1", "d1", "s1", 2, "active", 3),
                                 Observed("p1", "d1", "s2", 5, "active", 3)}),
              testsupport::IsOkAndHolds(true));
  std::vector<DocumentSectionModel> rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "active");
  EXPECT_EQ(rows[0].updated_at, At(3));
  EXPECT_EQ(rows[0].last_seen_at, At(3));
  EXPECT_EQ(rows[1].line_start, 5);
  EXPECT_EQ(rows[1].updated_at, At(3));
  EXPECT_EQ(rows[1].created_at, At(1));
  EXPECT_EQ(rows[2].status, "missing");
  // The update time tells when the section went missing and last_seen_at when it was last in the
  // text: At(2) and At(1).
  EXPECT_EQ(rows[2].updated_at, At(2));
  EXPECT_EQ(rows[2].last_seen_at, At(1));
}

// Every status but 'deleted' and 'missing' counts as present, the ones either side of those
// two included: each such row goes missing when the text drops it, a deleted or missing row
// keeps its time, and another document's rows stay as they are.
TEST_P(ContentTest, SectionSyncTakesEveryStatusButDeletedAndMissingAsPresent) {
  struct Case {
    std::string status;
    bool present;
  };
  // The match is exact, with no trimming or case folding: "deleted " and "Missing" count as
  // present. The values next to the two excluded ones in sort order, such as "missin" and
  // "missingx", would expose a range condition that cuts off too much, and "" and "zz" cover the
  // two ends.
  const std::vector<Case> cases = {
      {"active", true},   {"detached", true}, {"duplicated", true}, {"", true},
      {"deleted", false}, {"deleted ", true}, {"deletedx", true},   {"missin", true},
      {"missing", false}, {"missingx", true}, {"Missing", true},    {"zz", true},
  };
  std::vector<DocumentSectionModel> observed;
  for (size_t i = 0; i < cases.size(); ++i) {
    observed.push_back(
        Observed("p1", "d1", "s" + std::to_string(i), static_cast<int>(i) + 1, "active", 1));
  }
  CreateOK(Row("p1", "d1", 1, {Raw("")}), observed);
  CreateOK(Row("p1", "d2", 1, {Raw("")}), {Observed("p1", "d2", "t1", 1, "active", 1)});
  for (size_t i = 0; i < cases.size(); ++i) {
    // The statuses are written directly because most of them are not ones the other tests let an
    // observation carry.
    Exec("UPDATE document_sections SET status = '" + cases[i].status + "' WHERE section_id = 's" +
         std::to_string(i) + "'");
  }
  const std::vector<DocumentSectionModel> other = Sections("p1", "d2");

  // The only section observed is a new one, so all twelve seeded sections are absent from this
  // write; it adds the thirteenth row expected below.
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 2, {Raw("")}), 1, "h",
                                {Observed("p1", "d1", "s99", 1, "active", 2)}),
              testsupport::IsOkAndHolds(true));
  std::vector<DocumentSectionModel> rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("status '" + c.status + "'");
    // Rows are found by id, since the listing need not follow the order of the cases; as text, for
    // instance, s10 sorts before s2.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const DocumentSectionModel& r) {
      return r.section_id == "s" + std::to_string(i);
    });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->status, c.present ? "missing" : c.status);
    EXPECT_EQ(row->updated_at, c.present ? At(2) : At(1));
  }
  EXPECT_EQ(Sections("p1", "d2"), other);
}

// More sections than one statement takes: only the one left out goes missing.
TEST_P(ContentTest, SectionSyncOfALongDocumentMarksOnlyTheGoneSection) {
  std::vector<DocumentSectionModel> observed;
  // The inclusive bound gives eleven sections more than one statement takes. The last of them,
  // numbered kSectionRowsPerStatement + 10, is the one removed below, so the gone section lies
  // past the first chunk.
  for (size_t i = 0; i <= internal::kSectionRowsPerStatement + 10; ++i) {
    observed.push_back(
        Observed("p1", "d1", "s" + std::to_string(i), static_cast<int>(i) + 1, "active", 1));
  }
  CreateOK(Row("p1", "d1", 1, {Raw("")}), observed);
  observed.pop_back();
  for (DocumentSectionModel& s : observed) {
    s.updated_at = At(2);
    s.last_seen_at = At(2);
  }
  // One changed section among unchanged ones: the count of 1 further down shows that its new hash
  // reached its own row and no other.
  observed[7].content_hash = "changed";
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 2, {Raw("")}), 1, "h", observed),
              testsupport::IsOkAndHolds(true));
  int64_t gone =
      Count("SELECT COUNT(*) FROM document_sections WHERE status = 'missing' AND section_id = 's" +
            std::to_string(internal::kSectionRowsPerStatement + 10) + "'");
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM document_sections WHERE status = 'active'"),
            static_cast<int64_t>(observed.size()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM document_sections WHERE content_hash = 'changed'"), 1);
  std::vector<DocumentSectionModel> rows = Sections("p1", "d1");
  for (const DocumentSectionModel& row : rows) {
    if (row.status == "active") {
      EXPECT_EQ(row.last_seen_at, At(2)) << row.section_id;
    }
  }
}

// A long document's sections as a save and as a text marked afresh leave them, where the
// document's rows are written in one statement each and where a present row of another status
// has them written by id: a section seen again takes the new times, a changed one its
// columns, a gone one goes missing and keeps the time it was last seen, a deleted or missing
// row stays as it was, and another document's rows are left alone.
TEST_P(ContentTest, SectionSyncOfALongDocumentWritesTheSameRowsEitherWay) {
  struct Case {
    std::string name;
    std::string odd_status;  // of s5, when set
    bool marked_afresh;      // every section replaced by a new one
  };
  const std::vector<Case> cases = {
      {"save", "", false},
      {"save, a row of another status", "zz", false},
      {"marked afresh", "", true},
      {"marked afresh, a row of another status", "zz", true},
  };
  constexpr int kSections = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM document_contents");
    Exec("DELETE FROM document_sections");
    Exec("DELETE FROM documents");
    std::vector<DocumentSectionModel> observed;
    for (int i = 0; i < kSections; ++i) {
      observed.push_back(Observed("p1", "d1", "s" + std::to_string(i), i + 1, "active", 1));
    }
    // Two sections start with a status other than "active", to show that a save keeps each
    // observed status instead of writing "active" for all.
    observed[1].status = "detached";
    observed[1].heading_level = 0;
    observed[2].status = "duplicated";
    CreateOK(Row("p1", "d1", 1, {Raw("")}), observed);
    CreateOK(Row("p1", "d2", 1, {Raw("")}), {Observed("p1", "d2", "t1", 1, "active", 1)});
    // The observations still list s3 and s4. In a plain save the missing s4 comes back as
    // "active", while the deleted s3 does not.
    Exec("UPDATE document_sections SET status = 'deleted' WHERE section_id = 's3'");
    Exec("UPDATE document_sections SET status = 'missing' WHERE section_id = 's4'");
    if (!c.odd_status.empty()) {
      Exec("UPDATE document_sections SET status = '" + c.odd_status + "' WHERE section_id = 's5'");
      // The observation takes the odd status as well, so s5 is seen again with the status it
      // already has and must still have it after a save.
      observed[5].status = c.odd_status;
    }
    const std::vector<DocumentSectionModel> other = Sections("p1", "d2");
    std::map<std::string, DocumentSectionModel> before;
    for (DocumentSectionModel& row : Sections("p1", "d1")) before[row.section_id] = row;

    observed.pop_back();  // s11 is gone either way
    for (DocumentSectionModel& s : observed) {
      // Only the first letter of the id changes, s7 to n7, so every old section is gone and every
      // observed one is new, while the other observed columns stay as they were.
      if (c.marked_afresh) s.section_id = "n" + s.section_id.substr(1);
      s.updated_at = At(2);
      s.last_seen_at = At(2);
    }
    // The hash changes at index 6. In a save that updates s6; in a text marked afresh the hash
    // belongs to n6, and the old row s6 keeps its own.
    observed[6].content_hash = "changed";
    ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d1", 2, {Raw("")}), 1, "h", observed),
                testsupport::IsOkAndHolds(true));

    std::map<std::string, DocumentSectionModel> rows;
    for (DocumentSectionModel& row : Sections("p1", "d1")) rows[row.section_id] = row;
    // Marked afresh, the 12 old rows stay and 11 new ones join them, 23 in all. A save adds no
    // row, so 12 remain.
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.marked_afresh ? 2 * kSections - 1 : kSections));
    for (int i = 0; i < kSections; ++i) {
      const std::string id = "s" + std::to_string(i);
      SCOPED_TRACE(id);
      const DocumentSectionModel& row = rows[id];
      // A missing section seen again returns; one no longer in the text stays missing.
      if (i == 3 || (i == 4 && c.marked_afresh)) {
        EXPECT_EQ(row, before[id]);
        continue;
      }
      // In a save just s11 is gone, the one popped above; in a text marked afresh it is each old
      // section.
      const bool gone = c.marked_afresh || i == kSections - 1;
      EXPECT_EQ(row.updated_at, At(2));
      EXPECT_EQ(row.last_seen_at, gone ? At(1) : At(2));
      EXPECT_EQ(row.created_at, At(1));
      // "gone" is tested first because it overrides the rest: a detached, duplicated or oddly
      // marked section that leaves the text ends up "missing" like any other.
      const std::string status = gone                              ? "missing"
                                 : i == 1                          ? "detached"
                                 : i == 2                          ? "duplicated"
                                 : i == 5 && !c.odd_status.empty() ? c.odd_status
                                                                   : "active";
      EXPECT_EQ(row.status, status);
      EXPECT_EQ(row.content_hash, i == 6 && !c.marked_afresh ? "changed" : "hash-" + id);
    }
    if (c.marked_afresh) {
      for (const DocumentSectionModel& s : observed) {
        SCOPED_TRACE(s.section_id);
        const DocumentSectionModel& row = rows[s.section_id];
        EXPECT_EQ(row.status, s.status);
        EXPECT_EQ(row.last_seen_at, At(2));
        // New rows still carry hashes built from the old ids, such as "hash-s7" for n7, because
        // the ids were renamed after the observations were made. The observation is therefore the
        // value to compare with.
        EXPECT_EQ(row.content_hash, s.content_hash);
      }
    }
    EXPECT_EQ(Sections("p1", "d2"), other);
  }
}

TEST_P(ContentTest, OneIDObservedTwiceInAWriteIsStoredOnce) {
  // Observation reports a repeated marker twice; both engines must take the write.
  CreateOK(Row("p1", "d1", 1, {Raw(""), Section("s1", "## One\n\n## Again")}),
           {Observed("p1", "d1", "s1", 2), Observed("p1", "d1", "s1", 4, "duplicated")});
  std::vector<DocumentSectionModel> rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "duplicated");
  EXPECT_EQ(rows[0].line_start, 4);
}

TEST_P(ContentTest, DeleteRemovesTheDocumentWithItsSections) {
  CreateTwoSections();
  // A soft-deleted selection does not count as a link, so it must not hold the document back.
  AddSelection("gone", "p1", "d1", "s1", "a1", /*deleted=*/true);
  EXPECT_THAT(contents_->Delete(ctx_, "p1", "d1", 1), testsupport::IsOkAndHolds(true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM document_contents"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM document_sections"), 0);
}

TEST_P(ContentTest, ListAndGetReadTheProjectsRows) {
  DocumentContentModel b = Row("p1", "b", 1, {Raw("b")});
  DocumentContentModel a = Row("p1", "a", 1, {Raw("a")});
  // The order by id would put "a" first. With sort order 1 against 0 it comes second, which shows
  // that the sort order is compared before the id.
  a.sort_order = 1;
  CreateOK(b, {});
  CreateOK(a, {});
  auto rows = contents_->List(ctx_, "p1");
  PLUVO_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].document_id, "b");
  EXPECT_EQ((*rows)[1].document_id, "a");
  EXPECT_TRUE(IsRecordNotFound(contents_->Get(ctx_, "p1", "c").error()));

  // The listing without snapshots is the listing, each row with its snapshot left out.
  auto keys = contents_->ListWithoutSnapshots(ctx_, "p1");
  PLUVO_ASSERT_OK(keys);
  ASSERT_EQ(keys->size(), rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    const DocumentContentModel& want = (*rows)[i];
    EXPECT_EQ((*keys)[i].document_id, want.document_id);
    EXPECT_EQ((*keys)[i].version, want.version);
    EXPECT_EQ((*keys)[i].sort_order, want.sort_order);
    EXPECT_EQ((*keys)[i].created_at, want.created_at);
    EXPECT_EQ((*keys)[i].updated_at, want.updated_at);
    EXPECT_EQ((*keys)[i].snapshot_json, "");
  }
  // "c" has no row and is left out without an error, unlike Get, which reports it as not found.
  auto named = contents_->ListByIDs(ctx_, "p1", {"a", "c"});
  PLUVO_ASSERT_OK(named);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].document_id, "a");
  EXPECT_EQ((*named)[0].snapshot_json, a.snapshot_json);
  // The id exists, but in p1. The project is part of the lookup, so the answer is an empty list.
  EXPECT_THAT(contents_->ListByIDs(ctx_, "p2", {"a"}), testsupport::IsOkAndHolds(IsEmpty()));
}

// The keys of every row, as ScanKeys gives them, by way of a plain scan or of one that
// brings the folders along.
struct ScannedKey {
  // An owned string, because the texts in DocumentContentKeys are valid only during the callback
  // that receives them.
  std::string id;
  int64_t version = 0;
  int64_t sort_order = 0;
  Time created_at;
  Time updated_at;
};

Result<std::vector<ScannedKey>> ScanAll(const DocumentContentRepository& contents,
                                        const Context& ctx, bool with_folders) {
  std::vector<ScannedKey> out;
  std::vector<DocumentFolderModel> folders;
  Error err = contents.ScanKeys(
      ctx, "p1",
      [&](const DocumentContentKeys& keys) -> Error {
        // RowOfKeys turns the keys into owned values and reads the times in whichever form the
        // engine gave them. If it fails, the error leaves the callback and ends the scan.
        PLUVO_ASSIGN_OR_RETURN(DocumentContentModel row,
                               DocumentContentRepository::RowOfKeys("p1", keys));
        out.push_back(
            {row.document_id, row.version, row.sort_order, row.created_at, row.updated_at});
        return Error();
      },
      with_folders ? &folders : nullptr);
  if (err) return err;
  return out;
}

TEST_P(ContentTest, ScanKeysFollowsTheListingOrderWhateverOrderTheRowsWereStoredIn) {
  // Stored out of order, with ids that sort differently by bytes than by letters: capitals
  // before small letters, digits before both, a multibyte letter after every ASCII byte.
  struct Stored {
    std::string id;
    int64_t sort_order;
  };
  // The sort orders -1, 1 and 2 move z, Z and a away from their place by id; all other rows share
  // 0 and are ordered by id alone.
  const std::vector<Stored> stored = {{"b", 0},  {"é", 0},  {"a", 2}, {"B", 0},
                                      {"a0", 0}, {"10", 0}, {"9", 0}, {"z", -1},
                                      {"ab", 0}, {"Z", 1},  {"A", 0}, {"éa", 0}};
  for (const Stored& s : stored) {
    DocumentContentModel row = Row("p1", s.id, 1, {Raw(s.id)});
    row.sort_order = s.sort_order;
    CreateOK(row, {});
  }
  // A rewrite moves a row on disk in some engines: "ab" goes to the end of what is stored.
  DocumentContentModel ab = Row("p1", "ab", 2, {Raw("ab again")});
  EXPECT_THAT(contents_->Update(ctx_, ab, 1, "h2", {}), testsupport::IsOkAndHolds(true));

  auto listed = contents_->List(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  std::vector<std::string> listed_ids;
  for (const DocumentContentModel& row : *listed) listed_ids.push_back(row.document_id);
  // Within sort order 0 the ids compare byte by byte: "10" precedes "9" because '1' is less than
  // '9', and "a0" precedes "ab". The first byte of "é" is above every ASCII byte, so it follows
  // "b". A locale-aware collation would give another order.
  EXPECT_THAT(listed_ids,
              ElementsAre("z", "10", "9", "A", "B", "a0", "ab", "b", "é", "éa", "Z", "a"));

  // Both ways of reading are compared with List, since asking for folders may send the keys query
  // down a different path, as part of a batch.
  for (bool with_folders : {false, true}) {
    SCOPED_TRACE(with_folders ? "with folders" : "keys alone");
    auto scanned = ScanAll(*contents_, ctx_, with_folders);
    PLUVO_ASSERT_OK(scanned);
    ASSERT_EQ(scanned->size(), listed->size());
    for (size_t i = 0; i < listed->size(); ++i) {
      const DocumentContentModel& row = (*listed)[i];
      EXPECT_EQ((*scanned)[i].id, row.document_id) << i;
      EXPECT_EQ((*scanned)[i].version, row.version) << row.document_id;
      EXPECT_EQ((*scanned)[i].sort_order, row.sort_order) << row.document_id;
      EXPECT_EQ((*scanned)[i].created_at, row.created_at) << row.document_id;
      EXPECT_EQ((*scanned)[i].updated_at, row.updated_at) << row.document_id;
    }
  }

  // An error of fn ends the scan with it, and a stop ends it cleanly: no row after it is
  // handed on.
  for (bool stop : {false, true}) {
    for (bool with_folders : {false, true}) {
      SCOPED_TRACE(std::string(stop ? "stop" : "error") + (with_folders ? ", folders" : ""));
      int calls = 0;
      std::vector<DocumentFolderModel> folders;
      Error err = contents_->ScanKeys(
          ctx_, "p1",
          [&](const DocumentContentKeys&) -> Error {
            // The third of twelve rows ends the scan, so exactly three calls show that rows
            // already fetched are not handed on either.
            if (++calls != 3) return Error();
            return stop ? sqldb::Handle::StopRows() : Errorf("stop here");
          },
          with_folders ? &folders : nullptr);
      // StopRows ends the scan early without being a failure: ScanKeys returns no error, whose
      // message is empty. An ordinary error comes back unchanged.
      EXPECT_EQ(err.Message(), stop ? "" : "stop here");
      EXPECT_EQ(calls, 3);
    }
  }
}

std::vector<std::pair<std::string, int64_t>> Orders(const std::vector<DocumentFolderModel>& fs) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const DocumentFolderModel& f : fs) out.emplace_back(f.id, f.sort_order);
  return out;
}

TEST_P(ContentTest, SavingAFolderShiftsItsLaterSiblings) {
  // Each folder is added at the end, at places 0 to 3, so no sibling has to move yet.
  for (int i = 0; i < 4; ++i) {
    PLUVO_ASSERT_OK(contents_->SaveFolder(ctx_,
                                          {.project_id = "p1",
                                           .id = "f" + std::to_string(i),
                                           .name = "F",
                                           .sort_order = i,
                                           .created_at = At(0),
                                           .updated_at = At(0)},
                                          true));
  }
  // Place 2 is taken by f2, so f2 moves to 3 and f3 to 4, while f0 and f1 before it stay where
  // they are.
  PLUVO_ASSERT_OK(contents_->SaveFolder(
      ctx_, {.project_id = "p1", .id = "new", .name = "N", .sort_order = 2}, true));
  auto folders = contents_->ListFolders(ctx_, "p1");
  PLUVO_ASSERT_OK(folders);
  EXPECT_THAT(Orders(*folders), ElementsAre(Pair("f0", 0), Pair("f1", 1), Pair("new", 2),
                                            Pair("f2", 3), Pair("f3", 4)));
  EXPECT_EQ((*folders)[3].updated_at, At(0)) << "the shift leaves update times alone";

  Tables before = Dump();
  // f2 already stands at 3 after the shift, so saving it with the same place must not push f3
  // further down; only its name and update time change.
  PLUVO_ASSERT_OK(contents_->SaveFolder(
      ctx_,
      {.project_id = "p1", .id = "f2", .name = "Renamed", .sort_order = 3, .updated_at = At(9)},
      false));
  auto renamed = contents_->ListFolders(ctx_, "p1");
  PLUVO_ASSERT_OK(renamed);
  EXPECT_EQ(Orders(*renamed), Orders(before.folders));
  EXPECT_EQ((*renamed)[3].name, "Renamed");
  // An update does not create the folder when it is missing, so a folder deleted meanwhile does
  // not come back.
  EXPECT_TRUE(IsRecordNotFound(
      contents_->SaveFolder(ctx_, {.project_id = "p1", .id = "nope", .name = "N"}, false)));
}

TEST_P(ContentTest, DeletingAFolderRewritesItsDocumentsOrNothing) {
  PLUVO_ASSERT_OK(contents_->SaveFolder(ctx_, {.project_id = "p1", .id = "f", .name = "F"}, true));
  PLUVO_ASSERT_OK(contents_->SaveFolder(
      ctx_, {.project_id = "p1", .id = "child", .name = "C", .parent_id = "f", .updated_at = At(1)},
      true));
  CreateOK(Row("p1", "d1", 1, {Raw("in f")}), {});
  CreateOK(Row("p1", "d2", 1, {Raw("in f too")}), {});
  // d2 changed after the caller read it.
  ASSERT_THAT(contents_->Update(ctx_, Row("p1", "d2", 2, {Raw("moved on")}), 1, "h", {}),
              testsupport::IsOkAndHolds(true));

  Tables before = Dump();
  // Each rewritten row must be exactly one version after the stored one. d1 at 2 follows 1 and
  // would pass, but d2 at 2 equals the stored version, and that one misfit must undo the whole
  // deletion, d1's rewrite included.
  std::vector<DocumentContentModel> rewritten = {Row("p1", "d1", 2, {Raw("out")}),
                                                 Row("p1", "d2", 2, {Raw("out")})};
  Error err = contents_->DeleteFolder(ctx_, "p1", "f", "", rewritten);
  EXPECT_TRUE(Is(err, ErrInvalidTransaction)) << err.Message();
  EXPECT_EQ(err.Message(), "invalid transaction");
  ExpectSame(before, Dump());

  // With d2 at 3 the set fits. d1 can still be sent as version 2 only because the failed attempt
  // left it at 1.
  rewritten[1] = Row("p1", "d2", 3, {Raw("out")});
  PLUVO_ASSERT_OK(contents_->DeleteFolder(ctx_, "p1", "f", "", rewritten));
  auto folders = contents_->ListFolders(ctx_, "p1");
  PLUVO_ASSERT_OK(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].id, "child");
  // The child folder survives its parent and moves to the new parent given, here the empty id, and
  // its update time changes with the move.
  EXPECT_EQ((*folders)[0].parent_id, "");
  EXPECT_NE((*folders)[0].updated_at, At(1));
  EXPECT_EQ(contents_->Get(ctx_, "p1", "d2")->version, 3);
  EXPECT_TRUE(IsRecordNotFound(contents_->DeleteFolder(ctx_, "p1", "f", "", {})));
}

TEST_P(ContentTest, AssetRelationsAndAssetsOfADocument) {
  AddLinkedAsset("p1", "a2");
  AddAsset("own", "p1");  // the project's own asset, not linked
  AddProject("p2");
  AddLinkedAsset("p2", "other");
  CreateTwoSections();
  AddTask("t1", "p1", "d1", "s1", "completed");
  // The second reference has a URL but no asset id, so it must not appear among the relations.
  Exec(
      "INSERT INTO generation_task_references (task_id, ref_index, asset_id, url, created_at) "
      "VALUES ('t1', 0, 'a1', NULL, ?), ('t1', 1, NULL, 'https://x', ?)",
      At(0), At(0));
  Exec(
      "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, created_at, "
      "updated_at) VALUES ('t1', 0, 'a2', ?, ?)",
      At(0), At(0));
  AddCandidate("p1", "d1", "s2", "a1");
  // Three selections cover the variants: one that came from task t1, one soft-deleted that must be
  // left out, and one without a task, whose relation has an empty task id.
  AddSelection("sel", "p1", "d1", "s2", "a2", false, "t1");
  AddSelection("old", "p1", "d1", "s2", "a1", true);
  AddSelection("free", "p1", "d1", "s1", "a1");

  auto relations = contents_->DocumentAssetRelations(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(relations);
  std::vector<DocumentAssetRelation> got = *relations;
  // Inside one query the order is the database's.
  std::sort(got.begin() + 3, got.end(),
            [](const auto& a, const auto& b) { return a.task_id < b.task_id; });
  EXPECT_THAT(got, ElementsAre(DocumentAssetRelation{"a1", "s1", "generation_input", "t1", true},
                               DocumentAssetRelation{"a2", "s1", "generation_output", "t1", true},
                               DocumentAssetRelation{"a1", "s2", "candidate", "", false},
                               DocumentAssetRelation{"a1", "s1", "selected", "", false},
                               DocumentAssetRelation{"a2", "s2", "selected", "t1", false}));

  // "own" belongs to p1 without being linked and is still returned, although a content write would
  // refuse such an asset. "other" belongs to p2 and "absent" does not exist, so both are left out
  // without an error.
  auto assets = contents_->DocumentAssets(ctx_, "p1", {"a1", "own", "other", "absent"});
  PLUVO_ASSERT_OK(assets);
  std::vector<std::string> ids;
  for (const auto& a : *assets) ids.push_back(a.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre("a1", "own"));
  // An empty id list gives an empty result and not an error.
  EXPECT_THAT(contents_->DocumentAssets(ctx_, "p1", {}),
              testsupport::IsOkAndHolds(::testing::IsEmpty()));
}

// Runs every test above once for each engine in kEngines, with the engine's name in the test name,
// so a failure shows which database it happened on.
INSTANTIATE_TEST_SUITE_P(Engines, ContentTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::documents
