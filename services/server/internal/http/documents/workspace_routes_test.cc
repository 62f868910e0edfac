// The workspace routes end to end: the route table over the real document service on a
// workspace database (SQLite, and the PostgreSQL test server when one is configured),
// reached over loopback HTTP with the read-only guard wired to the service's write check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/documents/document_operations.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/http/documents/section_folder_handlers.h"
#include "services/server/internal/http/documents/stores.h"
#include "services/server/internal/http/documents/workspace.h"
#include "services/server/internal/http/documents/workspace_http_test_support.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"

namespace pluvo::http::documents {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Serves the document workspace and the document operations with the project write guard in place.
// Each test runs on the database and service that the base fixture prepares.
class WorkspaceRoutesTest : public testing::WorkspaceHTTPTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before service_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The guard below captures this shared pointer rather than the fixture, so the handlers keep
    // the service alive for as long as the server holds them.
    std::shared_ptr<service::documents::Service> documents = service_;
    routes::Handlers handlers;
    handlers.require_project_writable = [documents](std::string_view id) {
      return documents->RequireProjectWritable(Context(), id);
    };
    // The handlers recognise a missing record and a version conflict only through these two
    // predicates. Without the first, an unknown document would not be answered as 404.
    handlers.feature_routes.push_back(Routes(NewWorkspace(
        documents,
        {.is_not_found = [](const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); },
         .is_version_conflict = service::documentrecords::IsWorkspaceVersionConflict})));
    handlers.feature_routes.push_back(Routes(NewDocumentOperations()));

    Serve(handlers);
  }

  static constexpr char kDocs[] = "/api/v1/projects/p1/workspace/documents";
};

