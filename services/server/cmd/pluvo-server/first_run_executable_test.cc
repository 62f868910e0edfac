// A new user's first agent turn: serve started as scripts/run starts it, with the pi runtime
// setup laid out beside the executable and the custom compatible API connector the server
// brings, a model configured through the settings routes alone; and every refusal on the
// way saying what is missing and where to mend it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/testing/held_port.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"

namespace pluvo::cmd::first_run {
namespace {

using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatServer;
using testing::Child;
using testing::ExitCodeAfterSignal;
using testing::ToolsBesideTheExecutable;
using namespace std::chrono_literals;

class FirstRun : public AgentJourneyTest {
 protected:
  std::pair<int, json> SendWith(const Session& s, const std::string& model) {
    json body = {{"prompt", "写一个开场"}};
    if (!model.empty()) body["model"] = {{"value", model}};
    return Call("POST", s.base + "/messages", body);
  }
};

// Nothing but what scripts/run does: "serve" alone, no agent directory, no catalog, no
// connector installed beforehand. The settings routes connect a loopback model, and the
// project agent's turn creates a document the document route then shows.
TEST_F(FirstRun, ServeStartedAsScriptsRunStartsItCompletesADocumentCreatingTurn) {
  const std::string tools = ToolsBesideTheExecutable();
  ASSERT_TRUE(std::filesystem::exists(tools + "/pi/agent.json"))
      << tools << "/pi/agent.json is missing: scripts/setup lays it out";
  const std::string doc = "doc-opening";
  ChatServer model({
      ChatServer::ToolCall("call-1", "quorvel_pluvo_create_document",
                           {{"documentId", doc},
                            {"title", "开场"},
                            {"category", "storyboard"},
                            {"content", "## 开场\n\n雨夜，霓虹。"}}),
      ChatServer::Text("开场写好了。"),
  });
  std::unique_ptr<Child> serve = StartAsRun();
  ASSERT_GT(port_, 0);
  EXPECT_NE(serve->Stdout().find("Agent runtime: Coordinator + Pi RPC (vendored: " + tools + ")"),
            std::string::npos)
      << serve->Stdout();
  auto [config, config_body] = Call("GET", "/api/v1/agent/runtime-config");
  EXPECT_EQ(config, 200) << config_body.dump();

  ConnectModel(model);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  auto [sent, sent_body] = Send(s, "写一个开场");
  ASSERT_EQ(sent, 200) << sent_body.dump();
  const json done = WaitForTurnEnd(s);
  EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  const std::vector<json> requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u) << Logs(*serve);
  ASSERT_EQ(testing::ToolResults(requests[1]).size(), 1u);
  EXPECT_NE(testing::ToolResults(requests[1])[0].find("\"status\":\"created\""), std::string::npos)
      << testing::ToolResults(requests[1])[0];

