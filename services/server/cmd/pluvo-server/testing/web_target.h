// The fixture of the hosted web target's journeys: the real executable in the web target with
// its libraries in the S3-compatible test server, a loopback stand-in of the business service
// (which also speaks the model's Responses stream on the same address), the test's own pi
// bundle, and a browser's requests with its cookie.
//
//   class MyJourney : public pluvo::cmd::testing::WebTargetTest {};
//   business_.server().Get(...);            // the stand-in's routes, then
//   StartStandIns("my-bucket");             // starts it and the object store
//   Child child({"--workspace", Workspace()}, WebEnv());
//   port_ = BannerPort(child);
//   WebAnswer a = Call("GET", "/api/v1/projects", kCookie);
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

namespace pluvo::cmd::testing {

// One event of a Responses stream.
inline std::string ResponsesEvent(const nlohmann::json& data) {
  return "event: " + data.value("type", "") + "\ndata: " + data.dump() + "\n\n";
}
inline std::string ResponsesCompleted() {
  return ResponsesEvent(
      {{"type", "response.completed"},
       {"response",
        {{"id", "resp_1"},
         {"status", "completed"},
         {"usage", {{"input_tokens", 10}, {"output_tokens", 4}, {"total_tokens", 14}}}}}});
}
// A whole model answer of one text.
inline std::string ResponsesText(const std::string& text) {
  return ResponsesEvent({{"type", "response.output_item.added"},
                         {"output_index", 0},
                         {"item", {{"type", "message"}, {"id", "msg_0"}, {"role", "assistant"}}}}) +
         ResponsesEvent(
             {{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", text}}) +
         ResponsesCompleted();
}
// A whole model answer of one tool call.
inline std::string ResponsesToolCall(const std::string& call_id, const std::string& name,
                                     const nlohmann::json& arguments) {
  const nlohmann::json item = {{"type", "function_call"},
                               {"call_id", call_id},
                               {"name", name},
                               {"arguments", arguments.dump()}};
  return ResponsesEvent(
             {{"type", "response.output_item.added"},
              {"output_index", 0},
              {"item", {{"type", "function_call"}, {"call_id", call_id}, {"name", name}}}}) +
         ResponsesEvent({{"type", "response.function_call_arguments.delta"},
                         {"output_index", 0},
                         {"delta", arguments.dump()}}) +
         ResponsesEvent(
             {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}) +
         ResponsesCompleted();
}

struct WebAnswer {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  std::string retry_after;  // the header, when the answer carries one
};

class WebTargetTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    ::pluvo::service::agentapp::engine::pi::LayOutPiBundle(dir_ + "/tools");
  }

  // Starts the business stand-in (its routes registered before) and the object store.
  void StartStandIns(const std::string& bucket) {
    bucket_ = bucket;
    business_.Start();
    Result<std::unique_ptr<::pluvo::service::assetstorage::testing::S3rverPeer>> peer =
        ::pluvo::service::assetstorage::testing::S3rverPeer::Start(objects_.path(), bucket);
    PLUVO_ASSERT_OK(peer);
    s3_ = std::move(*peer);
  }

  // The web target's environment over the stand-ins, with extra settings (a database) after.
  std::vector<std::string> WebEnv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {
        "QUORVEL_AGENT_BIN_DIR=" + dir_ + "/tools",
        // The benefit selection is a stored secret of the account.
        "QUORVEL_SECRETS_KEY=" + std::string(64, '7'),
        "QUORVEL_KOLVANE_API_BASE_URL=" + business_.url("/"),
        "QUORVEL_KOLVANE_BASE_URL=" + business_.url("/"),
        // The model service is the same stand-in.
        "QUORVEL_KOLVANE_MODEL_API_BASE_URL=" + business_.url("/"),
        "QUORVEL_ASSET_ENDPOINT=" + (asset_endpoint_.empty() ? s3_->Endpoint() : asset_endpoint_),
        "QUORVEL_ASSET_REGION=us-east-1",
        "QUORVEL_ASSET_BUCKET=" + bucket_,
        "QUORVEL_ASSET_ACCESS_KEY_ID=S3RVER",
        "QUORVEL_ASSET_SECRET_ACCESS_KEY=S3RVER",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return Env(WebTargetEnv(std::move(env)));
  }

  // A request of the browser signed in with cookie (none without one).
  WebAnswer Call(const std::string& method, const std::string& path, const char* cookie,
                 const nlohmann::json& body = nullptr) {
    return CallAt(port_, method, path, cookie, body);
  }
  // The same request to the instance on port.
  WebAnswer CallAt(int port, const std::string& method, const std::string& path, const char* cookie,
                   const nlohmann::json& body = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (cookie != nullptr) headers.emplace("Cookie", cookie);
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"   ? client.Get(path, headers)
                          : method == "PUT" ? client.Put(path, headers, text, "application/json")
                          : method == "PATCH"
                              ? client.Patch(path, headers, text, "application/json")
                              : client.Post(path, headers, text, "application/json");
    if (!res) return {};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false), res->body,
            res->get_header_value("Retry-After")};
  }

