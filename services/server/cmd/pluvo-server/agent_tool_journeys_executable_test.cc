// The studio's agent using its generation, asset library and project tools as a user meets
// them: the real executable, the real pi, a model on loopback configured through the settings
// routes, and nothing read but REST answers and the session's event stream. Each test walks one
// journey from the message to what the user sees afterwards.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/fake_studio.h"

namespace pluvo::cmd::tool_journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatServer;
using testing::Child;
using testing::EventStream;
using testing::ExitCodeAfterSignal;
using testing::FakeStudioZip;
using testing::Offers;
using testing::ToolResults;
using namespace std::chrono_literals;

// A one-pixel PNG.
constexpr unsigned char kPixelPNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xda, 0x63, 0xfc, 0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80, 0x84, 0xa9,
    0x8c, 0x21, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

bool IsCard(const json& event, const std::string& kind) {
  return event.value("type", "") == "agent.ui" && event.contains("card") &&
         event["card"].value("kind", "") == kind;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A chat-completions model on loopback that makes each answer from the request it answers, as
// a model reads the tool results before its next step: step i answers request i (the last step
// repeats). Every request body is recorded.
class ReadingModel {
 public:
  using Step = std::function<ChatServer::Answer(const json& request)>;
  static Step Say(ChatServer::Answer answer) {
    return [answer](const json&) { return answer; };
  }

  explicit ReadingModel(std::vector<Step> steps)
      : steps_(std::move(steps)), server_([this](const json& request) {
          Step step;
          {
            std::lock_guard lock(mu_);
            step = steps_[std::min(next_++, steps_.size() - 1)];
          }
          return step(request);
        }) {}

  std::string BaseURL() const { return server_.BaseURL(); }
  std::vector<json> Requests() { return server_.Requests(); }

 private:
  std::vector<Step> steps_;
  std::mutex mu_;
  size_t next_ = 0;
  ChatServer server_;  // last: stopped before the steps it calls
};

class AgentToolJourneys : public AgentJourneyTest {
 protected:
  // Imports the fake studio plug-in as the settings page does and gives its package directory
  // once its routes are in the model catalog.
  fs::path ImportFakeStudio(Child& serve) {
    httplib::Client client = Client();
    httplib::Result queued =
        client.Post("/api/v1/settings/model-plugins/import",
                    {{"X-Model-Plugin-Trust", "local-code"}}, FakeStudioZip(), "application/json");
    EXPECT_TRUE(queued && queued->status == 200) << (queued ? queued->body : "") << Logs(serve);
    const bool listed = testsupport::Eventually(
        [&] {
          auto [status, models] = Call("GET", "/api/v1/generation/models");
          return models.dump().find("fake.studio.image-async") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(listed) << Logs(serve);
    fs::path package;
    const fs::path plugins = Workspace() + "/.quorvel-pluvo/model-plugins/fake.studio";
    if (!listed || !fs::exists(plugins)) return package;
    for (const auto& entry : fs::recursive_directory_iterator(plugins)) {
      if (entry.path().filename() == "fake-studio")
        package = entry.path().parent_path().parent_path();
    }
    return package;
  }

  // Uploads the bytes as a file of the library, into a project's part of it when one is named,
  // and gives the new asset's id.
  std::string Upload(const std::string& project, const std::string& operation,
                     const std::string& filename, const std::string& bytes) {
    httplib::Client client = Client();
    httplib::MultipartFormDataItems form = {{"operationId", operation, "", ""},
                                            {"file", bytes, filename, "image/png"}};
    httplib::Result res = client.Post(
        "/api/v1/asset-catalog/imports" + (project.empty() ? "" : "?projectId=" + project), form);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return "";
    return json::parse(res->body, nullptr, false)["data"].value("id", "");
  }
};

// The project agent asks for a generation_plan form; the user confirms route and settings on
// the card through the decision route; the model reads the submitted card from the tool result
// and calls generate_media with it, then retries the call. The confirmed request reaches the
// generation plug-in once, the retry gets the first answer, and the task shows in the
// generation task routes until it completes with the plug-in's image.
TEST_F(AgentToolJourneys, AConfirmedGenerationPlanBecomesOneTaskOfThePlugin) {
  const std::string prompt = "夜市灯笼，暖色逆光";
  const json intent = {{"version", 1},
                       {"operation", "create_single"},
                       {"items", {{{"id", "lantern-1"}, {"kind", "image"}, {"prompt", prompt}}}}};
  // What the user submitted comes back as the form's values; the model passes them on.
  auto generate = [prompt](std::string call) -> ReadingModel::Step {
    return [prompt, call](const json& request) {
      const std::vector<std::string> results = ToolResults(request);
      const json form = results.empty() ? json() : json::parse(results[0], nullptr, false);
      if (!form.is_object() || form.value("status", "") != "submitted") {
        return ChatServer::Text("表单没有提交。");
      }
      const json& settings = form["values"]["settings"];
      return ChatServer::ToolCall(call, "quorvel_pluvo_generation_generate_media",
                                  {{"confirmationSelectionId", form["selectionId"]},
                                   {"kind", "image"},
                                   {"prompt", prompt},
                                   {"routeId", settings["routeId"]},
                                   {"params", settings["params"]}});
    };
  };
  ReadingModel model({
      ReadingModel::Say(ChatServer::ToolCall("call-1", "quorvel_pluvo_ask_user_form",
                                             {{"title", "确认生成参数"},
                                              {"kind", "generation_plan"},
                                              {"intent", intent},
                                              {"fields",
                                               {{{"id", "settings"},
                                                 {"label", "生成设置"},
                                                 {"type", "generation_settings"},
                                                 {"kind", "image"},
                                                 {"required", true}}}},
                                              {"timeoutSeconds", 120}})),
      generate("call-2"),
      // A technical retry of the same confirmed call.
      generate("call-3"),
      ReadingModel::Say(ChatServer::Text("已提交生成任务，完成后会通知你。")),
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  const fs::path package = ImportFakeStudio(*serve);
  ASSERT_FALSE(package.empty()) << Logs(*serve);
  ConnectModel(model.BaseURL());
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  auto [sent, sent_body] = Send(s, "给夜市场景生成一张灯笼图");
  ASSERT_EQ(sent, 200) << sent_body.dump();

  std::optional<json> card = events.WaitFor([](const json& e) { return IsCard(e, "form"); }, 60s);
  ASSERT_TRUE(card) << events.Types() << Logs(*serve);
  const json& form = (*card)["card"]["form"];
  EXPECT_EQ(form.value("kind", ""), "generation_plan") << card->dump();
  EXPECT_EQ(form.value("sessionId", ""), s.id) << card->dump();
  EXPECT_EQ(form["intent"]["items"][0].value("prompt", ""), prompt) << card->dump();
  const std::string selection = form.value("selectionId", "");
  ASSERT_FALSE(selection.empty()) << card->dump();

  const json settings = {{"kind", "image"},
                         {"routeId", "fake.studio.image-async"},
                         {"params", json::object()},
                         {"referenceAssetIds", json::array()},
                         {"promptSupplements", json::array()}};
  auto [decided, decision] =
      Call("POST", "/api/v1/projects/" + s.project + "/agent/selections/" + selection + "/decision",
           {{"values", {{"settings", settings}}}});
  ASSERT_EQ(decided, 200) << decision.dump();
  EXPECT_EQ(decision["data"].value("status", ""), "submitted") << decision.dump();

  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 4u) << events.Types() << Logs(*serve);
  EXPECT_TRUE(Offers(requests[0], "quorvel_pluvo_generation_generate_media"));
  const std::vector<std::string> results = ToolResults(requests[3]);
  ASSERT_EQ(results.size(), 3u) << events.Types();
  EXPECT_EQ(json::parse(results[0], nullptr, false).value("status", ""), "submitted") << results[0];
  const json generated = json::parse(results[1], nullptr, false);
  ASSERT_TRUE(generated.is_object()) << results[1] << Logs(*serve);
  const std::string task_id = generated.value("id", "");
  ASSERT_FALSE(task_id.empty()) << results[1] << Logs(*serve);
  // The retry is answered from the card's stored outcome.
  EXPECT_EQ(results[2], results[1]);

  // The plug-in saw the confirmed prompt, once.
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(package / "submissions.log"); }, 20s))
      << results[1] << Logs(*serve);
  const std::string log = ReadAll(package / "submissions.log");
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(json::parse(log, nullptr, false).value("prompt", ""), prompt) << log;

  // The tool's task is the project's one task, on the confirmed route.
  auto [listed, tasks] = Call("GET", "/api/v1/generation/tasks?projectId=" + s.project);
  ASSERT_EQ(listed, 200) << tasks.dump();
  ASSERT_EQ(tasks["data"]["tasks"].size(), 1u) << tasks.dump();
  const json& task = tasks["data"]["tasks"][0];
  EXPECT_EQ(task.value("id", ""), task_id) << task.dump();
  EXPECT_EQ(task.value("routeId", ""), "fake.studio.image-async") << task.dump();
  EXPECT_EQ(task.value("prompt", ""), prompt) << task.dump();

  // Once the plug-in has the image, the task completes with it and the client can show it.
  std::ofstream(package / "release") << "";
  json finished;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        finished = Call("GET", "/api/v1/generation/tasks/" + task_id).second["data"];
        return finished.is_object() && finished.value("status", "") == "completed";
      },
      30s))
      << finished.dump() << Logs(*serve);
  ASSERT_TRUE(finished["assets"].is_array() && finished["assets"].size() == 1) << finished.dump();
  const json& image = finished["assets"][0];
  EXPECT_EQ(image.value("kind", ""), "image") << image.dump();
  httplib::Result content = Client().Get(image.value("url", "/missing"));
  ASSERT_TRUE(content) << image.dump();
  EXPECT_EQ(content->status, 200) << image.dump();
  EXPECT_EQ(content->body.rfind("\x89PNG", 0), 0u) << image.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// Files uploaded through the library routes, one into the project and one into the library