// Follows one document through its versions: created at 1, renamed to 2, then deleted with 2. The
// refused requests in between must leave it at 2, or the last deletion would conflict.
TEST_P(WorkspaceRoutesTest, DocumentsAreCreatedUpdatedAndDeletedUnderVersions) {
  ExpectError(Call("POST", kDocs, R"({"title":"T","content":"# A"})"), 400,
              "document category is required");
  // The category is trimmed and lowercased before it is looked up, so " Poem " is refused as
  // "poem" and " REFERENCE " below is accepted.
  ExpectError(Call("POST", kDocs, R"({"title":"T","category":" Poem "})"), 400,
              "unsupported document category: poem");
  json created =
      Call("POST", kDocs, R"({"title":"T","content":"# A\n\nbody","category":" REFERENCE "})");
  ASSERT_EQ(created["status"], 200) << created.dump();
  // A reference into created, which must therefore stay unchanged while doc is in use.
  const json& doc = created["data"]["document"];
  const std::string id = doc["id"];
  EXPECT_THAT(id, MatchesRegex("doc-[0-9a-f]{16}"));
  EXPECT_EQ(doc["version"], 1);
  // Saving adds a section marker for the heading, so the stored content is longer than what was
  // sent.
  EXPECT_THAT(doc["content"].get<std::string>(), HasSubstr("<!-- section-id: section_"));
  EXPECT_EQ(created["data"]["state"]["documents"].size(), 1u);
  EXPECT_FALSE(created["data"]["state"].contains("assets"));

  const std::string path = std::string(kDocs) + "/" + id;
  json updated = Call("PATCH", path, R"({"title":"T2","expectedVersion":1})");
  ASSERT_EQ(updated["status"], 200) << updated.dump();
  EXPECT_EQ(updated["data"]["document"]["version"], 2);
  // Sends version 1 again after the rename moved the document to 2. The conflict text names both
  // numbers, and the client must read the document again.
  ExpectError(Call("PATCH", path, R"({"title":"T3","expectedVersion":1})"), 409,
              "document " + id +
                  " was modified by another agent (expected version 1, current 2); re-read "
                  "before retrying");
  // The version is right here, so the unknown member "owner" is the only reason for the refusal: a
  // body with undeclared members is rejected, not trimmed.
  json undeclared = Call("PATCH", path, R"({"expectedVersion":2,"owner":"x"})");
  EXPECT_EQ(undeclared["status"], 400);
  EXPECT_THAT(undeclared["message"].get<std::string>(), StartsWith("invalid json body: "));
  ExpectError(Call("PATCH", path, R"({"title":"T3"})"), 400,
              "invalid document input: expectedVersion is required");
  ExpectError(Call("PATCH", std::string(kDocs) + "/missing", R"({"expectedVersion":1})"), 404,
              "文档不存在", "workspace.document_not_found");

  // A missing, zero, negative or non-numeric version all count as not given. Each is refused
  // before anything is deleted, so the document is still there for the next steps.
  for (const char* query :
       {"", "?expectedVersion=0", "?expectedVersion=-1", "?expectedVersion=x"}) {
    SCOPED_TRACE(query);
    ExpectError(Call("DELETE", path + query), 400, "expectedVersion is required");
  }
  json stale = Call("DELETE", path + "?expectedVersion=1");
  EXPECT_EQ(stale["status"], 409) << stale.dump();
  ExpectError(Call("DELETE", std::string(kDocs) + "/missing?expectedVersion=1"), 404, "文档不存在",
              "workspace.document_not_found");
  // Version 2 still matches, which shows that the refused updates and deletions did not raise it.
  json deleted = Call("DELETE", path + "?expectedVersion=2");
  ASSERT_EQ(deleted["status"], 200) << deleted.dump();
  EXPECT_EQ(deleted["data"]["deletedIds"], json::array({id}));
  EXPECT_TRUE(deleted["data"]["state"]["documents"].empty());
  ExpectError(Call("GET", path), 404, "文档不存在", "workspace.document_not_found");
}

// A table's header row and its cells, or a list item's list and the list inside it, share
// kind, lines and hash: the identities stored for them must read back at every later save.
TEST_P(WorkspaceRoutesTest, DocumentsWhoseNestedBlocksShareTheirLinesAreSavedAndReadBack) {
  struct Case {
    const char* name;
    std::string markdown;
  };
  // None of these has a heading, so no section marker is added and the content must come back
  // exactly as sent. In "- - a" the outer list, its item and the inner list all begin on the same
  // line.
  const Case cases[] = {
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |"},
      {"list opening with a list", "- - a"},
      {"ordered item opening with a list", "1. - x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json created =
        Call("POST", kDocs,
             json{{"title", c.name}, {"content", c.markdown}, {"category", "reference"}}.dump());
    ASSERT_EQ(created["status"], 200) << created.dump();
    EXPECT_EQ(created["data"]["document"]["content"], c.markdown);
    const std::string path =
        std::string(kDocs) + "/" + created["data"]["document"]["id"].get<std::string>();

    // Each update reads the identities the previous save stored.
    const std::string edited = c.markdown + "\n\nafter\n\n" + c.markdown;
    json updated = Call("PATCH", path, json{{"content", edited}, {"expectedVersion", 1}}.dump());
    ASSERT_EQ(updated["status"], 200) << updated.dump();
    // Changes only the title, so this save has to read the identities stored for the edited
    // content, with its repeated block, and not those of the first save.
    json retitled = Call("PATCH", path, json{{"title", "again"}, {"expectedVersion", 2}}.dump());
    ASSERT_EQ(retitled["status"], 200) << retitled.dump();

    // A single read answers the document directly under "data", while create and update put it
    // under "data.document".
    json read = Call("GET", path);
    ASSERT_EQ(read["status"], 200) << read.dump();
    EXPECT_EQ(read["data"]["content"], edited);
    // One creation and two updates: 1, 2, 3.
    EXPECT_EQ(read["data"]["version"], 3);
  }
}

TEST_P(WorkspaceRoutesTest, RetiredRoutesAnswer503AndTheGuardComesFirst) {
  ExpectError(
      Call("PUT", "/api/v1/projects/p1/workspace/state", R"({"documents":[],"operationLog":[]})"),
      503, "文档当前为只读", "workspace.documents_read_only");
  // An undeclared member gives 400 where a well-formed body gives 503, so the body is decoded
  // before the route answers that documents are read-only. The same holds for the broken JSON sent
  // to derived-documents below.
  EXPECT_EQ(Call("PUT", "/api/v1/projects/p1/workspace/state", R"({"extra":1})")["status"], 400);
  ExpectError(Call("POST", "/api/v1/projects/p1/workspace/derived-documents",
                   R"({"title":"x","derivedFrom":[{"documentId":"a"}]})"),
              503, "文档当前为只读", "workspace.documents_read_only");
  EXPECT_EQ(Call("POST", "/api/v1/projects/p1/workspace/derived-documents", "{")["status"], 400);
  for (const char* path : {"/api/v1/projects/p1/agent/document-operations",
                           "/api/v1/projects/p1/agent/document-operations/test"}) {
    // These two routes answer 503 with their own text and no reason, which the default argument of
    // ExpectError checks.
    ExpectError(Call("POST", path, "{}"), 503, "旧文档操作运行时已停用，文档当前为只读");
  }
  // The same route gives 503 for p1 but 403 for this project, so the write guard runs before the
  // handler. A guard that ran later would let the 503 through.
  EXPECT_EQ(Call("POST", "/api/v1/projects/legacy/agent/document-operations", "{}")["status"], 403);
  EXPECT_EQ(Call("POST", "/api/v1/projects/legacy/workspace/documents",
                 R"({"title":"T","category":"prop"})")["status"],
            403);
}

TEST_P(WorkspaceRoutesTest, ListsResourcesRelationsAndMentions) {
  // Fixed ids keep the later paths and the mention link predictable. The heading inside this
  // character document becomes the single resource expected below; the screenplay adds none.
  json character =
      Call("POST", kDocs,
           R"({"id":"c1","title":"人物","content":"## 阿梅\n\n少女","category":"character"})");
  ASSERT_EQ(character["status"], 200) << character.dump();
  Call("POST", kDocs,
       R"({"id":"d1","title":"剧本","content":"## 第一场\n\n正文","category":"screenplay"})");

  json resources = Call("GET", "/api/v1/projects/p1/workspace/resources");
  ASSERT_EQ(resources["status"], 200) << resources.dump();
  ASSERT_EQ(resources["data"]["resources"].size(), 1u);
  const json& amei = resources["data"]["resources"][0];
  EXPECT_EQ(amei["type"], "character");
  // Kept for the mention further down, where it is sent as the blockId and must reappear in the
  // link written to the content.
  const std::string amei_section = amei["sectionId"];
  EXPECT_THAT(amei_section, StartsWith("section_"));

  json relations = Call("GET", "/api/v1/projects/p1/workspace/document-relations");
  ASSERT_EQ(relations["status"], 200) << relations.dump();
  // With no relations the answer holds an empty array, not null.
  EXPECT_EQ(relations["data"]["relations"], json::array());

  // The list is split at commas, each part is trimmed and blank parts are dropped, so ", d1 ,"
  // leaves just d1. In ",," nothing is left, which means no filter, and both documents are listed.
  json listed = Call("GET", std::string(kDocs) + "?ids=,%20d1%20,");
  ASSERT_EQ(listed["status"], 200);
  ASSERT_EQ(listed["data"]["documents"].size(), 1u);
  EXPECT_EQ(listed["data"]["documents"][0]["id"], "d1");
  EXPECT_EQ(Call("GET", std::string(kDocs) + "?ids=,,")["data"]["documents"].size(), 2u);

  json d1 = Call("GET", std::string(kDocs) + "/d1");
  ASSERT_EQ(d1["status"], 200);
  const std::string content = d1["data"]["content"];
  // Cuts the section id out of the marker in the content: 8 characters for "section_" and 16 more
  // make 24.
  const std::string section = content.substr(content.find("section_"), 24);
  json mention = {
      {"sectionId", section},
      {"reference", {{"documentId", "c1"}, {"blockId", amei_section}, {"title", "阿梅"}}},
      {"selected", true},
      {"expectedVersion", 1}};
  const std::string mention_path = std::string(kDocs) + "/d1/section-mention";
  // The first tick writes the reference line into the section and raises the version from 1 to 2.
  json ticked = Call("PATCH", mention_path, mention.dump());
  ASSERT_EQ(ticked["status"], 200) << ticked.dump();
  EXPECT_EQ(ticked["data"]["document"]["version"], 2);
  EXPECT_THAT(ticked["data"]["document"]["content"].get<std::string>(),
              HasSubstr("引用资源： @[阿梅](mention://c1/" + amei_section + ")"));
  // The mention is already there, so the same request with the current version succeeds and the
  // version stays 2.
  mention["expectedVersion"] = 2;
  EXPECT_EQ(Call("PATCH", mention_path, mention.dump())["data"]["document"]["version"], 2)
      << "ticking again writes nothing";
  // A stale version is refused even though the tick would change nothing, so the version is
  // checked regardless of whether there is anything to write.
  mention["expectedVersion"] = 1;
  json stale = Call("PATCH", mention_path, mention.dump());
  EXPECT_EQ(stale["status"], 409) << stale.dump();
  // The current version is put back so that the unknown section is the only thing wrong.
  mention["expectedVersion"] = 2;
  mention["sectionId"] = "section_none";
  ExpectError(Call("PATCH", mention_path, mention.dump()), 400,
              "文档 section 不存在：section_none");
  // The section is still unknown here, yet the answer is about the missing version: that check
  // comes first.
  mention.erase("expectedVersion");
  ExpectError(Call("PATCH", mention_path, mention.dump()), 400,
              "invalid document input: expectedVersion is required");
  // With no document to compare against, the version sent here does not matter; it only has to be
  // present to get past the check above.
  mention["expectedVersion"] = 1;
  ExpectError(Call("PATCH", std::string(kDocs) + "/none/section-mention", mention.dump()), 404,
              "文档不存在", "workspace.document_not_found");

  json state = Call("GET", "/api/v1/projects/p1/workspace/state");
  ASSERT_EQ(state["status"], 200);
  EXPECT_TRUE(state["data"]["documentWriteEnabled"]);
  EXPECT_EQ(state["data"]["operationLog"], json::array());
  // Read as another account, whose project must show none of the two documents created in p1.
  json theirs = Call("GET", "/api/v1/projects/acme-project/workspace/state", "", "acme");
  ASSERT_EQ(theirs["status"], 200) << theirs.dump();
  EXPECT_TRUE(theirs["data"]["documents"].empty());
}

// The web target's answers go to browsers: every state and folder list it answers carries a
// blank workspaceDir instead of the project's directory on the server; the desktop's carry
// the directory.
TEST_P(WorkspaceRoutesTest, WebTargetStatesNameNoProjectDirectory) {
  // The directory the desktop answers must carry, built from the fixture's workspace root.
  const std::string project_dir = workspace_ + "/projects/p1";
  const std::string folders = "/api/v1/projects/p1/workspace/folders";
  for (bool web : {false, true}) {
    SCOPED_TRACE(web ? "web" : "desktop");
    std::shared_ptr<service::documents::Service> documents = service_;
    const auto is_not_found = [](const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); };
    routes::Handlers handlers;
    const Workspace ws = NewWorkspace(
        documents, {.is_not_found = is_not_found,
                    .is_version_conflict = service::documentrecords::IsWorkspaceVersionConflict});
    // The document and the folder routes each build their own state answers, so the paths have to
    // be removed from both. Changing only one would leave the directory in the other's answers.
    handlers.feature_routes.push_back(Routes(web ? ws.WithoutServerPaths() : ws));
    const SectionsAndFolders sf = NewSectionsAndFolders(documents, is_not_found);
    handlers.feature_routes.push_back(Routes(web ? sf.WithoutServerPaths() : sf));
    // Replaces the server started in SetUp, and in the second pass the one from the first. Both
    // passes work on the same database.
    Serve(handlers);

    json created = Call("POST", kDocs, R"({"title":"T","content":"# A","category":"reference"})");
    ASSERT_EQ(created["status"], 200) << created.dump();
    const std::string doc =
        std::string(kDocs) + "/" + created["data"]["document"]["id"].get<std::string>();
    // Read from the answer, since the requests below depend on it: with version 1, the rename
    // sends 1 and the deletion sends 2.
    const int64_t version = created["data"]["document"]["version"];
    json folder = Call("POST", folders, R"({"name":"F"})");
    ASSERT_EQ(folder["status"], 200) << folder.dump();
    const std::string folder_path =
        folders + "/" + folder["data"]["folder"]["id"].get<std::string>();
    // Writes nest the state under a member of "data", while the reading routes answer it as "data"
    // itself, so each entry says where to look.
    struct Answered {
      std::string name;
      json answer;
      std::string state;  // the member holding the state, "" for the data itself
    };
    // The elements of a braced list are evaluated in order, so the requests run from top to
    // bottom. The order matters: the rename must raise the version before the deletion sends
    // version + 1, and the folder must be renamed before it is deleted.
    const Answered answers[] = {
        {"create document", created, "state"},
        {"create folder", folder, "state"},
        {"state", Call("GET", "/api/v1/projects/p1/workspace/state"), ""},
        {"documents", Call("GET", kDocs), ""},
        {"rename",
         Call("PATCH", doc, R"({"title":"T2","expectedVersion":)" + std::to_string(version) + "}"),
         "state"},
        {"folders", Call("GET", folders), ""},
        {"rename folder", Call("PATCH", folder_path, R"({"name":"G"})"), "state"},
        {"delete folder", Call("DELETE", folder_path), "state"},
        {"delete document", Call("DELETE", doc + "?expectedVersion=" + std::to_string(version + 1)),
         "state"},
    };
    for (const Answered& a : answers) {
      SCOPED_TRACE(a.name);
      ASSERT_EQ(a.answer["status"], 200) << a.answer.dump();
      const json& state = a.state.empty() ? a.answer["data"] : a.answer["data"][a.state];
      // The member must be present on both targets, so a web answer that simply dropped it would
      // fail here.
      ASSERT_TRUE(state.contains("workspaceDir")) << a.answer.dump();
      if (web) {
        EXPECT_EQ(state["workspaceDir"], "");
        // Searches the whole answer, not just workspaceDir, so the server's path may not turn up
        // in any other member either.
        EXPECT_EQ(a.answer.dump().find(workspace_), std::string::npos) << a.answer.dump();
      } else {
        EXPECT_EQ(state["workspaceDir"], project_dir);
      }
    }
  }
}

// Runs every TEST_P above once for each entry of kEngines, with EngineName labelling the runs.
INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::documents