  // The bytes a browser gets from a content route on port: the answer's own, or those of the
  // object store's address it is sent on to. Empty when neither answers 200.
  std::string ContentAt(int port, const std::string& path, const char* cookie) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (cookie != nullptr) headers.emplace("Cookie", cookie);
    httplib::Result res = client.Get(path, headers);
    if (!res) return "";
    if (res->status == 200) return res->body;
    const std::string location = res->get_header_value("Location");
    if (res->status != 307 || location.rfind(s3_->Endpoint() + "/", 0) != 0) return "";
    // The client library hands the address out decoded: its query is encoded again.
    std::string target = location.substr(s3_->Endpoint().size());
    const size_t query = target.find('?');
    if (query != std::string::npos) {
      std::string encoded = target.substr(0, query + 1);
      std::string rest = target.substr(query + 1);
      for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        const std::string pair = rest.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (start > 0) encoded += "&";
        encoded +=
            eq == std::string::npos
                ? pair
                : pair.substr(0, eq + 1) + httplib::detail::encode_query_param(pair.substr(eq + 1));
        start = end + 1;
      }
      target = std::move(encoded);
    }
    httplib::Client objects(s3_->Endpoint());
    httplib::Result fetched = objects.Get(target);
    return fetched && fetched->status == 200 ? fetched->body : "";
  }

  // The session status at base once its turn has ended, or the last one seen.
  nlohmann::json WaitForTurnEnd(const std::string& base, const char* cookie, int port = 0) {
    using namespace std::chrono_literals;
    nlohmann::json last;
    for (auto deadline = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      WebAnswer status = CallAt(port != 0 ? port : port_, "GET", base + "/status", cookie);
      if (status.status != 200) continue;
      last = status.body["data"];
      const std::string ended = last.value("lastStatus", "");
      if (!ended.empty() && ended != "running" && !last.value("running", false)) return last;
    }
    ADD_FAILURE() << "the turn never ended; last status: " << last.dump();
    return last;
  }

  // The project's asset list on port once no asset waits for its metadata any more (every
  // instance's metadata worker queues unfinished assets again when it starts), or the last
  // one seen.
  WebAnswer SettledAssets(int port, const std::string& project_id, const char* cookie) {
    using namespace std::chrono_literals;
    WebAnswer listed;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      listed = CallAt(port, "GET", "/api/v1/asset-catalog/assets?projectId=" + project_id, cookie);
      if (listed.status == 200 &&
          listed.raw.find("\"metadataStatus\":\"pending\"") == std::string::npos) {
        return listed;
      }
    }
    ADD_FAILURE() << "the assets never settled; last list: " << listed.raw;
    return listed;
  }

  ::pluvo::commercialruntime::account::testing::FakeService business_;
  ::pluvo::testsupport::TempDir objects_{"web-target-s3"};
  std::unique_ptr<::pluvo::service::assetstorage::testing::S3rverPeer> s3_;
  std::string bucket_;
  // Where the server reaches the object store, when not at the store itself (a relay).
  std::string asset_endpoint_;
  int port_ = 0;
};

}  // namespace pluvo::cmd::testing
