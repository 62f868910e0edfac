// The document service keeps the decoded form of the rows it reads: what it answers from
// there must be what a fresh load of the stored rows answers, after every kind of write
// and after a write of another process; and a read of a database project shares the lock
// and needs only its own row. On a real SQLite file and on the PostgreSQL test server.
#include "services/server/internal/service/documents/decoded_documents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/markdownblocks/block_identities.h"
#include "packages/markdownblocks/versioned_blocks.h"
#include "packages/sqldb/time_codec.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::WorkspaceDocument;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Where the child process of OtherProcessRewritesTitle finds its database and document:
// "sqlite|<path>|<document>" or "postgres|<dsn>|<document>".
constexpr char kOtherProcessWrite[] = "PLUVO_TEST_OTHER_PROCESS_WRITE";

Result<std::shared_ptr<sqldb::DB>> OpenDatabase(const Context& ctx, bool postgres,
                                                const std::string& target) {
  if (postgres) {
    return repository::OpenPostgres(
        ctx, config::DatabaseConfig{.driver = config::kDriverPostgres, .dsn = target});
  }
  return repository::OpenSQLite(ctx, target);
}

// Gives the stored document of p1 a new title and the next version straight in its row,
// through the handle's own connections, as another writer would.
Error RewriteTitle(const Context& ctx, sqldb::Handle& db, const std::string& id) {
  repository::documents::DocumentContentRepository contents(
      std::shared_ptr<sqldb::Handle>(&db, [](sqldb::Handle*) {}));
  PLUVO_ASSIGN_OR_RETURN(DocumentContentRow row, contents.Get(ctx, "p1", id));
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument doc, DecodeDatabaseDocument(row));
  doc.title += " 别处改的";
  doc.version = row.version + 1;
  PLUVO_ASSIGN_OR_RETURN(std::string snapshot, EncodeDatabaseDocument(doc));
  PLUVO_ASSIGN_OR_RETURN(
      sqldb::ExecResult res,
      db.Exec(ctx,
              "UPDATE document_contents SET snapshot_json = ?, version = ?, updated_at = ? WHERE "
              "project_id = 'p1' AND document_id = ? AND version = ?",
              snapshot, doc.version, db.Now(), id, row.version));
  if (res.rows_affected != 1) return Errorf("rewrote %d rows", res.rows_affected);
  return Error();
}

// Runs this test binary again as a child process that only runs the test below, which
// rewrites the document's title through a database handle of its own.
Error RewriteTitleInAnotherProcess(bool postgres, const std::string& target,
                                   const std::string& id) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kOtherProcessWrite) + "=" + (postgres ? "postgres" : "sqlite") + "|" +
                target + "|" + id);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=DecodedDocumentsOtherProcess.RewritesTitleWhenAsked";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return Error("could not start the other process");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("the other process failed (status %d)", status);
  }
  return Error();
}

// The other process of RewriteTitleInAnotherProcess; skipped in an ordinary run.
TEST(DecodedDocumentsOtherProcess, RewritesTitleWhenAsked) {
  const char* asked = std::getenv(kOtherProcessWrite);
  if (asked == nullptr) GTEST_SKIP() << "run only by RewriteTitleInAnotherProcess";
  const std::string text = asked;
  const size_t first = text.find('|');
  const size_t last = text.rfind('|');
  ASSERT_NE(first, last) << text;
  Context ctx;
  Result<std::shared_ptr<sqldb::DB>> db = OpenDatabase(ctx, text.substr(0, first) == "postgres",
                                                       text.substr(first + 1, last - first - 1));
  PLUVO_ASSERT_OK(db);
  PLUVO_EXPECT_OK(RewriteTitle(ctx, **db, text.substr(last + 1)));
  PLUVO_EXPECT_OK((*db)->Close());
}

template <typename T>
std::string Json(const T& value) {
  Result<std::string> out = json::MarshalChecked(value);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "";
}

// The document as the encoder writes it, without the bytes kept with it.
WorkspaceDocument Plain(WorkspaceDocument doc) {
  doc.kept_encoding = nullptr;
  return doc;
}

documentrecords::WorkspaceStateResponse Plain(documentrecords::WorkspaceStateResponse state) {
  for (WorkspaceDocument& doc : state.documents) doc = Plain(std::move(doc));
  return state;
}

class DecodedDocumentsTest : public testing::DocumentWriteTest {
 protected:
  // The state and every document of p1 from service_, spliced from the kept encodings,
  // against the encoder's own bytes for a service that never read the project before.
  void ExpectSameAsFreshLoad() {
    std::shared_ptr<Service> fresh = NewWriteService(/*shared_lock=*/false);
    Result<documentrecords::WorkspaceStateResponse> fresh_state =
        fresh->LoadWorkspaceState(ctx_, "p1");
    Result<documentrecords::WorkspaceStateResponse> got = service_->LoadWorkspaceState(ctx_, "p1");
    PLUVO_ASSERT_OK(fresh_state);
    PLUVO_ASSERT_OK(got);
    const documentrecords::WorkspaceStateResponse want = Plain(*fresh_state);
    EXPECT_EQ(Json(*got), Json(want));
    for (const WorkspaceDocument& doc : got->documents) {
      EXPECT_NE(doc.KeptEncoding(), nullptr) << doc.id << " was encoded again";
    }
    for (const WorkspaceDocument& doc : want.documents) {
      Result<std::optional<WorkspaceDocument>> one =
          service_->GetWorkspaceDocument(ctx_, "p1", doc.id);
      PLUVO_ASSERT_OK(one);
      ASSERT_TRUE(one->has_value()) << doc.id;
      EXPECT_EQ(Json(**one), Json(doc));
    }
    if (!answer_.empty()) {
      EXPECT_EQ(answer_, Json(documentrecords::WorkspaceDocumentsFromState(want)))
          << "the write's answer carries the state as stored";
    }
    // The listing shares the cached documents: it must still be the stored regular ones.
    documentrecords::WorkspaceStateResponse regular = want;
    regular.documents = documentrecords::RegularWorkspaceDocuments(want.documents);
    Result<documentrecords::WorkspaceDocumentsResponse> listing =
        service_->ListWorkspaceDocuments(ctx_, "p1");
    PLUVO_ASSERT_OK(listing);
    EXPECT_EQ(Json(*listing), Json(documentrecords::WorkspaceDocumentsFromState(regular)));
    Result<ListDocumentsOutput> metadata = service_->ListDocumentMetadata(ctx_, "p1");
    PLUVO_ASSERT_OK(metadata);
    ASSERT_EQ(metadata->documents.size(), regular.documents.size());
    for (size_t i = 0; i < regular.documents.size(); ++i) {
      EXPECT_EQ(metadata->documents[i].id, regular.documents[i].id);
      EXPECT_EQ(metadata->documents[i].title, regular.documents[i].title);
      EXPECT_EQ(metadata->documents[i].version, regular.documents[i].version);
    }
  }

  int64_t Version(const std::string& id) { return Stored("p1", id).version; }

  std::string answer_;
};

TEST_P(DecodedDocumentsTest, EveryKindOfWriteLeavesTheStateAFreshLoadReads) {
  StoreRaw("p1", "c1", "<!-- section-id: section_x -->\n## 阿梅", "character");
  StoreRaw("p1", "d2", "<!-- section-id: section_a -->\n## 场景\n正文");
  std::string folder;
  auto keep = [&](const auto& result) {
    if (!result.ok()) return result.error();
    answer_ = Json(result->state);
    return Error();
  };
  const std::vector<std::pair<std::string, std::function<Error()>>> writes = {
      {"create",
       [&] {
         return keep(Create("p1", {.id = "d1",
                                   .title = "一",
                                   .content = "# 一\n\n## 开场\n\n正文\n\n## 结尾",
                                   .category = "screenplay"}));
       }},
      {"update",
       [&] {
         documentrecords::UpdateWorkspaceDocumentRequest update;
         update.title = "一 改";
         update.content = Stored("p1", "d1").content + "\n\n## 加场";
         update.expected_version = Version("d1");
         return keep(Update("p1", "d1", update));
       }},
      {"move among the others",
       [&] {
         documentrecords::UpdateWorkspaceDocumentRequest update;
         update.sort_order = 0;
         update.expected_version = Version("d1");
         return keep(Update("p1", "d1", update));
       }},
      {"create of the same document again",
       [&] {
         const documentrecords::CreateWorkspaceDocumentRequest request{
             .id = "d3", .title = "三", .content = "三的正文", .category = "screenplay"};
         PLUVO_TRY(Create("p1", request).error());
         return keep(Create("p1", request));
       }},
      {"section mention",
       [&] {
         return keep(service_->UpdateWorkspaceDocumentSectionMention(
             ctx_, "p1", "d2",
             documentrecords::WorkspaceDocumentSectionMentionRequest{
                 .section_id = "section_a",
                 .reference = {.document_id = "c1",
                               .block_id = "section_x",
                               .title = "阿梅",
                               .category = "character"},
                 .selected = true,
                 .expected_version = Version("d2")}));
       }},
      {"another process's update",
       [&] {
         documentrecords::UpdateWorkspaceDocumentRequest update;
         update.content = "## 别处写的";
         update.expected_version = Version("c1");
         answer_.clear();
         return NewWriteService(/*shared_lock=*/false)
             ->UpdateWorkspaceDocument(ctx_, "p1", "c1", update)
             .error();
       }},
      {"folder create",
       [&] {
         auto created = service_->CreateDocumentFolder(ctx_, "p1", {.name = "卷一"});
         if (created.ok()) folder = created->folder.id;
         return keep(created);
       }},
      {"move into the folder",
       [&] {
         documentrecords::UpdateWorkspaceDocumentRequest update;
         update.folder_id = folder;
         update.expected_version = Version("d1");
         return keep(Update("p1", "d1", update));
       }},
      {"folder update",
       [&] {
         return keep(
             service_->UpdateDocumentFolder(ctx_, "p1", folder, {.name = std::string("卷二")}));
       }},
      {"folder delete", [&] { return keep(service_->DeleteDocumentFolder(ctx_, "p1", folder)); }},
      {"import",
       [&] {
         DocumentImportRequest request{
             .filename = "第二集.md", .content = "# 第二集\n\n## 夜市", .operation_id = "op1"};
         Result<DocumentImportPreview> preview =
             service_->PreviewDocumentImport(ctx_, "p1", request);
         if (!preview.ok()) return preview.error();
         request.preview_hash = preview->preview_hash;
         return keep(service_->ImportDocument(ctx_, "p1", request));
       }},
      {"delete",
       [&] {
         return keep(
             service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d1", Version("d1")));
       }},
  };
  // Every document is read before the first write, so each write meets cached rows.
  ExpectSameAsFreshLoad();
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    PLUVO_ASSERT_OK(write());
    ExpectSameAsFreshLoad();
  }
}

