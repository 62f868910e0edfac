// Shared pieces of the application tests: a temporary workspace per test, an application
// served on a loopback port, and an edition extension whose route blocks until the test
// lets it go, so that tests can hold a request in flight.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/testing/gate.h"
#include "services/server/internal/http/webassets/web_client.h"

namespace pluvo::app::testing {

// GET /api/v1/test/block: reports that it entered, waits until its request context ends,
// records that, then waits for the release gate before answering 200.
class BlockingExtension : public http::router::RuntimeExtension {
 public:
  http::router::RuntimeExtensionIdentity Identity() const override { return {"Test"}; }
  void RegisterRoutes(httpserver::Router& engine,
                      const http::router::RuntimeExtensionServices&) override {
    engine.Get("/api/v1/test/block",
               [this](httpserver::Request& req, httpserver::ResponseWriter& w) {
                 entered.Open();
                 // Until the test releases it; a context that ends first is noted, and the
                 // request still waits for the release.
                 while (!release.WaitFor(std::chrono::milliseconds(10))) {
                   if (req.Context().Done()) {
                     context_ended.Open();
                     release.Wait();
                   }
                 }
                 returned = true;
                 w.WriteHeader(200);
                 w.Write("released").Ignore();
               });
  }

  Gate entered;
  Gate context_ended;
  Gate release;
  std::atomic<bool> returned{false};
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::canonical(temp_.path()).string();
    // The API key store's key file lives in the user's configuration directory.
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    app_.reset();
  }

  Config BaseConfig() const {
    Config config;
    config.workspace_dir = dir_ + "/workspace";
    config.runtime_version = "0.1.20";
    config.build_id = "0123456789abcdef0123456789abcdef01234567";
    config.protocol_major = 1;
    config.origin = "http://127.0.0.1:1";
    config.port = 1;
    return config;
  }

  // Builds the application and serves it on a port of its own.
  Application& Serve(const Config& config) {
    Result<http::system::StaticTree> tree = http::webassets::WebClientTree();
    PLUVO_EXPECT_OK(tree);
    Result<std::shared_ptr<Application>> made = NewApplication(*tree, config);
    PLUVO_EXPECT_OK(made);
    app_ = *made;
    server_ = std::make_unique<httpserver::testing::TestServer>(app_->Handler());
    return *app_;
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(std::chrono::seconds(10));
    return client;
  }

  // A project made through the API: its id, or "" with the refusal added as a failure.
  std::string NewProject(const std::string& name) const {
    return CreatedID("/api/v1/projects", nlohmann::json{{"name", name}}.dump(), "id");
  }
  // The project's current agent session, made through the API: its id, or "" with the
  // refusal added as a failure.
  std::string NewProjectSession(const std::string& project_id) const {
    return CreatedID("/api/v1/projects/" + project_id + "/agent/sessions", "", "sessionId");
  }

  // Status and decoded envelope of a GET.
  std::pair<int, nlohmann::json> Get(const std::string& path) const {
    httplib::Client client = Client();
    httplib::Result res = client.Get(path);
    if (!res) return {0, nullptr};
    nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
    return {res->status, body};
  }

  // The data member key of what a POST created, or "" with the refusal added as a failure.
  std::string CreatedID(const std::string& path, const std::string& body,
                        const std::string& key) const {
    httplib::Client client = Client();
    httplib::Result res = client.Post(path, body, "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "POST " << path << ": " << (res ? res->body : "no answer");
      return "";
    }
    const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
    return answer.is_object() ? answer["data"].value(key, std::string()) : std::string();
  }

  testsupport::TempDir temp_{"app"};
  std::string dir_;
  std::shared_ptr<Application> app_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
};

}  // namespace pluvo::app::testing
