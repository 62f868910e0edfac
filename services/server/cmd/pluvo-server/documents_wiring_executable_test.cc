// The document counts of the project listing and of reopening, through the real executable:
// a project whose documents are Markdown files counts them the way the document service
// loads them, beside a project whose documents are stored in the database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace pluvo::cmd::documents_wiring {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::ExitCodeAfterSignal;
using testing::ServeTest;
using namespace std::chrono_literals;

struct WiringAnswer {
  int status = 0;
  json body;
};

WiringAnswer WiringCall(int port, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result res =
      method == "POST" ? client.Post(path, body, "application/json") : client.Get(path);
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

void WriteWiringFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A project directory with its manifest, its library and a Markdown tree below work/: the
// overview page, three documents (one in a folder) and entries a scan skips.
void LayOutFileStoredProject(const std::string& dir, const std::string& id,
                             const std::string& name) {
  fs::create_directories(dir + "/library");
  WriteWiringFile(dir + "/project.media.json", json{{"schemaVersion", 2},
                                                    {"projectId", id},
                                                    {"name", name},
                                                    {"createdAt", "2024-05-06T07:08:09Z"}}
                                                   .dump());
  WriteWiringFile(dir + "/work/overview.md", "---\nid: overview\n---\n# 概览\n");
  WriteWiringFile(dir + "/work/characters.md", "# 人物\n\n## 阿福\n");
  WriteWiringFile(dir + "/work/scenes.md", "# 场景\n");
  WriteWiringFile(dir + "/work/episodes/ep-1.md", "# 第一集\n");
  WriteWiringFile(dir + "/work/notes.txt", "not a document");
  WriteWiringFile(dir + "/work/scenes.md~", "an editor's backup");
  WriteWiringFile(dir + "/work/.draft.md", "hidden");
}

class DocumentsWiringServeTest : public ServeTest {
 protected:
  std::unique_ptr<Child> Start() {
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child);
    return child;
  }
  void Stop(std::unique_ptr<Child> child) {
    EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 10s), 0) << child->Stderr();
  }

  // documentCount by project id (0 when the key is left out) of one listing.
  std::map<std::string, int> Counts(const std::string& status) {
    WiringAnswer list = WiringCall(port_, "GET", "/api/v1/projects?status=" + status);
    std::map<std::string, int> counts;
    if (list.status != 200) {
      ADD_FAILURE() << list.status << " " << list.body.dump();
      return counts;
    }
    for (const json& p : list.body["data"]["projects"]) {
      counts[p["id"].get<std::string>()] = p.value("documentCount", 0);
    }
    return counts;
  }

  // The regular documents the project's workspace state shows (all but the overview).
  int StateDocuments(const std::string& id) {
    WiringAnswer state = WiringCall(port_, "GET", "/api/v1/projects/" + id + "/workspace/state");
    if (state.status != 200) {
      ADD_FAILURE() << state.status << " " << state.body.dump();
      return -1;
    }
    int regular = 0;
    for (const json& d : state.body["data"]["documents"]) regular += d["id"] != "overview";
    return regular;
  }

  int port_ = 0;
};

TEST_F(DocumentsWiringServeTest, FileStoredAndDatabaseProjectsAreListedWithTheirDocumentCounts) {
  Stop(Start());  // lays the workspace out
  LayOutFileStoredProject(Workspace() + "/projects/handmade", "", "手工项目");

  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  WiringAnswer created = WiringCall(port_, "POST", "/api/v1/projects", R"({"name":"夜市"})");
  ASSERT_EQ(created.status, 200) << created.body.dump() << child->Stderr();
  const std::string stored = created.body["data"]["id"];
  for (const std::string title : {"分镜一", "分镜二"}) {
    WiringAnswer doc = WiringCall(
        port_, "POST", "/api/v1/projects/" + stored + "/workspace/documents",
        json{{"title", title}, {"content", "# " + title + "\n"}, {"category", "storyboard"}}
            .dump());
    ASSERT_EQ(doc.status, 200) << doc.body.dump();
  }

  const std::map<std::string, int> expected{{"handmade", 3}, {stored, 2}};
  EXPECT_EQ(Counts("active"), expected);
  EXPECT_EQ(Counts("all"), expected);
  // The listing counts what the project's own state shows.
  EXPECT_EQ(StateDocuments("handmade"), 3);
  EXPECT_EQ(StateDocuments(stored), 2);

  // A new file is counted at the next listing: nothing is cached.
  WriteWiringFile(Workspace() + "/projects/handmade/work/episodes/ep-2.md", "# 第二集\n");
  EXPECT_EQ(Counts("active").at("handmade"), 4);
  Stop(std::move(child));
}