TEST_P(DecodedDocumentsTest, ReadsOfADatabaseProjectShareTheLock) {
  StoreRaw("p1", "d1", "## 一");
  const std::vector<std::pair<std::string, std::function<Error()>>> reads = {
      {"one document", [&] { return service_->GetWorkspaceDocument(ctx_, "p1", "d1").error(); }},
      {"listing", [&] { return service_->ListWorkspaceDocuments(ctx_, "p1").error(); }},
      {"state", [&] { return service_->LoadWorkspaceState(ctx_, "p1").error(); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    std::shared_lock held(service_->Lock());
    std::future<Error> done = std::async(std::launch::async, read);
    const bool answered = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.unlock();
    EXPECT_TRUE(answered) << "the read waited for a lock held only shared";
    PLUVO_EXPECT_OK(done.get());
  }
}

TEST_P(DecodedDocumentsTest, AReadOfOneDocumentNeedsOnlyItsRow) {
  StoreRaw("p1", "d1", "## 一");
  // A row the store accepts whose body this build cannot read.
  const std::string kUnreadable =
      std::string("{\"format\":\"") + std::string(kDocumentSnapshotFormat) +
      "\",\"schemaVersion\":2,\"document\":{\"id\":\"broken\",\"version\":1,\"body\":[{"
      "\"type\":\"later\",\"format\":\"markdown\",\"text\":\"\"}]}}";
  PLUVO_ASSERT_OK(contents_->Create(ctx_,
                                    {.project_id = "p1",
                                     .document_id = "broken",
                                     .version = 1,
                                     .snapshot_json = kUnreadable,
                                     .created_at = repository::documents::testing::At(0),
                                     .updated_at = repository::documents::testing::At(1)},
                                    DocumentContentHash(""), {}));
  Result<std::optional<WorkspaceDocument>> one = service_->GetWorkspaceDocument(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->content, "## 一");
  Result<std::optional<WorkspaceDocument>> missing =
      service_->GetWorkspaceDocument(ctx_, "p1", "nobody");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(service_->GetWorkspaceDocument(ctx_, "p1", "broken").ok());
  EXPECT_FALSE(service_->ListWorkspaceDocuments(ctx_, "p1").ok()) << "the listing reads all";
}

// The ids a list holds, with the ones not taken from before written as "fresh".
std::vector<std::string> IDsAgainst(
    const std::vector<markdownblocks::DocumentBlockIdentity>& ids,
    const std::vector<markdownblocks::DocumentBlockIdentity>& before) {
  std::set<std::string> old;
  for (const auto& id : before) old.insert(id.block_id);
  std::vector<std::string> out;
  for (const auto& id : ids) {
    out.push_back((old.contains(id.block_id) ? id.block_id : "fresh") + " " + id.kind + " " +
                  std::to_string(id.range.start_line) + "-" + std::to_string(id.range.end_line) +
                  " " + id.hash);
  }
  return out;
}

markdownblocks::VersionedDocument Versioned(const WorkspaceDocument& doc) {
  return {.id = doc.id,
          .version = doc.version,
          .content = doc.content,
          .block_identities = doc.block_identities ? &*doc.block_identities : nullptr};
}

// A write that follows the service's own write of a document matches blocks against what that
// write read; the ids must be those a read of the stored row gives, in every kind of edit.
TEST_P(DecodedDocumentsTest, AWriteAfterAWriteKeepsTheIDsOfTheStoredRow) {
  PLUVO_ASSERT_OK(Create("p1", {.id = "d1",
                                .title = "一",
                                .content = "# 一\n\n- a\n- b\n  - c\n\n> q\n\n"
                                           "| x | y |\n|---|---|\n| 1 | 2 |\n\ntail\n",
                                .category = "screenplay"}));
  using Edit = std::function<std::optional<markdownblocks::DocumentBlockEdit>(
      const std::vector<markdownblocks::DocumentBlockIdentity>&)>;
  auto none = [](const auto&) { return std::optional<markdownblocks::DocumentBlockEdit>(); };
  struct Step {
    std::string name;
    std::function<std::string(const std::string&)> next;
    Edit edit;
    bool elsewhere = false;  // written by another process first
  };
  const std::vector<Step> steps = {
      {"same text", [](const std::string& c) { return c; }, none},
      {"changed text", [](const std::string& c) { return c + "\nmore\n"; }, none},
      {"update of the list",
       [](const std::string& c) {
         std::string next = c;
         next.replace(next.find("- b"), 3, "- B");
         return next;
       },
       [](const auto& ids) {
         return std::optional<markdownblocks::DocumentBlockEdit>(
             {.operation = "update", .block_id = ids[0].block_id});
       }},
      {"insert at the end", [](const std::string& c) { return c + "\nlast\n"; },
       [](const auto& ids) {
         return std::optional<markdownblocks::DocumentBlockEdit>(
             {.operation = "insert", .block_id = ids.back().block_id, .position = "after"});
       }},
      {"after another process's write", [](const std::string& c) { return "lead\n\n" + c; }, none,
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    WorkspaceDocument before = Stored("p1", "d1");
    if (step.elsewhere) {
      documentrecords::UpdateWorkspaceDocumentRequest update;
      update.content = before.content + "\nelsewhere\n";
      update.expected_version = before.version;
      PLUVO_ASSERT_OK(NewWriteService(/*shared_lock=*/false)
                          ->UpdateWorkspaceDocument(ctx_, "p1", "d1", update));
      before = Stored("p1", "d1");
    }
    ASSERT_TRUE(before.block_identities);
    documentrecords::UpdateWorkspaceDocumentRequest update;
    update.content = step.next(before.content);
    update.expected_version = before.version;
    update.block_edit = step.edit(*before.block_identities);
    PLUVO_ASSERT_OK(Update("p1", "d1", update));
    const WorkspaceDocument after = Stored("p1", "d1");
    ASSERT_EQ(after.content, *update.content);
    ASSERT_TRUE(after.block_identities);
    markdownblocks::VersionedDocument next = Versioned(after);
    next.block_identities = nullptr;
    Result<std::vector<markdownblocks::DocumentBlockIdentity>> want =
        markdownblocks::ReconcileBlockIdentities(Versioned(before), next,
                                                 update.block_edit ? &*update.block_edit : nullptr);
    PLUVO_ASSERT_OK(want);
    EXPECT_EQ(IDsAgainst(*after.block_identities, *before.block_identities),
              IDsAgainst(*want, *before.block_identities));
  }
  ExpectSameAsFreshLoad();
}

// A create's answer splices the encoded documents of the project's last answer: across
// creates that fill several runs of them, an update of a document among them and a write
// of another process, each answer is still what a fresh load encodes.
TEST_P(DecodedDocumentsTest, CreatesAnswerTheDocumentsAFreshLoadReads) {
  const std::string body(40 * 1024, 'x');  // a few documents fill a run of kept texts
  auto create = [&](int n) {
    auto created = Create("p1", {.id = "d" + std::to_string(n),
                                 .title = "文档 " + std::to_string(n),
                                 .content = "# 文档\n\n## 场 " + std::to_string(n) + "\n\n" + body,
                                 .category = "screenplay"});
    if (created.ok()) answer_ = Json(created->state);
    return created.error();
  };
  for (int n = 10; n < 30; ++n) {
    SCOPED_TRACE(n);
    PLUVO_ASSERT_OK(create(n));
    ExpectSameAsFreshLoad();
  }
  documentrecords::UpdateWorkspaceDocumentRequest update;
  update.content = "## 改过的";
  update.expected_version = Version("d14");
  auto updated = Update("p1", "d14", update);
  PLUVO_ASSERT_OK(updated);
  answer_ = Json(updated->state);
  ExpectSameAsFreshLoad();
  PLUVO_ASSERT_OK(create(30));
  ExpectSameAsFreshLoad();
  update.content = "## 别处写的";
  update.expected_version = Version("d12");
  PLUVO_ASSERT_OK(NewWriteService(/*shared_lock=*/false)
                      ->UpdateWorkspaceDocument(ctx_, "p1", "d12", update)
                      .error());
  PLUVO_ASSERT_OK(create(31));
  ExpectSameAsFreshLoad();
  // Another process removes the last document and makes it again from the same request: the
  // same id, version and place, only its times differ. Then it removes one among the others,
  // which moves every later document up one place.
  std::shared_ptr<Service> elsewhere = NewWriteService(/*shared_lock=*/false);
  const std::string content31 = "# 文档\n\n## 场 31\n\n" + body;
  PLUVO_ASSERT_OK(
      elsewhere->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d31", Version("d31")));
  PLUVO_ASSERT_OK(
      elsewhere
          ->CreateWorkspaceDocument(
              ctx_, "p1",
              {.id = "d31", .title = "文档 31", .content = content31, .category = "screenplay"})
          .error());
  PLUVO_ASSERT_OK(create(32));
  ExpectSameAsFreshLoad();
  PLUVO_ASSERT_OK(
      elsewhere->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d20", Version("d20")));
  PLUVO_ASSERT_OK(create(33));
  ExpectSameAsFreshLoad();
  // Right before a create, a write through connections of this process that are not the
  // service's, then one of another process; each after a create and a load that left
  // nothing to scan for.
  const bool postgres = GetParam() == repository::projects::testing::TestEngine::kPostgres;
  const std::string target = postgres ? pg_->url() : dir_.path() + "/app.db";
  Result<std::shared_ptr<sqldb::DB>> other = OpenDatabase(ctx_, postgres, target);
  PLUVO_ASSERT_OK(other);
  PLUVO_ASSERT_OK(RewriteTitle(ctx_, **other, "d15"));
  PLUVO_ASSERT_OK(create(34));
  ExpectSameAsFreshLoad();
  PLUVO_ASSERT_OK((*other)->Close());
  PLUVO_ASSERT_OK(RewriteTitleInAnotherProcess(postgres, target, "d16"));
  PLUVO_ASSERT_OK(create(35));
  ExpectSameAsFreshLoad();
  EXPECT_EQ(Stored("p1", "d16").title, "文档 16 别处改的");
}

// Two stores on one database, each over a pool of its own, as two server processes: every
// kind of write of the other store is in this one's next create, and in its next listing.
TEST_P(DecodedDocumentsTest, WritesThroughAnotherPoolAreInTheNextCreateAndListing) {
  const bool postgres = GetParam() == repository::projects::testing::TestEngine::kPostgres;
  Result<std::shared_ptr<sqldb::DB>> pool =
      OpenDatabase(ctx_, postgres, postgres ? pg_->url() : dir_.path() + "/app.db");
  PLUVO_ASSERT_OK(pool);
  std::shared_ptr<Service> other = NewWriteService(/*shared_lock=*/false, *pool);
  std::string folder;
  auto version = [&](const std::string& id) {
    documentrecords::UpdateWorkspaceDocumentRequest update;
    update.expected_version = Version(id);
    return update;
  };
  // Each write names what it makes by the round k, so that the table runs twice.
  const std::vector<std::pair<std::string, std::function<Error(int)>>> writes = {
      {"create",
       [&](int k) {
         return other
             ->CreateWorkspaceDocument(ctx_, "p1",
                                       {.id = "o" + std::to_string(k),
                                        .title = "别处",
                                        .content = "## 别处的场",
                                        .category = "screenplay"})
             .error();
       }},
      {"update",
       [&](int k) {
         documentrecords::UpdateWorkspaceDocumentRequest update = version("d1");
         update.content = "## 改 " + std::to_string(k);
         return other->UpdateWorkspaceDocument(ctx_, "p1", "d1", update).error();
       }},
      {"title only",
       [&](int k) {
         documentrecords::UpdateWorkspaceDocumentRequest update = version("d2");
         update.title = "题 " + std::to_string(k);
         return other->UpdateWorkspaceDocument(ctx_, "p1", "d2", update).error();
       }},
      {"move among the others",
       [&](int k) {
         documentrecords::UpdateWorkspaceDocumentRequest update = version("d2");
         update.sort_order = k == 0 ? 100 : 0;
         return other->UpdateWorkspaceDocument(ctx_, "p1", "d2", update).error();
       }},
      {"folder create",
       [&](int) {
         auto created = other->CreateDocumentFolder(ctx_, "p1", {.name = "卷"});
         if (created.ok()) folder = created->folder.id;
         return created.error();
       }},
      {"move into the folder",
       [&](int) {
         documentrecords::UpdateWorkspaceDocumentRequest update = version("d1");
         update.folder_id = folder;
         return other->UpdateWorkspaceDocument(ctx_, "p1", "d1", update).error();
       }},
      {"folder rename",
       [&](int) {
         return other->UpdateDocumentFolder(ctx_, "p1", folder, {.name = std::string("卷改")})
             .error();
       }},
      {"folder delete",
       [&](int) { return other->DeleteDocumentFolder(ctx_, "p1", folder).error(); }},
      {"import",
       [&](int k) {
         DocumentImportRequest request{.filename = "集" + std::to_string(k) + ".md",
                                       .content = "# 集\n\n## 夜",
                                       .operation_id = "import" + std::to_string(k)};
         Result<DocumentImportPreview> preview = other->PreviewDocumentImport(ctx_, "p1", request);
         if (!preview.ok()) return preview.error();
         request.preview_hash = preview->preview_hash;
         return other->ImportDocument(ctx_, "p1", request).error();
       }},
      {"delete",
       [&](int k) {
         const std::string id = "o" + std::to_string(k);
         return other->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", id, Version(id))
             .error();
       }},
  };
  int created = 0;
  auto create = [&] {
    Result<documentrecords::WorkspaceDocumentMutationResponse> done =
        Create("p1", {.id = "n" + std::to_string(++created),
                      .title = "新",
                      .content = "## 新场",
                      .category = "screenplay"});
    if (done.ok()) answer_ = Json(done->state);
    return done.error();
  };
  PLUVO_ASSERT_OK(create());
  PLUVO_ASSERT_OK(
      Create("p1", {.id = "d1", .title = "一", .content = "## 一", .category = "screenplay"})
          .error());
  PLUVO_ASSERT_OK(
      Create("p1", {.id = "d2", .title = "二", .content = "## 二", .category = "screenplay"})
          .error());
  // Among the documents, but never in the listing.
  StoreRaw("p1", "overview", "## 总览");
  answer_.clear();
  // Round 0: the write, then this store's create first; round 1: its listing first.
  for (int k = 0; k < 2; ++k) {
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(name + (k == 0 ? ", then a create" : ", then a listing"));
      ExpectSameAsFreshLoad();  // the cache holds every row before the other store writes
      PLUVO_ASSERT_OK(write(k));
      if (k == 1) {
        answer_.clear();
        ExpectSameAsFreshLoad();
      }
      PLUVO_ASSERT_OK(create());
      ExpectSameAsFreshLoad();
    }
  }
  PLUVO_ASSERT_OK((*pool)->Close());
}

INSTANTIATE_TEST_SUITE_P(Engines, DecodedDocumentsTest, kEngines, EngineName);

// A decoded document carries the bytes kept for its row; a copy changed in any field the
// JSON holds is encoded anew, and one changed elsewhere keeps them.
TEST(DecodedDocumentsCacheTest, AChangedDocumentIsNotWrittenFromTheKeptBytes) {
  WorkspaceDocument stored{.id = "d1", .title = "A", .version = 2};
  stored.content = "<!-- section-id: section_a -->\n## A <b>&</b>\n\u2028正文";
  stored.tags = {"t"};
  Result<std::string> snapshot = EncodeDatabaseDocument(stored);
  PLUVO_ASSERT_OK(snapshot);
  const DocumentContentRow row{.project_id = "p1",
                               .document_id = "d1",
                               .version = 2,
                               .snapshot_json = *snapshot,
                               .created_at = repository::documents::testing::At(0),
                               .updated_at = repository::documents::testing::At(1)};
  DecodedDocuments cache;
  Result<WorkspaceDocument> first = cache.Decode(row);
  PLUVO_ASSERT_OK(first);
  ASSERT_NE(first->KeptEncoding(), nullptr);
  EXPECT_EQ(Json(*first), Json(Plain(*first)));
  const std::vector<std::pair<std::string, std::function<void(WorkspaceDocument&)>>> changes = {
      {"content", [](WorkspaceDocument& d) { d.content += "x"; }},
      {"title", [](WorkspaceDocument& d) { d.title = "B"; }},
      {"version", [](WorkspaceDocument& d) { d.version = 3; }},
      {"dirty", [](WorkspaceDocument& d) { d.is_dirty = true; }},
      {"tags", [](WorkspaceDocument& d) { d.tags.clear(); }},
      {"comment", [](WorkspaceDocument& d) { d.comments.push_back({.id = "c1"}); }},
      {"artifact",
       [](WorkspaceDocument& d) { d.artifact = documentrecords::WorkspaceDocumentArtifact{}; }},
      {"nothing the JSON holds", [](WorkspaceDocument& d) { d.block_identities.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Result<WorkspaceDocument> doc = cache.Decode(row);
    PLUVO_ASSERT_OK(doc);
    change(*doc);
    EXPECT_EQ(doc->KeptEncoding() != nullptr, name == "nothing the JSON holds");
    EXPECT_EQ(Json(*doc), Json(Plain(*doc)));
    EXPECT_EQ(Json(std::vector<WorkspaceDocument>{*doc, *first}),
              Json(std::vector<WorkspaceDocument>{Plain(*doc), Plain(*first)}));
  }
}

// A kept entry answers only for the very row it was decoded from.
TEST(DecodedDocumentsCacheTest, AnyChangedColumnIsDecodedAfresh) {
  auto row_of = [](const std::string& title, int64_t version) {
    WorkspaceDocument doc{.id = "d1", .title = title, .version = version};
    doc.content = "<!-- section-id: section_a -->\n## A";
    Result<std::string> snapshot = EncodeDatabaseDocument(doc);
    EXPECT_TRUE(snapshot.ok());
    return DocumentContentRow{.project_id = "p1",
                              .document_id = "d1",
                              .version = version,
                              .snapshot_json = snapshot.ok() ? *snapshot : "",
                              .created_at = repository::documents::testing::At(0),
                              .updated_at = repository::documents::testing::At(1)};
  };
  const DocumentContentRow base = row_of("A", 1);
  const std::vector<std::pair<std::string, std::function<void(DocumentContentRow&)>>> changes = {
      {"snapshot of the same version", [&](DocumentContentRow& r) { r = row_of("B", 1); }},
      {"sort order", [](DocumentContentRow& r) { r.sort_order = 7; }},
      {"updated at",
       [](DocumentContentRow& r) { r.updated_at = repository::documents::testing::At(2); }},
      {"project", [](DocumentContentRow& r) { r.project_id = "p2"; }},
      {"broken snapshot", [](DocumentContentRow& r) { r.snapshot_json = "{}"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    DecodedDocuments cache;
    PLUVO_ASSERT_OK(cache.Decode(base));
    PLUVO_ASSERT_OK(cache.SectionIDs(base));
    DocumentContentRow changed = base;
    change(changed);
    Result<WorkspaceDocument> want = DecodeDatabaseDocument(changed);
    Result<WorkspaceDocument> got = cache.Decode(changed);
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(Json(*got), Json(*want));
    }
    EXPECT_EQ(cache.SectionIDs(changed).ok(), DatabaseDocumentSectionIDs(changed).ok());
    // The first row still reads as it did.
    Result<WorkspaceDocument> again = cache.Decode(base);
    PLUVO_ASSERT_OK(again);
    EXPECT_EQ(again->title, "A");
  }
}

// A row listed without its snapshot takes the held one only when every other column is the
// held row's; any write changes the version or the update time, so it is read whole.
TEST(DecodedDocumentsCacheTest, AListedRowTakesTheSnapshotOfTheRowItEquals) {
  WorkspaceDocument doc{.id = "d1", .title = "A", .version = 3};
  Result<std::string> snapshot = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(snapshot);
  const DocumentContentRow held{.project_id = "p1",
                                .document_id = "d1",
                                .version = 3,
                                .sort_order = 2,
                                .snapshot_json = *snapshot,
                                .created_at = repository::documents::testing::At(0),
                                .updated_at = repository::documents::testing::At(1)};
  DecodedDocuments cache;
  PLUVO_ASSERT_OK(cache.Decode(held));
  const std::vector<std::pair<std::string, std::function<void(DocumentContentRow&)>>> cases = {
      {"the same row", [](DocumentContentRow&) {}},
      {"version", [](DocumentContentRow& r) { r.version = 4; }},
      {"sort order", [](DocumentContentRow& r) { r.sort_order = 0; }},
      {"created at",
       [](DocumentContentRow& r) { r.created_at = repository::documents::testing::At(1); }},
      {"updated at",
       [](DocumentContentRow& r) { r.updated_at = repository::documents::testing::At(2); }},
      {"project", [](DocumentContentRow& r) { r.project_id = "p2"; }},
      {"document", [](DocumentContentRow& r) { r.document_id = "d2"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    DocumentContentRow listed = held;
    listed.snapshot_json.clear();
    change(listed);
    const bool same = name == "the same row";
    std::vector<DocumentContentRow> rows = {listed};
    EXPECT_EQ(cache.FillSnapshots(rows), same ? std::vector<size_t>{} : std::vector<size_t>{0});
    EXPECT_EQ(rows[0].snapshot_json, same ? held.snapshot_json : "");
  }
}

// Adds the keys of each row to out as a scan hands them on (the times as the database's
// text, or read), onto last as AddScanned takes it.
Error ScanKeys(DecodedDocuments& cache, ListedRows& out, ListedRows* last, bool own,
               const std::vector<DocumentContentRow>& rows, bool times_as_text) {
  for (const DocumentContentRow& row : rows) {
    const std::string created =
        sqldb::FormatTimeText(row.created_at, sqldb::FractionDigits::kTrimmed);
    const std::string updated =
        sqldb::FormatTimeText(row.updated_at, sqldb::FractionDigits::kTrimmed);
    repository::documents::DocumentContentKeys keys{.document_id = row.document_id,
                                                    .version = row.version,
                                                    .sort_order = row.sort_order,
                                                    .times_text = times_as_text};
    if (times_as_text) {
      keys.created_text = created;
      keys.updated_text = updated;
    } else {
      keys.created_at = row.created_at;
      keys.updated_at = row.updated_at;
    }
    PLUVO_TRY(cache.AddScanned(out, last, own, "p1", keys));
  }
  return Error();
}

// A scanned row is the last listing's entry while its keys are the ones that listing read,
// in either form the engine gives the times in (its text, or read as times), and is read
// again once any key differs, a time by as little as a microsecond.
TEST(DecodedDocumentsCacheTest, AScannedRowIsTheLastListingsWhileItsKeysAreTheSame) {
  auto row_of = [](const std::string& id) {
    WorkspaceDocument doc{.id = id, .title = id, .version = 2};
    Result<std::string> snapshot = EncodeDatabaseDocument(doc);
    EXPECT_TRUE(snapshot.ok());
    return DocumentContentRow{.project_id = "p1",
                              .document_id = id,
                              .version = 2,
                              .sort_order = 1,
                              .snapshot_json = snapshot.ok() ? *snapshot : "",
                              .created_at = Time::FromUnixNano(1714550400123456000),
                              .updated_at = Time::FromUnixNano(1714550401654321000)};
  };
  const std::vector<DocumentContentRow> stored = {row_of("d1"), row_of("d2"), row_of("d3")};
  struct Change {
    std::string name;
    std::function<void(DocumentContentRow&)> apply;
  };
  const std::vector<Change> changes = {
      {"nothing", [](DocumentContentRow&) {}},
      {"created a microsecond later",
       [](DocumentContentRow& r) {
         r.created_at = Time::FromUnixNano(r.created_at.UnixNano() + 1000);
       }},
      {"updated a microsecond later",
       [](DocumentContentRow& r) {
         r.updated_at = Time::FromUnixNano(r.updated_at.UnixNano() + 1000);
       }},
      {"created and updated swapped",
       [](DocumentContentRow& r) { std::swap(r.created_at, r.updated_at); }},
      {"version", [](DocumentContentRow& r) { r.version = 3; }},
      {"sort order", [](DocumentContentRow& r) { r.sort_order = 0; }},
  };
  for (const bool as_text : {true, false}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(as_text ? "times as text, " : "times read, ") + change.name);
      DecodedDocuments cache;
      for (const DocumentContentRow& row : stored) PLUVO_ASSERT_OK(cache.Decode(row));
      ListedRows first;
      PLUVO_ASSERT_OK(ScanKeys(cache, first, nullptr, false, stored, as_text));
      EXPECT_EQ(first.unknown().size(), stored.size());
      cache.FillScanned(first);
      EXPECT_TRUE(first.unknown().empty());
      cache.RememberListing("p1", std::move(first));

      std::vector<DocumentContentRow> now = stored;
      change.apply(now[1]);
      std::shared_ptr<ListedRows> last = cache.TakeListing("p1");
      ASSERT_NE(last, nullptr);
      ListedRows second;
      PLUVO_ASSERT_OK(ScanKeys(cache, second, last.get(), false, now, as_text));
      EXPECT_EQ(second.unknown(),
                change.name == "nothing" ? std::vector<size_t>{} : std::vector<size_t>{1});
      for (size_t i = 0; i < now.size(); ++i) {
        EXPECT_EQ(second.row(i).created_at, now[i].created_at) << i;
        EXPECT_EQ(second.row(i).updated_at, now[i].updated_at) << i;
        EXPECT_EQ(second.row(i).version, now[i].version) << i;
      }
    }
  }
}

// The stored row of document id of project p1 with the title, at the version, updated at
// the version's time.
DocumentContentRow TitledRow(std::string id, std::string title, int64_t version) {
  WorkspaceDocument doc{.id = id, .title = std::move(title), .version = version};
  Result<std::string> snapshot = EncodeDatabaseDocument(doc);
  EXPECT_TRUE(snapshot.ok());
  return DocumentContentRow{
      .project_id = "p1",
      .document_id = std::move(id),
      .version = version,
      .snapshot_json = snapshot.ok() ? *snapshot : "",
      .created_at = repository::documents::testing::At(0),
      .updated_at = repository::documents::testing::At(static_cast<int>(version))};
}

// Every row decoded into the cache, then listed by a scan that finds each one's entry.
void ListDecoded(DecodedDocuments& cache, ListedRows& rows,
                 const std::vector<DocumentContentRow>& stored) {
  for (const DocumentContentRow& row : stored) PLUVO_ASSERT_OK(cache.Decode(row));
  PLUVO_ASSERT_OK(ScanKeys(cache, rows, nullptr, true, stored, false));
  cache.FillScanned(rows);
  ASSERT_TRUE(rows.unknown().empty());
}

// An answer borrows the entries of the listing it was made from rather than counting a
// reference to each document. While it lives, what the next writes do to the listing (hand
// its entries over to the next one, drop a row, replace one, forget a document) leaves the
// answer's documents alive and as answered; once it is gone, nothing it borrowed stays.
TEST(DecodedDocumentsCacheTest, AnAnswerKeepsWhatItBorrowedWhileTheListingGoesOn) {
  const std::vector<DocumentContentRow> stored = {TitledRow("d1", "A", 1), TitledRow("d2", "B", 1),
                                                  TitledRow("d3", "C", 1)};
  const sqldb::DataMark mark{.conn = 7, .version = 1};
  for (const bool scanned : {true, false}) {
    SCOPED_TRACE(scanned ? "handed over by a scan" : "handed over unchanged");
    DecodedDocuments cache;
    ListedRows rows;
    ASSERT_NO_FATAL_FAILURE(ListDecoded(cache, rows, stored));
    rows.ReadAfter(mark);

    auto answer = std::make_unique<documentrecords::SharedDocuments>();
    PLUVO_ASSERT_OK(cache.PushKept(rows, *answer));
    PLUVO_ASSERT_OK_AND_ASSIGN(const std::string answered, json::MarshalChecked(*answer));
    std::vector<std::weak_ptr<const documentrecords::KeptDocumentEncoding>> borrowed;
    for (const WorkspaceDocument& doc : answer->ToVector()) borrowed.push_back(doc.kept_encoding);
    cache.RememberListing("p1", std::move(rows));

    // The next write takes the listing as its own and changes it.
    std::shared_ptr<ListedRows> last = cache.TakeListing("p1");
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last.use_count(), 1);
    ListedRows next;
    if (scanned) {
      PLUVO_ASSERT_OK(ScanKeys(cache, next, last.get(), true, stored, false));
      ASSERT_TRUE(next.unknown().empty()) << "the scan took the listing's own entries";
    } else {
      std::optional<ListedRows> same = cache.Unchanged(*last, true, mark);
      ASSERT_TRUE(same.has_value());
      next = std::move(*same);
    }
    last.reset();
    next.Remove(0);
    next.Replace(0, TitledRow("d2", "B 改", 2));
    cache.Forget("p1", "d1");
    cache.Forget("p1", "d3");
    for (size_t i = 0; i < borrowed.size(); ++i) {
      EXPECT_FALSE(borrowed[i].expired()) << "document " << i << " freed under its answer";
    }
    PLUVO_ASSERT_OK_AND_ASSIGN(const std::string still, json::MarshalChecked(*answer));
    EXPECT_EQ(still, answered);
    std::vector<std::string> titles;
    for (const WorkspaceDocument& doc : *answer) titles.push_back(doc.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "C"}));
    // The listing went on: its own rows are the changed ones.
    ASSERT_EQ(next.size(), 2u);
    PLUVO_ASSERT_OK_AND_ASSIGN(WorkspaceDocument now, cache.Decode(next, 0));
    EXPECT_EQ(now.title, "B 改");

    answer.reset();
    next = ListedRows();
    EXPECT_TRUE(borrowed[0].expired()) << "a forgotten document outlived its last holder";
    EXPECT_TRUE(borrowed[1].expired()) << "a replaced document outlived its last holder";
  }
}

// An answer takes the runs the project's last answer was written through, without looking
// at their documents, only while the listing is the one they were written for, or that
// listing less one row, with rows added after its last: whatever else changed it, and
// whether or not the last answer is still held, the answer is what one made row by row
// would be.
TEST(DecodedDocumentsCacheTest, AnAnswerTakesTheLastAnswersRunsOnlyWhileTheListingIsTheirs) {
  struct Case {
    const char* name;
    std::function<void(ListedRows&, int round)> change;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](ListedRows&, int) {}, true},
      {"a row added",
       [](ListedRows& rows, int round) {
         rows.Append(TitledRow("new" + std::to_string(round), "新", 1));
       },
       true},
      {"a row replaced",
       [](ListedRows& rows, int round) {
         rows.Replace(1, TitledRow("d2", "B " + std::to_string(round), 2 + round));
       },
       false},
      {"the first row removed", [](ListedRows& rows, int) { rows.Remove(0); }, true},
      {"a middle row removed", [](ListedRows& rows, int) { rows.Remove(1); }, true},
      {"the last row removed and another added",
       [](ListedRows& rows, int round) {
         rows.Remove(rows.size() - 1);
         rows.Append(TitledRow("other" + std::to_string(round), "另", 1));
       },
       true},
      {"two rows removed",
       [](ListedRows& rows, int) {
         rows.Remove(0);
         rows.Remove(0);
       },
       false},
      {"a row removed and another replaced",
       [](ListedRows& rows, int round) {
         rows.Remove(0);
         rows.Replace(0, TitledRow(rows.row(0).document_id, "改 " + std::to_string(round),
                                   rows.row(0).version + 1));
       },
       false},
  };
  for (const Case& c : cases) {
    for (const bool hold_last : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (hold_last ? ", the last answer held" : ""));
      const std::vector<DocumentContentRow> stored = {
          TitledRow("d1", "A", 1), TitledRow("d2", "B", 1), TitledRow("d3", "C", 1),
          TitledRow("d4", "D", 1), TitledRow("d5", "E", 1)};
      DecodedDocuments cache;
      ListedRows rows;
      ASSERT_NO_FATAL_FAILURE(ListDecoded(cache, rows, stored));
      const std::shared_ptr<documentrecords::KeptRuns> runs = cache.Runs("p1");
      auto last = std::make_unique<documentrecords::SharedDocuments>();
      PLUVO_ASSERT_OK(cache.PushKept(rows, *last, runs));
      PLUVO_ASSERT_OK(json::MarshalChecked(*last));
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (!hold_last) last.reset();
        c.change(rows, round);
        const uint64_t used = runs->Used();
        auto answer = std::make_unique<documentrecords::SharedDocuments>();
        PLUVO_ASSERT_OK(cache.PushKept(rows, *answer, runs));
        EXPECT_EQ(runs->Used() != used, c.taken);
        EXPECT_EQ(answer->size(), rows.size());
        documentrecords::SharedDocuments by_row;
        PLUVO_ASSERT_OK(cache.PushKept(rows, by_row));
        PLUVO_ASSERT_OK_AND_ASSIGN(const std::string expected, json::MarshalChecked(by_row));
        PLUVO_ASSERT_OK_AND_ASSIGN(const std::string written, json::MarshalChecked(*answer));
        EXPECT_EQ(written, expected);
        // Read as a list too, the documents are the rows'.
        ASSERT_EQ(answer->size(), by_row.size());
        for (size_t i = 0; i < by_row.size(); ++i) {
          EXPECT_EQ((*answer)[i].title, by_row[i].title) << i;
        }
        last = std::move(answer);
      }
    }
  }
}