// only, are found by the project agent's search_assets: the project scope names only the
// project's file, the global scope both.
TEST_F(AgentToolJourneys, TheAssetLibraryToolsFindUploadedAssets) {
  ChatServer model({
      ChatServer::ToolCall("call-1", "quorvel_pluvo_asset_library_search_assets",
                           {{"query", "lantern"}}),
      ChatServer::ToolCall("call-2", "quorvel_pluvo_asset_library_search_assets",
                           {{"scope", "global"}, {"query", "lantern"}}),
      ChatServer::Text("找到了灯笼素材。"),
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  const std::string png(reinterpret_cast<const char*>(kPixelPNG), sizeof kPixelPNG);
  const std::string mine = Upload(s.project, "upload-market", "lantern-market.png", png);
  const std::string shared = Upload("", "upload-harbor", "lantern-harbor.png", png);
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(shared.empty());
  EventStream events(port_, s.events);
  auto [sent, sent_body] = Send(s, "找一下灯笼的素材");
  ASSERT_EQ(sent, 200) << sent_body.dump();

  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 3u) << events.Types() << Logs(*serve);
  EXPECT_TRUE(Offers(requests[0], "quorvel_pluvo_asset_library_search_assets"));

  // The asset ids each search named, with the scope and file name it gave them.
  auto found = [](const json& result, const std::string& scope) {
    std::map<std::string, std::string> ids;
    if (!result.is_object() || !result["items"].is_array()) return ids;
    for (const json& item : result["items"]) {
      EXPECT_EQ(item.value("scope", ""), scope) << item.dump();
      ids[item.value("assetId", "")] = item.value("filename", "");
    }
    return ids;
  };
  const std::string project_text = ToolResults(requests[1]).back();
  const std::map<std::string, std::string> in_project =
      found(json::parse(project_text, nullptr, false), "project");
  EXPECT_EQ(in_project, (std::map<std::string, std::string>{{mine, "lantern-market.png"}}))
      << project_text << Logs(*serve);
  const std::string global_text = ToolResults(requests[2]).back();
  const std::map<std::string, std::string> in_library =
      found(json::parse(global_text, nullptr, false), "global");
  EXPECT_EQ(in_library, (std::map<std::string, std::string>{{mine, "lantern-market.png"},
                                                            {shared, "lantern-harbor.png"}}))
      << global_text;
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// The account-wide agent lists the projects, creates one and retries the creation with the same
// operation id: each write shows a project card on the global stream, and the project list has
// the new project once.
TEST_F(AgentToolJourneys, TheAccountWideAgentListsAndCreatesAProjectOnce) {
  const json create = {{"name", "灯笼夜市"},
                       {"description", "夜市短剧第一季"},
                       {"operationId", "create-lantern-market"}};
  ChatServer model({
      ChatServer::ToolCall("call-1", "quorvel_pluvo_projects_list_projects", json::object()),
      ChatServer::ToolCall("call-2", "quorvel_pluvo_projects_create_project", create),
      // A technical retry of the same write.
      ChatServer::ToolCall("call-3", "quorvel_pluvo_projects_create_project", create),
      ChatServer::Text("项目已建好。"),
  });
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectModel(model);
  const std::string existing = NewProject("Harbor");
  ASSERT_FALSE(existing.empty());
  const Session s = NewGlobalSession();
  ASSERT_FALSE(s.id.empty());
  EventStream events(port_, s.events);
  auto [sent, sent_body] = Send(s, "新建一个叫灯笼夜市的项目");
  ASSERT_EQ(sent, 200) << sent_body.dump();

  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 4u) << events.Types() << Logs(*serve);
  EXPECT_TRUE(Offers(requests[0], "quorvel_pluvo_projects_create_project"));

  const std::string listed_text = ToolResults(requests[1]).back();
  const json listed = json::parse(listed_text, nullptr, false);
  ASSERT_TRUE(listed.is_object() && listed["items"].is_array()) << listed_text << Logs(*serve);
  ASSERT_EQ(listed["items"].size(), 1u) << listed_text;
  EXPECT_EQ(listed["items"][0].value("id", ""), existing) << listed_text;

  const std::string created_text = ToolResults(requests[2]).back();
  const json created = json::parse(created_text, nullptr, false);
  ASSERT_TRUE(created.is_object() && created.contains("project")) << created_text << Logs(*serve);
  const std::string project = created["project"].value("id", "");
  ASSERT_FALSE(project.empty()) << created_text;
  EXPECT_EQ(created["project"].value("name", ""), "灯笼夜市") << created_text;
  EXPECT_EQ(created.value("operationId", ""), "create-lantern-market") << created_text;
  EXPECT_FALSE(created.value("replayed", true)) << created_text;
  const json retried = json::parse(ToolResults(requests[3]).back(), nullptr, false);
  EXPECT_TRUE(retried.value("replayed", false)) << retried.dump();
  EXPECT_EQ(retried["project"].value("id", ""), project) << retried.dump();

  // The write showed the card of the project it made, the replay none; the stream has it
  // before the run's end.
  ASSERT_TRUE(events.WaitForType("agent.run.completed", 10s)) << events.Types() << Logs(*serve);
  std::vector<json> cards;
  for (const json& e : events.OfType("agent.ui")) {
    if (IsCard(e, "project")) cards.push_back(e);
  }
  ASSERT_EQ(cards.size(), 1u) << events.Types();
  for (const json& card : cards) {
    EXPECT_EQ(card.value("sessionId", ""), s.id) << card.dump();
    EXPECT_EQ(card["card"]["project"].value("id", ""), project) << card.dump();
  }

  auto [status, projects] = Call("GET", "/api/v1/projects");
  ASSERT_EQ(status, 200) << projects.dump();
  int named = 0;
  for (const json& p : projects["data"]["projects"]) {
    if (p.value("name", "") == "灯笼夜市") {
      ++named;
      EXPECT_EQ(p.value("id", ""), project) << p.dump();
    }
  }
  EXPECT_EQ(named, 1) << projects.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::tool_journeys