  auto [read, document] =
      Call("GET", "/api/v1/projects/" + s.project + "/workspace/documents/" + doc);
  ASSERT_EQ(read, 200) << document.dump();
  EXPECT_NE(document.dump().find("雨夜，霓虹。"), std::string::npos) << document.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// Without the bundle, the runtime configuration and a message both answer 503 with the
// manifest looked for and the two ways to put it in place; no run is admitted.
TEST_F(FirstRun, WithoutThePiRuntimeTheAnswersSayWhatIsMissing) {
  const std::string missing = dir_ + "/no-tools";
  Child serve({"--workspace", Workspace()}, Env({"QUORVEL_AGENT_BIN_DIR=" + missing}));
  port_ = BannerPort(serve);
  ASSERT_GT(port_, 0);
  ConnectModel("http://127.0.0.1:9/v1");
  const Session project = NewProjectSession();
  const Session global = NewGlobalSession();
  ASSERT_FALSE(project.id.empty());
  ASSERT_FALSE(global.id.empty());

  const std::vector<std::pair<std::string, std::function<std::pair<int, json>()>>> answers = {
      {"account-wide runtime configuration",
       [&] { return Call("GET", "/api/v1/agent/runtime-config"); }},
      {"project runtime configuration",
       [&] {
         return Call("GET", "/api/v1/projects/" + project.project + "/agent/runtime-config");
       }},
      {"project message", [&] { return Send(project, "写"); }},
      {"account-wide message", [&] { return Send(global, "写"); }},
  };
  for (const auto& [name, call] : answers) {
    SCOPED_TRACE(name);
    auto [status, body] = call();
    EXPECT_EQ(status, 503) << body.dump();
    const std::string message = body.is_object() ? body.value("message", "") : "";
    EXPECT_EQ(message.rfind("the pi runtime is not installed: ", 0), 0u) << message;
    EXPECT_NE(message.find(missing + "/pi/agent.json"), std::string::npos) << message;
    EXPECT_NE(message.find("run scripts/setup, or set QUORVEL_AGENT_BIN_DIR"), std::string::npos)
        << message;
  }
  auto [status, body] = Call("GET", project.base + "/status");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"].value("lastStatus", ""), "") << body.dump();
}

// Each step towards a usable model, refused in turn: why first and where to mend it, in
// both languages, and never an internal prefix. An endpoint that refuses fails the turn
// naming the connection and its address.
TEST_F(FirstRun, EachRefusalOnTheWayToAModelSaysWhyAndWhere) {
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  auto refused = [&](const std::string& model, const std::string& want) {
    auto [status, body] = SendWith(s, model);
    EXPECT_EQ(status, 400) << body.dump();
    const std::string message = body.is_object() ? body.value("message", "") : "";
    EXPECT_EQ(message, want);
  };
  {
    SCOPED_TRACE("no model chosen");
    refused("",
            "未选择模型，请在设置或对话框的模型选择中选择一个模型 / No model is chosen; choose one "
            "in the model picker or in Settings");
  }
  {
    SCOPED_TRACE("no connection set up");
    refused("custom-loop/m1",
            "尚未设置模型连接，请在“设置 > 模型连接”中添加一个 OpenAI 兼容端点 / No model "
            "connection is set up; add an OpenAI-compatible endpoint in Settings > Model "
            "connections");
  }
  // A loopback port nothing listens on any more: connections to it are refused.
  const int refusing = testsupport::FreePort();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(refusing) + "/v1";
  {
    SCOPED_TRACE("a connection without its key");
    ASSERT_NO_FATAL_FAILURE(ConnectModel(endpoint, true, ""));
    refused("custom-loop/m1",
            "模型连接“Loop”没有 API 密钥，请在“设置 > 模型连接”中填写（服务无需密钥时可填任意文字）"
            " / The connection \"Loop\" has no API key; set one in Settings > Model connections "
            "(any text, for a server that needs none)");
  }
  {
    SCOPED_TRACE("a connection switched off");
    ASSERT_NO_FATAL_FAILURE(ConnectModel(endpoint, false, "sk-loop"));
    refused("custom-loop/m1",
            "模型连接“Loop”已关闭，请在“设置 > 模型连接”中开启 / The connection \"Loop\" is "
            "switched off; switch it on in Settings > Model connections");
  }
  {
    SCOPED_TRACE("a connection of another name");
    ASSERT_NO_FATAL_FAILURE(ConnectModel(endpoint, true, "sk-loop"));
    refused("custom-gone/m1",
            "没有这个名称的模型连接，请在模型选择中重新选择 / There is no model connection of "
            "that name; choose one in the model picker");
  }
  {
    SCOPED_TRACE("an endpoint that refuses");
    auto [status, body] = SendWith(s, "custom-loop/m1");
    ASSERT_EQ(status, 200) << body.dump();
    const json done = WaitForTurnEnd(s, 120s);
    EXPECT_EQ(done.value("lastStatus", ""), "failed") << done.dump();
    const std::string message = done.value("lastMessage", "");
    EXPECT_EQ(message.rfind("模型请求失败，请检查所选连接 / Model request failed; check the "
                            "selected connection \"Loop\" at " +
                                endpoint,
                            0),
              0u)
        << message;
  }
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

// A profile's key stays when its base URL changes on the same host, and the next turn uses
// it; a base URL on another host clears the key, the answer of that save says so, and the
// next message is refused for the missing key.
TEST_F(FirstRun, AKeyStaysWithItsHostAndTheSaveThatClearsItSaysSo) {
  ChatServer model({ChatServer::Text("还在。")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ASSERT_NO_FATAL_FAILURE(ConnectModel(model));
  const Session s = NewProjectSession();
  ASSERT_FALSE(s.id.empty());
  // The profile saved again with another base URL, as the settings page saves an edit.
  auto move_to = [&](const std::string& base_url) {
    auto [listed, settings] = Call("GET", "/api/v1/settings/model-connections");
    EXPECT_EQ(listed, 200) << settings.dump();
    const json profile = {{"name", "Loop"},
                          {"baseURL", base_url},
                          {"model", "m1"},
                          {"protocol", "chatCompletions"},
                          {"enabled", true}};
    auto [saved, body] =
        Call("PUT", "/api/v1/settings/model-connections",
             {{"revision", settings["data"]["revision"]}, {"profiles", {profile}}});
    EXPECT_EQ(saved, 200) << body.dump();
    return body["data"]["profiles"][0]["apiKey"];
  };
  {
    SCOPED_TRACE("another path on the same host");
    const json key = move_to(model.BaseURL() + "/");
    EXPECT_TRUE(key.value("configured", false)) << key.dump();
    EXPECT_FALSE(key.contains("cleared")) << key.dump();
    auto [sent, sent_body] = Send(s, "还在吗");
    ASSERT_EQ(sent, 200) << sent_body.dump();
    const json done = WaitForTurnEnd(s);
    EXPECT_EQ(done.value("lastStatus", ""), "completed") << done.dump() << Logs(*serve);
  }
  {
    SCOPED_TRACE("another host");
    std::string elsewhere = model.BaseURL();
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
    const json key = move_to(elsewhere);
    EXPECT_FALSE(key.value("configured", true)) << key.dump();
    EXPECT_TRUE(key.value("cleared", false)) << key.dump();
    EXPECT_EQ(key.value("notice", ""),
              "API 密钥已清除：连接地址换到了另一台主机，请重新填写 / The API key was cleared "
              "because the base URL now points to another host; set the key again");
    auto [status, body] = SendWith(s, "custom-loop/m1");
    EXPECT_EQ(status, 400) << body.dump();
    EXPECT_NE(body.value("message", "").find("has no API key"), std::string::npos) << body.dump();
  }
  EXPECT_EQ(model.Requests().size(), 1u);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 20s), 0) << serve->Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::first_run
