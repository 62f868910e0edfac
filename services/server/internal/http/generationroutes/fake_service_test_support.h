// A test server over the route table, with the fake generation service behind it and an
// optional account (and verifier) put on every request's context.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/http/generationroutes/fake_generation_service_test_support.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/generationroutes/routes.h"
#include "services/server/internal/http/generationroutes/sse_frames.h"
#include "services/server/internal/http/routes/handlers.h"
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::generationroutes::testing {

namespace dg = domain::generationrecords;

// The route table over the fake, served on loopback. Every request carries the account (when
// not blank) and the verifier (when set) on its context, as the web account check would.
class GenerationRoutesHarness {
 public:
  struct Options {
    // A blank id leaves the context without an account, which is how a test plays a request that
    // is not signed in.
    std::string account_id;
    domain::AccountVerifier verifier;
    // Turns on the task group's account requirement. It adds no account by itself, so set
    // account_id too when requests should pass.
    bool account_required = false;
    // Projects the read-only guard refuses.
    std::vector<std::string> read_only_projects;
    // Both intervals start from the handlers' own constants. A test can shorten them to see
    // periodic stream behaviour without a long wait.
    std::chrono::milliseconds heartbeat = kNotificationHeartbeat;
    std::chrono::milliseconds verification = kAccountVerification;
    // The server's handler threads (0: the server's default).
    size_t max_workers = 0;
  };

  explicit GenerationRoutesHarness(std::shared_ptr<FakeGenerationService> fake)
      : GenerationRoutesHarness(std::move(fake), Options{}) {}
  // Shares ownership of the fake, so the test can keep its pointer to set answers and read the
  // recorded calls.
  GenerationRoutesHarness(std::shared_ptr<FakeGenerationService> fake, Options options)
      : fake_(std::move(fake)) {
    routes::Handlers handlers;
    GenerationTasks tasks =
        NewGenerationTasks(fake_).WithStreamIntervals(options.heartbeat, options.verification);
    // The builder hands back the changed group, so its result has to be assigned, and this must
    // happen before Routes(tasks) uses it.
    if (options.account_required) tasks = tasks.WithAccountRequired();
    handlers.feature_routes.push_back(Routes(tasks));
    handlers.feature_routes.push_back(Routes(NewGenerationPreferences(fake_)));
    handlers.feature_routes.push_back(Routes(NewGenerationQueues(fake_)));
    handlers.feature_routes.push_back(Routes(NewGenerationQueueSettings(fake_)));
    handlers.feature_routes.push_back(Routes(NewGenerationListAssets(fake_)));
    // Captures options by copy because the guard runs during requests, after the constructor's
    // parameter is gone. Ids must match exactly, and an empty list refuses no project.
    handlers.require_project_writable = [options](std::string_view project_id) {
      for (const std::string& id : options.read_only_projects) {
        if (id == project_id) return Error("project is read-only");
      }
      return Error();
    };
    httpserver::Router router;
    // Installed before the routes are registered, and also holding its own copy of the options.
    router.Use([options](httpserver::Request& req, httpserver::ResponseWriter& /*w*/,
                         const httpserver::Next& next) {
      Context ctx = req.Context();
      if (!options.account_id.empty()) ctx = domain::WithAccount(ctx, options.account_id);
      if (options.verifier) ctx = domain::WithAccountVerifier(ctx, options.verifier);
      // The account and verifier go into a local context, so it must be stored back before next()
      // for the handlers to see them.
      req.SetContext(ctx);
      next();
    });
    routes::Register(router, handlers);
    // A routing error fails the test but does not stop the constructor, so the server is still
    // started.
    EXPECT_FALSE(router.Err());
    httpserver::ServerOptions server_options;
    if (options.max_workers > 0) server_options.max_workers = options.max_workers;
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler(), server_options);
  }

  int port() const { return server_->port(); }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server_->port());
    // Bounds each wait for data to ten seconds, so a silent server ends in a failed call and not a
    // hung test.
    client.set_read_timeout(std::chrono::seconds(10));
    return client;
  }

  // Status and JSON body of one call.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path,
                                      const std::string& body = "") const {
    httplib::Client client = Client();
    // Any method other than the four named goes out as DELETE. The body is used only for POST, PUT
    // and PATCH.
    httplib::Result res = method == "GET"     ? client.Get(path)
                          : method == "POST"  ? client.Post(path, body, "application/json")
                          : method == "PUT"   ? client.Put(path, body, "application/json")
                          : method == "PATCH" ? client.Patch(path, body, "application/json")
                                              : client.Delete(path);
    // The result is false when no response came back. The call then marks the test as failed and
    // returns status 0, which no real answer has.
    if (!res) {
      ADD_FAILURE() << "no answer from " << method << " " << path;
      return {0, nlohmann::json()};
    }
    // Parsing with exceptions off gives a discarded value for a body that is not JSON. An empty
    // 204 answer therefore returns 204 with a discarded value and does not throw.
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

 private:
  std::shared_ptr<FakeGenerationService> fake_;
  // Declared after fake_, so it is destroyed first and the server goes away before the harness
  // lets go of the fake.
  std::unique_ptr<httpserver::testing::TestServer> server_;
};

}  // namespace pluvo::http::generationroutes::testing