// An answer that fails part way (a row that does not decode) still holds what it borrowed
// before: nothing it points to goes with the listing.
TEST(DecodedDocumentsCacheTest, AFailedAnswerStillHoldsWhatItBorrowed) {
  const DocumentContentRow good = TitledRow("d1", "A", 1);
  DocumentContentRow bad = TitledRow("d2", "B", 1);
  bad.snapshot_json = "{";
  DecodedDocuments cache;
  PLUVO_ASSERT_OK(cache.Decode(good));
  ListedRows rows;
  PLUVO_ASSERT_OK(ScanKeys(cache, rows, nullptr, false, {good, bad}, false));
  cache.FillScanned(rows);
  ASSERT_EQ(rows.unknown(), std::vector<size_t>{1});
  rows.Fetched(1, bad);

  auto answer = std::make_unique<documentrecords::SharedDocuments>();
  EXPECT_TRUE(cache.PushKept(rows, *answer));
  ASSERT_EQ(answer->size(), 1u);
  std::weak_ptr<const documentrecords::KeptDocumentEncoding> borrowed =
      answer->ToVector()[0].kept_encoding;
  rows = ListedRows();
  cache.Forget("p1", "d1");
  EXPECT_FALSE(borrowed.expired()) << "freed under the answer";
  EXPECT_EQ((*answer)[0].title, "A");
  answer.reset();
  EXPECT_TRUE(borrowed.expired());
}

