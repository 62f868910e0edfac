// The fixture of the agent journeys: the real executable with the real pi bundle, a scripted
// OpenAI-compatible model on loopback configured through the settings routes, and a client
// that reads only what the web client reads: REST answers and a session's event stream.
//
//   class MyJourney : public pluvo::cmd::testing::AgentJourneyTest {};
//   ChatServer model({ChatServer::Text("Hello")});
//   std::unique_ptr<Child> serve = Start();
//   ConnectModel(model);
//   Session s = NewProjectSession();
//   EventStream events(port_, s.events);
//   Send(s, "Say hello");
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packages/agentpi/testing/chat_server.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::cmd::testing {

using ChatServer = ::pluvo::agentpi::agentpitest::ChatServer;

// A session's event stream followed on a thread of its own: every event frame's data, in
// order, for the test to wait on.
class EventStream {
 public:
  // headers go with the request, as a signed-in browser's cookie does. A pause makes the
  // reader take its time after each piece it reads, as a busy client does.
  EventStream(int port, std::string path, httplib::Headers headers = {},
              std::chrono::microseconds pause = std::chrono::microseconds(0))
      : client_("127.0.0.1", port), pause_(pause) {
    client_.set_read_timeout(120, 0);
    thread_ = std::thread(
        [this, path = std::move(path), headers = std::move(headers)] { Follow(path, headers); });
  }
  ~EventStream() {
    stopping_ = true;
    client_.stop();
    thread_.join();
  }

  // The first event after from (an index into Events) that pred holds for, waited for.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::seconds timeout, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<nlohmann::json> WaitForType(const std::string& type, std::chrono::seconds timeout,
                                            size_t from = 0) {
    return WaitFor([&](const nlohmann::json& e) { return e.value("type", "") == type; }, timeout,
                   from);
  }
  std::vector<nlohmann::json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::json> OfType(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : Events()) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  // Whether the server ended the stream (the client did not leave).
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::string Types() {
    std::string out;
    for (const nlohmann::json& e : Events()) out += e.value("type", "?") + " ";
    return out;
  }

 private:
  void Follow(const std::string& path, const httplib::Headers& headers) {
    std::string pending;
    size_t scanned = 0;  // no frame ends before this offset of pending
    client_.Get(path, headers, [&](const char* data, size_t size) {
      pending.append(data, size);
      size_t used = 0;
      for (size_t end; (end = pending.find("\n\n", scanned)) != std::string::npos;) {
        Frame(pending.substr(used, end - used));
        used = scanned = end + 2;
      }
      pending.erase(0, used);
      scanned = std::max(scanned - used, pending.size() > 0 ? pending.size() - 1 : 0);
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      return !stopping_;
    });
    std::lock_guard lock(mu_);
    ended_ = !stopping_;
    cv_.notify_all();
  }
  void Frame(const std::string& frame) {
    std::string data;
    size_t at = 0;
    while (at < frame.size()) {
      size_t end = frame.find('\n', at);
      if (end == std::string::npos) end = frame.size();
      const std::string line = frame.substr(at, end - at);
      if (line.rfind("data: ", 0) == 0) data += line.substr(6);
      at = end + 1;
    }
    nlohmann::json event = nlohmann::json::parse(data, nullptr, false);
    if (!event.is_object() || event.empty()) return;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  httplib::Client client_;
  const std::chrono::microseconds pause_;
  std::atomic<bool> stopping_{false};
  bool ended_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  std::thread thread_;
};

// Text of about size bytes whose every line is numbered, so that a lost or doubled piece
// shows where it happened. It ends in a word, as a final answer's text is kept trimmed.
inline std::string NumberedText(size_t size) {
  std::string out;
  out.reserve(size + 64);
  char line[64];
  for (int i = 0; out.size() < size; ++i) {
    std::snprintf(line, sizeof line, "第%07d行：灯笼沿着河岸一盏盏亮起。\n", i);
    out += line;
  }
  return out + "完。";
}

// The texts of the tool results a model request carries, in order.
inline std::vector<std::string> ToolResults(const nlohmann::json& request) {
  std::vector<std::string> out;
  if (!request.contains("messages")) return out;
  for (const nlohmann::json& m : request["messages"]) {
    if (m.value("role", "") != "tool") continue;
    if (m["content"].is_string()) {
      out.push_back(m["content"].get<std::string>());
    } else {
      std::string text;
      for (const nlohmann::json& part : m["content"]) text += part.value("text", "");
      out.push_back(text);
    }
  }
  return out;
}

// Whether a model request offered the named tool.
inline bool Offers(const nlohmann::json& request, const std::string& tool) {
  if (!request.contains("tools")) return false;
  for (const nlohmann::json& t : request["tools"]) {
    if (t["function"].value("name", "") == tool) return true;
  }
  return false;
}

// Every message of a chat answer (objects with a role and a content), in order.
inline std::vector<nlohmann::json> ChatMessages(const nlohmann::json& chat) {
  std::vector<nlohmann::json> out;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (node.is_object()) {
      if (node.contains("role") && node.contains("content") && node["content"].is_string()) {
        out.push_back(node);
        return;
      }
      for (const auto& [key, value] : node.items()) walk(value);
    } else if (node.is_array()) {
      for (const nlohmann::json& value : node) walk(value);
    }
  };
  walk(chat);
  return out;
}