TEST_F(DocumentsWiringServeTest, AReopenedFileStoredProjectAnswersWithItsDocumentCount) {
  const std::string dir = dir_ + "/elsewhere/旧夜市";
  LayOutFileStoredProject(dir, "old-night-market", "旧夜市");
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);

  WiringAnswer reopened =
      WiringCall(port_, "POST", "/api/v1/projects/reopen", json{{"directory", dir}}.dump());
  ASSERT_EQ(reopened.status, 200) << reopened.body.dump() << child->Stderr();
  EXPECT_EQ(reopened.body["data"]["project"]["id"], "old-night-market");
  EXPECT_EQ(reopened.body["data"]["project"]["documentCount"], 3) << reopened.body.dump();
  EXPECT_EQ(Counts("active"), (std::map<std::string, int>{{"old-night-market", 3}}));

  // A document file that cannot be read fails the listing rather than counting it as gone.
  WriteWiringFile(dir + "/work/broken.md", "---\nversion: many\n---\n");
  WiringAnswer broken = WiringCall(port_, "GET", "/api/v1/projects");
  EXPECT_EQ(broken.status, 500) << broken.body.dump();
  Stop(std::move(child));
}

// Generation reads the project's documents from the document service it is built over: the
// storyboard video view lists the reels of a storyboard document written through the API, and
// leaves other categories out.
TEST_F(DocumentsWiringServeTest, GenerationReadsTheStoryboardsWrittenThroughTheAPI) {
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  WiringAnswer created = WiringCall(port_, "POST", "/api/v1/projects", R"({"name":"码头"})");
  ASSERT_EQ(created.status, 200) << created.body.dump() << child->Stderr();
  const std::string project = created.body["data"]["id"];
  const std::string documents = "/api/v1/projects/" + project + "/workspace/documents";
  WiringAnswer board = WiringCall(port_, "POST", documents,
                                  json{{"title", "第一集分镜"},
                                       {"content", "## 镜头一\n清晨的码头\n## 镜头二\n渔船靠岸\n"},
                                       {"category", "storyboard"}}
                                      .dump());
  ASSERT_EQ(board.status, 200) << board.body.dump();
  const std::string board_id = board.body["data"]["document"]["id"];
  WiringAnswer notes = WiringCall(
      port_, "POST", documents,
      json{{"title", "笔记"}, {"content", "## 镜头一\n不是分镜\n"}, {"category", "reference"}}
          .dump());
  ASSERT_EQ(notes.status, 200) << notes.body.dump();

  WiringAnswer view = WiringCall(
      port_, "GET", "/api/v1/projects/" + project + "/workspace/storyboard-video-resources");
  ASSERT_EQ(view.status, 200) << view.body.dump() << child->Stderr();
  const json& groups = view.body["data"]["groups"];
  ASSERT_EQ(groups.size(), 1u) << view.body.dump();
  EXPECT_EQ(groups[0]["documentId"], board_id);
  std::vector<std::string> titles;
  for (const json& reel : groups[0]["reels"]) titles.push_back(reel["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"镜头一", "镜头二"})) << view.body.dump();
  Stop(std::move(child));
}

}  // namespace
}  // namespace pluvo::cmd::documents_wiring