// A create finds the document's place and the next sort order from the listing's key texts,
// and from the rows themselves where no key text stands for them (a row replaced or added
// since the scan): as a visit to every row would.
TEST(DecodedDocumentsCacheTest, ALocatedPlaceIsWhatEveryRowSays) {
  auto keyed = [](std::string id, int64_t sort_order) {
    DocumentContentRow row = TitledRow(std::move(id), "T", 1);
    row.sort_order = sort_order;
    return row;
  };
  struct Case {
    std::string name;
    std::vector<DocumentContentRow> scanned;
    std::function<void(ListedRows&)> after_scan;
    std::string id;
    std::optional<size_t> at;
    int64_t next_sort_order;  // when not found
  };
  const std::vector<Case> cases = {
      {"no rows", {}, nullptr, "d1", std::nullopt, 0},
      {"one past the largest",
       {keyed("d1", 3), keyed("d2", -5), keyed("d3", 7)},
       nullptr,
       "dx",
       std::nullopt,
       8},
      {"found in the middle",
       {keyed("d1", 3), keyed("d2", -5), keyed("d3", 7)},
       nullptr,
       "d2",
       1,
       0},
      {"an id is matched whole", {keyed("d10", 1), keyed("d1", 2)}, nullptr, "d1", 1, 0},
      {"none above -1", {keyed("d1", -3), keyed("d2", -1)}, nullptr, "dx", std::nullopt, 0},
      {"a replaced row counts as it is now, not as scanned",
       {keyed("d1", 3), keyed("d2", 7)},
       [&](ListedRows& rows) { rows.Replace(1, keyed("d2", 20)); },
       "dx",
       std::nullopt,
       21},
      {"a row replaced lower",
       {keyed("d1", 3), keyed("d2", 70)},
       [&](ListedRows& rows) { rows.Replace(1, keyed("d2", 1)); },
       "dx",
       std::nullopt,
       4},
      {"an added row",
       {keyed("d1", 3)},
       [&](ListedRows& rows) { rows.Append(keyed("d4", 30)); },
       "d4",
       1,
       0},
      {"past an added row",
       {keyed("d1", 3)},
       [&](ListedRows& rows) { rows.Append(keyed("d4", 30)); },
       "dx",
       std::nullopt,
       31},
      {"after a removed row",
       {keyed("d1", 3), keyed("d2", 9), keyed("d3", 5)},
       [&](ListedRows& rows) { rows.Remove(1); },
       "d3",
       1,
       0},
      {"after a removed row below the largest",
       {keyed("d1", 3), keyed("d2", 9), keyed("d3", 5)},
       [&](ListedRows& rows) { rows.Remove(0); },
       "d3",
       1,
       0},
      {"past the largest, removed",
       {keyed("d1", 3), keyed("d2", 9), keyed("d3", 5)},
       [&](ListedRows& rows) { rows.Remove(1); },
       "dx",
       std::nullopt,
       6},
      {"a removed row is gone",
       {keyed("d1", 3), keyed("d2", 9)},
       [&](ListedRows& rows) { rows.Remove(0); },
       "d1",
       std::nullopt,
       10},
  };
  for (const bool as_text : {true, false}) {
    for (const bool located_before : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(as_text ? "times as text, " : "times read, ") +
                     (located_before ? "kept up since a locate before, " : "") + c.name);
        DecodedDocuments cache;
        ListedRows rows;
        PLUVO_ASSERT_OK(ScanKeys(cache, rows, nullptr, false, c.scanned, as_text));
        if (located_before) (void)rows.Locate("before");
        if (c.after_scan) c.after_scan(rows);
        const ListedRows::Place place = rows.Locate(c.id);
        EXPECT_EQ(place.at, c.at);
        if (!c.at) {
          EXPECT_EQ(place.next_sort_order, c.next_sort_order);
        }
      }
    }
  }
}