// The messages whose content holds text.
inline std::vector<nlohmann::json> MessagesWith(const nlohmann::json& chat,
                                                const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& m : ChatMessages(chat)) {
    if (m["content"].get<std::string>().find(text) != std::string::npos) out.push_back(m);
  }
  return out;
}

class AgentJourneyTest : public ServeTest {
 protected:
  static constexpr char kModel[] = "custom-loop/m1";

  struct Session {
    std::string project;  // empty for the account-wide agent
    std::string id;
    std::string base;    // the session's REST root
    std::string events;  // its event stream
  };

  // The test's own pi bundle, laid out as setup lays out the build's. The custom compatible
  // API connector comes with the server, as for any user.
  void SetUp() override {
    ServeTest::SetUp();
    ::pluvo::service::agentapp::engine::pi::LayOutPiBundle(dir_ + "/tools");
  }

  std::unique_ptr<Child> Start(std::vector<std::string> env = {}) {
    env.push_back("QUORVEL_AGENT_BIN_DIR=" + dir_ + "/tools");
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env(env));
    port_ = BannerPort(*child);
    return child;
  }
  // "serve" with nothing else, as scripts/run starts it: the default workspace below the
  // test's home and the tools beside the executable.
  std::unique_ptr<Child> StartAsRun() {
    auto child = std::make_unique<Child>(std::vector<std::string>{"serve"}, Env());
    port_ = BannerPort(*child);
    return child;
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(30, 0);
    return client;
  }
  // Status and decoded body of a request.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path,
                                      const nlohmann::json& body = nullptr) {
    httplib::Client client = Client();
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"      ? client.Get(path)
                          : method == "PUT"    ? client.Put(path, text, "application/json")
                          : method == "PATCH"  ? client.Patch(path, text, "application/json")
                          : method == "DELETE" ? client.Delete(path)
                                               : client.Post(path, text, "application/json");
    if (!res) return {0, nullptr};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  // A profile named "Loop" (connection "custom-loop") over the endpoint, saved as the settings
  // page saves it, with its key unless that is empty.
  void ConnectModel(const ChatServer& server) { ConnectModel(server.BaseURL()); }
  void ConnectModel(const std::string& base_url, bool enabled = true,
                    const std::string& key = "sk-loop") {
    auto [listed, settings] = Call("GET", "/api/v1/settings/model-connections");
    ASSERT_EQ(listed, 200) << settings.dump();
    const nlohmann::json profile = {{"revision", settings["data"]["revision"]},
                                    {"profiles",
                                     {{{"name", "Loop"},
                                       {"baseURL", base_url},
                                       {"model", "m1"},
                                       {"protocol", "chatCompletions"},
                                       {"enabled", enabled}}}}};
    auto [saved, body] = Call("PUT", "/api/v1/settings/model-connections", profile);
    ASSERT_EQ(saved, 200) << body.dump();
    if (key.empty()) return;
    auto [keyed, key_body] =
        Call("PUT", "/api/v1/settings/model-connections/profiles/loop/api-key", {{"apiKey", key}});
    ASSERT_EQ(keyed, 200) << key_body.dump();
  }

  std::string NewProject(const std::string& name = "Pilot") {
    auto [status, body] = Call("POST", "/api/v1/projects", {{"name", name}});
    EXPECT_EQ(status, 200) << body.dump();
    return body.is_object() ? body["data"].value("id", "") : "";
  }

  // A new session of a new project's agent.
  Session NewProjectSession() {
    Session s;
    s.project = NewProject();
    if (s.project.empty()) return s;
    const std::string sessions = "/api/v1/projects/" + s.project + "/agent/sessions";
    auto [created, body] = Call("POST", sessions);
    EXPECT_EQ(created, 200) << body.dump();
    s.id = body["data"].value("sessionId", "");
    s.base = sessions + "/" + s.id;
    s.events = s.base + "/events";
    return s;
  }
  // A new session of the account-wide agent.
  Session NewGlobalSession() {
    Session s;
    auto [created, body] = Call("POST", "/api/v1/agent/sessions", nlohmann::json::object());
    EXPECT_EQ(created, 200) << body.dump();
    s.id = body.is_object() ? body["data"].value("sessionId", "") : "";
    s.base = "/api/v1/agent/sessions/" + s.id;
    s.events = s.base + "/events";
    return s;
  }

  std::pair<int, nlohmann::json> Send(const Session& s, const std::string& prompt) {
    return Call("POST", s.base + "/messages", {{"prompt", prompt}, {"model", {{"value", kModel}}}});
  }

  // The status at base (a session's REST root) once pred holds for it, or the last one seen
  // after the timeout.
  nlohmann::json WaitForStatus(const std::string& base,
                               const std::function<bool(const nlohmann::json&)>& pred,
                               std::chrono::seconds timeout = std::chrono::seconds(90)) {
    nlohmann::json last;
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      auto [status, body] = Call("GET", base + "/status");
      if (status == 200) {
        last = body["data"];
        if (pred(last)) return last;
      }
    }
    ADD_FAILURE() << "status never matched; last: " << last.dump();
    return last;
  }
  nlohmann::json WaitForStatus(const Session& s,
                               const std::function<bool(const nlohmann::json&)>& pred,
                               std::chrono::seconds timeout = std::chrono::seconds(90)) {
    return WaitForStatus(s.base, pred, timeout);
  }
  // The status once the session's turn has ended.
  nlohmann::json WaitForTurnEnd(const Session& s,
                                std::chrono::seconds timeout = std::chrono::seconds(90)) {
    return WaitForStatus(
        s,
        [](const nlohmann::json& st) {
          const std::string last = st.value("lastStatus", "");
          return !last.empty() && last != "running" && !st.value("running", false);
        },
        timeout);
  }

  // The model's call of ask_user_selection for a style, ink or neon.
  static ChatServer::Answer AskForStyle() {
    return ChatServer::ToolCall(
        "call-1", "quorvel_pluvo_ask_user_selection",
        {{"title", "选择风格"},
         {"options", {{{"id", "ink"}, {"label", "水墨"}}, {{"id", "neon"}, {"label", "霓虹"}}}}});
  }
  // The selection card the stream shows for the session, or nothing within a minute.
  static std::optional<nlohmann::json> WaitForSelectionCard(EventStream& events) {
    return events.WaitFor(
        [](const nlohmann::json& e) {
          return e.value("type", "") == "agent.ui" && e.contains("card") &&
                 e["card"].value("kind", "") == "selection";
        },
        std::chrono::seconds(60));
  }

  // The server's log file, named in its banner.
  static std::string Logs(Child& child) {
    const std::string out = child.Stdout();
    const size_t at = out.find("Logs: ");
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at);
    return ::pluvo::service::pluginstore::testing::ReadText(out.substr(at + 6, end - at - 6));
  }
  // The server's log records with this message, in the order logged.
  static std::vector<nlohmann::json> Logged(Child& child, std::string_view message) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(Logs(child));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("msg", "") == message) out.push_back(record);
    }
    return out;
  }
  // Whether the pi a newly opened session gets ahead of its first turn has been started, or
  // its start has failed: either way its start no longer reads the models.
  static bool StartAheadSettled(Child& child) {
    return !Logged(child, "a pi started ahead waits for its session's first run").empty() ||
           !Logged(child, "starting a pi ahead of its session's run failed").empty();
  }

  int port_ = 0;
};

}  // namespace pluvo::cmd::testing