// A listing answers a filled row from the entry it was filled from, and a row it was
// handed later from that row alone.
TEST(DecodedDocumentsCacheTest, AListingAnswersEachRowFromWhatItHolds) {
  const DocumentContentRow d1 = TitledRow("d1", "A", 1);
  const DocumentContentRow d2 = TitledRow("d2", "B", 1);
  DecodedDocuments cache;
  PLUVO_ASSERT_OK_AND_ASSIGN(WorkspaceDocument held, cache.Decode(d1));
  std::vector<DocumentContentRow> listed = {d1, d2};
  for (DocumentContentRow& row : listed) row.snapshot_json.clear();
  ListedRows rows = cache.Fill(listed);
  EXPECT_EQ(rows.unknown(), std::vector<size_t>{1});
  EXPECT_EQ(rows.row(0).snapshot_json, d1.snapshot_json);
  PLUVO_ASSERT_OK_AND_ASSIGN(WorkspaceDocument first, cache.Decode(rows, 0));
  EXPECT_EQ(first.KeptEncoding(), held.KeptEncoding());
  PLUVO_ASSERT_OK_AND_ASSIGN(auto ids, cache.SectionIDs(rows, 0));
  EXPECT_TRUE(ids->empty());

  rows.Replace(1, d2);
  const DocumentContentRow d1_later = TitledRow("d1", "A 改", 2);
  rows.Replace(0, d1_later);
  rows.Append(TitledRow("d3", "C", 1));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.row(0).snapshot_json, d1_later.snapshot_json);
  std::vector<std::string> titles;
  for (size_t i = 0; i < rows.size(); ++i) {
    PLUVO_ASSERT_OK_AND_ASSIGN(WorkspaceDocument doc, cache.Decode(rows, i));
    titles.push_back(doc.title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"A 改", "B", "C"}));
}

// The answer's documents as the vector of values they were before they were shared.
struct ValueDocumentsResponse {
  bool document_write_enabled = false;
  std::string workspace_dir;
  std::string project_id;
  std::vector<WorkspaceDocument> documents;
  std::vector<documentrecords::DocumentFolder> folders;
  std::vector<documentrecords::ProjectAssetRecord> assets;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentWriteEnabled", &ValueDocumentsResponse::document_write_enabled),
      json::Field("workspaceDir", &ValueDocumentsResponse::workspace_dir),
      json::Field("projectId", &ValueDocumentsResponse::project_id, json::kOmitEmpty),
      json::Field("documents", &ValueDocumentsResponse::documents),
      json::Field("folders", &ValueDocumentsResponse::folders, json::kOmitEmpty),
      json::Field("assets", &ValueDocumentsResponse::assets, json::kOmitEmpty));
};

// Shared documents write the bytes a vector of the same values writes, whether each came
// from the cache, from a fresh decode or was changed after it was shared; a changed one is
// never written from the JSON kept for what it was, and a change reaches no other holder.
TEST(DecodedDocumentsCacheTest, SharedDocumentsWriteWhatTheirValuesWrite) {
  auto row_of = [](const std::string& id, const std::string& title) {
    WorkspaceDocument doc{.id = id, .title = title, .version = 1};
    doc.content = "<!-- section-id: section_" + id + " -->\n## " + title + " <b>&</b>\n\u2028正文";
    doc.tags = {"t"};
    Result<std::string> snapshot = EncodeDatabaseDocument(doc);
    EXPECT_TRUE(snapshot.ok());
    return DocumentContentRow{.project_id = "p1",
                              .document_id = id,
                              .version = 1,
                              .snapshot_json = snapshot.ok() ? *snapshot : "",
                              .created_at = repository::documents::testing::At(0),
                              .updated_at = repository::documents::testing::At(1)};
  };
  const std::vector<DocumentContentRow> stored = {row_of("d1", "A"), row_of("d2", "B"),
                                                  row_of("d3", "C")};
  enum class From { kCache, kFresh, kFreshKept };
  struct Case {
    std::string name;
    std::vector<From> from;
    std::function<void(documentrecords::SharedDocuments&)> change;
  };
  const std::vector<Case> cases = {
      {"none", {}, nullptr},
      {"cached", {From::kCache, From::kCache, From::kCache}, nullptr},
      {"fresh", {From::kFresh, From::kFresh, From::kFresh}, nullptr},
      {"mixed", {From::kFresh, From::kCache, From::kFreshKept}, nullptr},
      {"cached, title changed",
       {From::kCache, From::kCache, From::kCache},
       [](documentrecords::SharedDocuments& d) { d.Mutable(1).title = "B 改"; }},
      {"cached, content changed twice",
       {From::kCache, From::kFresh, From::kCache},
       [](documentrecords::SharedDocuments& d) {
         d.Mutable(0).content += "x";
         d.Mutable(0).content += "y";
       }},
      {"kept copy, version changed",
       {From::kFreshKept, From::kCache, From::kCache},
       [](documentrecords::SharedDocuments& d) { d.Mutable(0).version = 9; }},
      {"fresh, comment added",
       {From::kCache, From::kCache, From::kFresh},
       [](documentrecords::SharedDocuments& d) { d.Mutable(2).comments.push_back({.id = "c1"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedDocuments cache;
    std::vector<DocumentContentRow> listed = stored;
    for (DocumentContentRow& row : listed) row.snapshot_json.clear();
    for (const DocumentContentRow& row : stored) PLUVO_ASSERT_OK(cache.Decode(row));
    ListedRows rows = cache.Fill(listed);
    ASSERT_TRUE(rows.unknown().empty());

    documentrecords::WorkspaceDocumentsResponse got{.workspace_dir = "/w", .project_id = "p1"};
    for (size_t i = 0; i < c.from.size(); ++i) {
      if (c.from[i] == From::kCache) {
        PLUVO_ASSERT_OK_AND_ASSIGN(auto kept, cache.Kept(rows, i));
        EXPECT_EQ(kept->source->id, stored[i].document_id);
        got.documents.PushKept(std::move(kept));
      } else if (c.from[i] == From::kFresh) {
        PLUVO_ASSERT_OK_AND_ASSIGN(WorkspaceDocument doc, DecodeDatabaseDocument(stored[i]));
        got.documents.push_back(std::move(doc));
      } else {
        PLUVO_ASSERT_OK_AND_ASSIGN(WorkspaceDocument doc, cache.Decode(rows, i));
        ASSERT_NE(doc.KeptEncoding(), nullptr);
        got.documents.push_back(std::move(doc));
      }
    }
    const documentrecords::WorkspaceDocumentsResponse before = got;
    const std::string before_json = Json(before);
    if (c.change) c.change(got.documents);

    ValueDocumentsResponse want{.workspace_dir = "/w", .project_id = "p1"};
    for (const WorkspaceDocument& doc : got.documents) want.documents.push_back(Plain(doc));
    EXPECT_EQ(Json(got), Json(want));
    EXPECT_EQ(Json(got.documents), Json(want.documents));
    EXPECT_EQ(Json(before), before_json) << "a change reached a copy of the list";
    if (c.change) {
      EXPECT_NE(Json(before), Json(got));
    }
    // And back: the answer decodes to the same values.
    documentrecords::WorkspaceDocumentsResponse read;
    PLUVO_ASSERT_OK(json::Unmarshal(Json(got), &read));
    EXPECT_EQ(Json(read), Json(want));
  }
}

// The read a write keeps answers only for the row it was kept with, beside the decoded
// document of that row.
TEST(DecodedDocumentsCacheTest, KeptBlocksAnswerOnlyForTheirRow) {
  WorkspaceDocument doc{.id = "d1", .title = "A", .version = 1};
  doc.content = "<!-- section-id: section_a -->\n## A\n\ntext";
  Result<std::string> snapshot = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(snapshot);
  const DocumentContentRow row{.project_id = "p1",
                               .document_id = "d1",
                               .version = 1,
                               .snapshot_json = *snapshot,
                               .created_at = repository::documents::testing::At(0),
                               .updated_at = repository::documents::testing::At(1)};
  Result<markdownblocks::VersionedBlocks> read =
      markdownblocks::ReadVersionedBlocks(Versioned(doc));
  PLUVO_ASSERT_OK(read);
  auto blocks = std::make_shared<const markdownblocks::VersionedBlocks>(std::move(read).value());

  DecodedDocuments cache;
  EXPECT_EQ(cache.Blocks(row), nullptr);
  Result<WorkspaceDocument> decoded = cache.Decode(row);
  PLUVO_ASSERT_OK(decoded);
  cache.KeepBlocks(row, blocks);
  EXPECT_EQ(cache.Blocks(row), blocks);
  // Kept beside what the entry knew, and kept when it learns more.
  Result<WorkspaceDocument> again = cache.Decode(row);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->KeptEncoding(), decoded->KeptEncoding());
  PLUVO_ASSERT_OK(cache.SectionIDs(row));
  EXPECT_EQ(cache.Blocks(row), blocks);

  DocumentContentRow next = row;
  next.updated_at = repository::documents::testing::At(2);
  EXPECT_EQ(cache.Blocks(next), nullptr);
  PLUVO_ASSERT_OK(cache.Decode(next));
  EXPECT_EQ(cache.Blocks(next), nullptr);
  EXPECT_EQ(cache.Blocks(row), nullptr) << "the entry now stands for the later row";

  DecodedDocuments small(/*budget_bytes=*/row.snapshot_json.size() + 16);
  small.KeepBlocks(row, blocks);
  EXPECT_EQ(small.Blocks(row), nullptr) << "past the budget nothing is kept";
}

// The section ids a write keeps with its row answer for that row without the snapshot being
// read, and for no other row.
TEST(DecodedDocumentsCacheTest, AWritesSectionIDsAnswerForItsRowAlone) {
  const DocumentContentRow row{.project_id = "p1",
                               .document_id = "d1",
                               .version = 2,
                               .snapshot_json = "not a snapshot: a read would fail",
                               .created_at = repository::documents::testing::At(0),
                               .updated_at = repository::documents::testing::At(1)};
  WorkspaceDocument stored{.id = "d1", .title = "A", .version = 2};
  auto ids = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"section_a", "section_b"});
  DecodedDocuments cache;
  PLUVO_ASSERT_OK(cache.KeepWritten(row, stored, nullptr, ids));
  PLUVO_ASSERT_OK_AND_ASSIGN(auto held, cache.SectionIDs(row));
  EXPECT_EQ(held, ids);
  DocumentContentRow later = row;
  later.version = 3;
  EXPECT_FALSE(cache.SectionIDs(later).ok()) << "another row is read, and this one fails";
}

// Past its budget the cache drops the entries used least recently, not everything: the
// documents answers keep using stay decoded, and a remembered listing goes only when it
// holds a dropped entry.
TEST(DecodedDocumentsCacheTest, PastTheBudgetTheLeastRecentlyUsedGo) {
  auto row_of = [](const std::string& id) {
    WorkspaceDocument doc{.id = id, .title = "T", .version = 1};
    doc.content =
        "<!-- section-id: section_" + id + " -->\n## " + id + "\n\n" + std::string(2000, 'x');
    Result<std::string> snapshot = EncodeDatabaseDocument(doc);
    EXPECT_TRUE(snapshot.ok());
    return DocumentContentRow{.project_id = "p1",
                              .document_id = id,
                              .version = 1,
                              .snapshot_json = snapshot.ok() ? *snapshot : "",
                              .created_at = repository::documents::testing::At(0),
                              .updated_at = repository::documents::testing::At(1)};
  };
  const DocumentContentRow a = row_of("da"), b = row_of("db"), c = row_of("dc");
  size_t entry_bytes = 0;
  {
    DecodedDocuments measure;
    PLUVO_ASSERT_OK_AND_ASSIGN(WorkspaceDocument doc, measure.Decode(a));
    ASSERT_NE(doc.KeptEncoding(), nullptr);
    entry_bytes = measure.HeldBytes();
  }
  // Room for two entries but not three, and two fit below three quarters of it.
  const size_t budget = entry_bytes * 14 / 5;
  // Held, so that a fresh decode cannot come back at the same address.
  auto kept = [](DecodedDocuments& cache, const DocumentContentRow& row) {
    Result<WorkspaceDocument> doc = cache.Decode(row);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? doc->kept_encoding : nullptr;
  };

  DecodedDocuments cache(budget);
  const auto a_json = kept(cache, a);
  const auto b_json = kept(cache, b);
  EXPECT_EQ(kept(cache, a), a_json);  // a used after b
  kept(cache, c);                     // past the budget
  EXPECT_EQ(kept(cache, a), a_json) << "used recently, still held";
  EXPECT_NE(kept(cache, b), b_json) << "used least recently, dropped";

  // An answer uses every document it holds.
  DecodedDocuments listed_cache(budget);
  const auto la = kept(listed_cache, a);
  kept(listed_cache, b);
  std::vector<DocumentContentRow> keys = {a, b};
  for (DocumentContentRow& row : keys) row.snapshot_json.clear();
  ListedRows rows = listed_cache.Fill(keys);
  ASSERT_TRUE(rows.unknown().empty());
  documentrecords::SharedDocuments answer;
  PLUVO_ASSERT_OK(listed_cache.PushKept(rows, answer));
  listed_cache.RememberListing("p1", std::move(rows));
  kept(listed_cache, c);  // drops a or b, both last used by the answer
  EXPECT_EQ(listed_cache.TakeListing("p1"), nullptr)
      << "the listing held a dropped entry and would have kept it alive";
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_NE(la, nullptr);

  // An answer that takes the last answer's runs whole uses their documents as much.
  DecodedDocuments run_cache(budget);
  const auto ra = kept(run_cache, a);
  std::vector<DocumentContentRow> a_keys = {a};
  a_keys[0].snapshot_json.clear();
  ListedRows a_rows = run_cache.Fill(a_keys);
  const std::shared_ptr<documentrecords::KeptRuns> runs = run_cache.Runs("p1");
  {
    documentrecords::SharedDocuments first;
    PLUVO_ASSERT_OK(run_cache.PushKept(a_rows, first, runs));
    PLUVO_ASSERT_OK(json::MarshalChecked(first));
  }
  const auto rb = kept(run_cache, b);
  const uint64_t runs_used = runs->Used();
  documentrecords::SharedDocuments second;
  PLUVO_ASSERT_OK(run_cache.PushKept(a_rows, second, runs));
  ASSERT_NE(runs->Used(), runs_used) << "the second answer did not take the runs";
  kept(run_cache, c);  // past the budget
  EXPECT_EQ(kept(run_cache, a), ra) << "used by the last answer, still held";
  EXPECT_NE(kept(run_cache, b), rb) << "used before the last answer, dropped";
}

// A row as a write stores it: a document of `sections` marked sections of `paragraphs`
// paragraphs each.
DocumentContentRow WrittenRow(const std::string& id, int sections, int paragraphs) {
  WorkspaceDocument doc{
      .id = id, .title = "第" + id + "集", .category = "storyboard", .version = 1};
  for (int s = 0; s < sections; ++s) {
    doc.content += "<!-- section-id: section_" + id + "_" + std::to_string(s) + " -->\n## 场" +
                   std::to_string(s) + "\n\n";
    for (int p = 0; p < paragraphs; ++p) {
      doc.content += "灯笼在雨里摇晃，摊主收起第" + std::to_string(p) + "张桌子。\n\n";
    }
  }
  Result<std::string> snapshot = EncodeDatabaseDocument(doc);
  EXPECT_TRUE(snapshot.ok()) << snapshot.error().Message();
  return DocumentContentRow{.project_id = "p1",
                            .document_id = id,
                            .version = 1,
                            .snapshot_json = snapshot.ok() ? *snapshot : "",
                            .created_at = repository::documents::testing::At(0),
                            .updated_at = repository::documents::testing::At(1)};
}

// What a write and the reads after it keep for the row: the decoded document, the blocks
// of its text and its section ids.
void KeepAsAWriteDoes(DecodedDocuments& cache, const DocumentContentRow& row) {
  Result<WorkspaceDocument> doc = cache.Decode(row);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  Result<markdownblocks::VersionedBlocks> read =
      markdownblocks::ReadVersionedBlocks(Versioned(*doc));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  cache.KeepBlocks(row, std::make_shared<const markdownblocks::VersionedBlocks>(std::move(*read)));
  ASSERT_TRUE(cache.SectionIDs(row).ok());
}

// The budget bounds what the entries take on the heap, the decoded document, the blocks of its
// text and the allocator's share of their many small strings included, for documents of few
// and of many blocks. The heap is measured in a child process of one thread, where nothing
// else allocates meanwhile.
TEST(DecodedDocumentsCacheTest, TheBudgetBoundsTheHeapTheEntriesTake) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "measures the heap through the C library's allocator statistics";
#else
  struct Shape {
    const char* name;
    int sections, paragraphs;
  };
  const Shape shapes[] = {{"one short scene", 1, 1},
                          {"a page of paragraphs", 4, 8},
                          {"a long script of many blocks", 40, 20}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<DocumentContentRow> rows;
    for (int i = 0; i < 24; ++i) {
      rows.push_back(WrittenRow("d" + std::to_string(i), shape.sections, shape.paragraphs));
    }
    EXPECT_EXIT(
        {
          {
            // Once first, so that what a first parse sets up for later ones is in place.
            DecodedDocuments warm;
            for (const DocumentContentRow& row : rows) KeepAsAWriteDoes(warm, row);
          }
          DecodedDocuments cache;
          const size_t before = mallinfo2().uordblks;
          for (const DocumentContentRow& row : rows) KeepAsAWriteDoes(cache, row);
          const size_t taken = mallinfo2().uordblks - before;
          std::fprintf(stderr, "%zu entries take %zu bytes, counted as %zu\n", cache.EntryCount(),
                       taken, cache.HeldBytes());
          // A few words of slack for what the allocator keeps beside the entries' blocks.
          std::exit(cache.EntryCount() == rows.size() && taken <= cache.HeldBytes() + 4096 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // Room for a few of them: past it the least recently used go, and the count stays within.
    DecodedDocuments roomy;
    for (const DocumentContentRow& row : rows) KeepAsAWriteDoes(roomy, row);
    const size_t budget = roomy.HeldBytes() / 5;
    DecodedDocuments small(budget);
    for (const DocumentContentRow& row : rows) {
      KeepAsAWriteDoes(small, row);
      EXPECT_LE(small.HeldBytes(), budget);
    }
    EXPECT_GT(small.EntryCount(), 0u);
    EXPECT_LT(small.EntryCount(), rows.size());
    EXPECT_NE(small.Blocks(rows.back()), nullptr) << "the last kept is held";
  }
#endif
}

// An entry nothing used since the last release goes at the next, with the remembered listing
// and the last answer's runs that hold it: a server nobody uses holds no decoded document.
// A use in between keeps an entry for one more round, whether a read or an answer that took
// the runs holding it.
TEST(DecodedDocumentsCacheTest, WhatNothingUsedSinceTheLastReleaseGoes) {
  const DocumentContentRow a = WrittenRow("da", 2, 2), b = WrittenRow("db", 2, 2);
  DecodedDocuments cache;
  EXPECT_FALSE(cache.ReleaseUnused()) << "an empty cache has nothing to give";
  KeepAsAWriteDoes(cache, a);
  KeepAsAWriteDoes(cache, b);
  const size_t both = cache.HeldBytes();
  EXPECT_FALSE(cache.ReleaseUnused()) << "both were used since the last release";

  // b answers a listing remembered for the project, a a read of its own.
  std::vector<DocumentContentRow> b_keys = {b};
  b_keys[0].snapshot_json.clear();
  ListedRows listed = cache.Fill(b_keys);
  ASSERT_TRUE(listed.unknown().empty());
  {
    documentrecords::SharedDocuments answer;
    PLUVO_ASSERT_OK(cache.PushKept(listed, answer, cache.Runs("p1")));
    PLUVO_ASSERT_OK(json::MarshalChecked(answer));
  }
  cache.RememberListing("p1", std::move(listed));
  PLUVO_ASSERT_OK(cache.Decode(a));
  EXPECT_FALSE(cache.ReleaseUnused());
  ASSERT_EQ(cache.EntryCount(), 2u);

  PLUVO_ASSERT_OK(cache.Decode(a));
  EXPECT_TRUE(cache.ReleaseUnused()) << "b was not used since";
  EXPECT_EQ(cache.EntryCount(), 1u);
  EXPECT_LT(cache.HeldBytes(), both);
  EXPECT_NE(cache.Blocks(a), nullptr) << "a was read since";
  EXPECT_EQ(cache.Blocks(b), nullptr);
  EXPECT_EQ(cache.TakeListing("p1"), nullptr) << "the listing would keep b alive";
  EXPECT_TRUE(cache.Runs("p1")->Get().runs.empty()) << "the runs would keep b's document alive";

  // An answer that takes the last answer's runs whole uses the documents they hold.
  std::vector<DocumentContentRow> a_keys = {a};
  a_keys[0].snapshot_json.clear();
  ListedRows a_listed = cache.Fill(a_keys);
  const std::shared_ptr<documentrecords::KeptRuns> runs = cache.Runs("p1");
  {
    documentrecords::SharedDocuments first;
    PLUVO_ASSERT_OK(cache.PushKept(a_listed, first, runs));
    PLUVO_ASSERT_OK(json::MarshalChecked(first));
  }
  EXPECT_FALSE(cache.ReleaseUnused());
  const uint64_t used = runs->Used();
  {
    documentrecords::SharedDocuments second;
    PLUVO_ASSERT_OK(cache.PushKept(a_listed, second, runs));
    ASSERT_NE(runs->Used(), used) << "the second answer did not take the runs";
  }
  EXPECT_FALSE(cache.ReleaseUnused()) << "the answer through the runs used a";
  EXPECT_EQ(cache.EntryCount(), 1u);  // not looked up: a look-up is a use

  EXPECT_TRUE(cache.ReleaseUnused()) << "nothing used a since";
  EXPECT_EQ(cache.EntryCount(), 0u);
  EXPECT_EQ(cache.HeldBytes(), 0u);
}

}  // namespace
}  // namespace pluvo::service::documents
