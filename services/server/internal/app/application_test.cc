/*
 * Takes the application through its states, from new over starting and running to closed or
 * failed, and checks what callers of Start, Close and the HTTP side see in each. Most tests steer
 * the start through the lifecycle_after_module hook, which is called with the id of each module in
 * turn and can fail, block or cancel at a chosen one. Gates order the test thread against the
 * start, close and request threads, so a test acts only once the state it needs has been reached.
 * Tests that need more than one application build it with NewApplication instead of the fixture's
 * Serve. The resource ownership tests run on a bare kernel host with a single module.
 */
#include "services/server/internal/app/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/errors.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/service_keys.h"

namespace pluvo::app {
namespace {

using testing::AppTest;
using testing::BlockingExtension;
using testing::Gate;
using namespace std::chrono_literals;

// The expected start order. The module test also reads it backwards for the close order and relies
// on positions in it, such as http at index 8, so a new entry has to be matched there.
const std::vector<std::string> kModuleOrder = {
    "database", "settings", "generation-services", "business",
    "assets",   "plugins",  "generation-start",    "agent",
    "http",     "workers"};

// The pair holds the HTTP status and the parsed JSON body of the answer.
void ExpectNotReady(const std::pair<int, nlohmann::json>& got) {
  EXPECT_EQ(got.first, 503);
  EXPECT_EQ(got.second["message"], "服务尚未就绪");
  EXPECT_EQ(got.second["success"], false);
}

// While not ready, the health route gives the common refusal plus a data object, which the other
// routes do not promise.
void ExpectHealthNotReady(const std::pair<int, nlohmann::json>& got) {
  ExpectNotReady(got);
  EXPECT_EQ(got.second["data"]["status"], "not_ready");
  EXPECT_EQ(got.second["data"]["ready"], false);
}

// The same unknown API path tells the states apart: 404 with the router's own message while
// running, 503 once closed. Before the start even the page at "/" is refused with the JSON answer.
TEST_F(AppTest, RequestsReachTheRealRouterOnlyWhileRunning) {
  Application& app = Serve(BaseConfig());
  EXPECT_EQ(app.State(), ApplicationState::kNew);
  ExpectHealthNotReady(Get("/api/v1/health"));
  ExpectNotReady(Get("/api/v1/projects"));
  ExpectNotReady(Get("/"));

  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  EXPECT_EQ(app.State(), ApplicationState::kRunning);
  auto health = Get("/api/v1/health");
  EXPECT_EQ(health.first, 200);
  EXPECT_EQ(health.second["data"]["status"], "ok");
  EXPECT_EQ(health.second["data"]["buildId"], "0123456789abcdef0123456789abcdef01234567");
  auto missing = Get("/api/v1/no-such-route");
  EXPECT_EQ(missing.first, 404);
  EXPECT_EQ(missing.second["message"], "api route not found");
  // A path outside the API that matches no file still gets the web client's HTML with 200, while
  // an unknown API path gets a 404.
  httplib::Result page = Client().Get("/some/client/page");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
  EXPECT_EQ(app.State(), ApplicationState::kClosed);
  ExpectHealthNotReady(Get("/api/v1/health"));
  ExpectNotReady(Get("/api/v1/no-such-route"));
}

TEST_F(AppTest, ReadinessFollowsTheState) {
  Gate entered, release;
  Config config = BaseConfig();
  config.lifecycle_after_module = [&](const Context&, const kernel::ModuleID& id,
                                      const kernel::ModuleContext&) {
    if (id == "settings") {
      // Opening entered first tells the test thread that the start is under way; waiting on
      // release then holds it in that state for the checks.
      entered.Open();
      release.Wait();
    }
    return Error();
  };
  Application& app = Serve(config);
  EXPECT_EQ(app.ReadinessError().Message(), "application has not started");

  // Runs on its own thread because this Start cannot return until release is opened further down.
  auto first = std::async(std::launch::async, [&] { return app.Start(Context::Background()); });
  entered.Wait();
  EXPECT_EQ(app.ReadinessError().Message(), "application is starting");
  // A second Start during the first is refused at once. If it waited for the first, the test would
  // hang here, as release is still shut.
  EXPECT_EQ(app.Start(Context::Background()).Message(), "application is starting");
  release.Open();
  PLUVO_EXPECT_OK(first.get());
  PLUVO_EXPECT_OK(app.ReadinessError());
  PLUVO_EXPECT_OK(app.Start(Context::Background())) << "a started application starts again as ok";

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
  EXPECT_EQ(app.ReadinessError().Message(), "application is closing or closed");
}

// Closing an application that never started takes it straight from new to closed and ends its
// context, after which Start is refused and leaves the state alone.
TEST_F(AppTest, CloseBeforeStart) {
  Application& app = Serve(BaseConfig());
  PLUVO_EXPECT_OK(app.Close(Context::Background()));
  EXPECT_EQ(app.State(), ApplicationState::kClosed);
  EXPECT_EQ(app.Start(Context::Background()).Message(), "application is closing or closed");
  EXPECT_EQ(app.State(), ApplicationState::kClosed);
  EXPECT_TRUE(app.context().Done());
  ExpectHealthNotReady(Get("/api/v1/health"));
}

// A failed start is final: the error is kept, later starts and the readiness check hand out that
// same error, and no module runs again.
TEST_F(AppTest, FailedStartIsStoredAndNotRetried) {
  const Error cause = Sentinel("settings refused");
  int settings_runs = 0;
  Config config = BaseConfig();
  config.lifecycle_after_module = [&](const Context&, const kernel::ModuleID& id,
                                      const kernel::ModuleContext&) {
    if (id == "settings") {
      ++settings_runs;
      return cause;
    }
    return Error();
  };
  Application& app = Serve(config);
  Error first = app.Start(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE(Is(first, cause)) << first.Message();
  EXPECT_EQ(app.State(), ApplicationState::kFailed);
  EXPECT_TRUE(app.context().Done()) << "a failed module cancels the application context";
  // The host has already been stopped by the failed start itself, with no call to Close.
  EXPECT_EQ(app.host().State(), kernel::HostState::kStopped);

  Error again = app.Start(Context::Background());
  // SameAs asks for the stored error itself, not just an equal message; the run count of 1 below
  // shows that the modules were not started a second time.
  EXPECT_TRUE(again.SameAs(first));
  EXPECT_EQ(settings_runs, 1);
  EXPECT_TRUE(app.ReadinessError().SameAs(first));
  ExpectHealthNotReady(Get("/api/v1/health"));
  ExpectNotReady(Get("/api/v1/no-such-route"));

  // Close reports its own outcome, not the earlier start failure, and moves the state from failed
  // to closed.
  PLUVO_EXPECT_OK(app.Close(Context::Background()));
  EXPECT_EQ(app.State(), ApplicationState::kClosed);
}

TEST_F(AppTest, ModuleFailuresNameTheModule) {
  struct Case {
    std::string name;
    std::function<void(Config&, const std::string& dir)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"wiring error",
       [](Config& config, const std::string& dir) {
         // The workspace lies in dir_/workspace, so a settings database under dir_/elsewhere is
         // outside it and the database module refuses it.
         config.settings_db_path = dir + "/elsewhere/settings.db";
       },
       "starting database: storage path must belong to the selected workspace: "},
      {"panic in a module",
       [](Config& config, const std::string&) {
         config.lifecycle_after_module = [](const Context&, const kernel::ModuleID& id,
                                            const kernel::ModuleContext&) -> Error {
           // The exception must not leave the start thread: it becomes an error with the
           // exception's text behind the module's name.
           if (id == "assets") throw std::runtime_error("asset index exploded");
           return Error();
         };
       },
       "starting assets: asset index exploded"},
  };
  // Each case gets an application of its own, since a failed one cannot be started again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    c.setup(config, dir_);
    Result<http::system::StaticTree> tree = http::webassets::WebClientTree();
    PLUVO_ASSERT_OK(tree);
    Result<std::shared_ptr<Application>> app = NewApplication(*tree, config);
    PLUVO_ASSERT_OK(app);
    Error err = (*app)->Start(Context::Background());
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_TRUE((*app)->context().Done());
    EXPECT_EQ((*app)->State(), ApplicationState::kFailed);
  }
}

TEST_F(AppTest, StartContextEndingBeforeTheExportFailsTheModule) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Config config = BaseConfig();
  std::vector<std::string> started;
  // The init-capture gives the hook its own copy of the cancel function taken from the structured
  // binding.
  config.lifecycle_after_module = [&, cancel = cancel](const Context&, const kernel::ModuleID& id,
                                                       const kernel::ModuleContext&) {
    started.push_back(id.String());
    // The hook still returns success for agent, so the failure comes from the ended context alone.
    // As agent is the last id recorded, http and workers never got to run.
    if (id == "agent") cancel();
    return Error();
  };
  Application& app = Serve(config);
  Error err = app.Start(ctx);
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  // Start gives up at the end of its own context; the start thread records the failure.
  PLUVO_EXPECT_OK(app.Close(Context::Background()));
  // Read only after Close has returned, because until then the start thread may still be appending
  // to the list.
  EXPECT_EQ(started.back(), "agent");
  EXPECT_EQ(app.host().State(), kernel::HostState::kStopped);
  EXPECT_TRUE(app.host().Snapshot().services.empty());
}

TEST_F(AppTest, ModulesStartInOrderExportTheirServicesAndCloseInReverse) {
  std::vector<std::string> started;
  // Shared ownership, because the cleanups belong to an application that the fixture holds and
  // that can outlive the locals of this test.
  auto closed = std::make_shared<std::vector<std::string>>();
  auto closed_mu = std::make_shared<std::mutex>();
  Config config = BaseConfig();
  config.lifecycle_after_module = [&, closed, closed_mu](const Context&, const kernel::ModuleID& id,
                                                         const kernel::ModuleContext& module) {
    started.push_back(id.String());
    // Each module gets a probe whose cleanup notes the module's id, so the list shows the order in
    // which the modules were released.
    return OwnApplicationResource(module, "probe", [closed, closed_mu, id](const Context&) {
      std::lock_guard lock(*closed_mu);
      closed->push_back(id.String());
      return Error();
    });
  };
  Application& app = Serve(config);
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  EXPECT_EQ(started, kModuleOrder);

  kernel::HostSnapshot snapshot = app.host().Snapshot();
  EXPECT_EQ(snapshot.name, "quorvel-pluvo");
  ASSERT_EQ(snapshot.modules.size(), kModuleOrder.size());
  for (size_t i = 0; i < kModuleOrder.size(); ++i) {
    const kernel::ModuleSnapshot& module = snapshot.modules[i];
    EXPECT_EQ(module.id.String(), kModuleOrder[i]);
    EXPECT_EQ(module.state, kernel::ModuleState::kRunning);
    ASSERT_EQ(module.provides.size(), 1u);
    // generation-start is the one module whose service is not simply "pluvo." plus its id;
    // database, for example, exports "pluvo.database".
    const std::string want = kModuleOrder[i] == "generation-start" ? "pluvo.generation-started"
                                                                   : "pluvo." + kModuleOrder[i];
    EXPECT_EQ(module.provides[0].String(), want);
    EXPECT_TRUE(module.optional.empty());
    // The first module has none before it, so the check starts at index 1.
    if (i > 0) {
      // Every module requires the service of the one before it.
      const std::string before = snapshot.modules[i - 1].provides[0].String();
      bool found = false;
      for (const kernel::ServiceID& id : module.required) found = found || id.String() == before;
      EXPECT_TRUE(found) << kModuleOrder[i];
    }
  }
  EXPECT_EQ(snapshot.services.size(), kModuleOrder.size());

  // The real router is exported as a handler.
  kernel::ModuleSnapshot http_module = snapshot.modules[8];
  // Index 8 of the start order is http. Besides agent, the module just before it, it requires
  // assets from index 4.
  EXPECT_EQ(http_module.required, (std::vector<kernel::ServiceID>{"pluvo.agent", "pluvo.assets"}));

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
  std::vector<std::string> reversed(kModuleOrder.rbegin(), kModuleOrder.rend());
  EXPECT_EQ(*closed, reversed);
}

TEST_F(AppTest, StartLaysOutTheWorkspace) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/workspace/media.workspace.json"));
}

// The gate makes sure that Close arrives while plugins is still in its hook. Close has to cancel
// the start and wait for it, or the host could not be stopped by the end.
TEST_F(AppTest, CloseWhileStartingWaitsForTheStart) {
  Gate entered;
  Config config = BaseConfig();
  config.lifecycle_after_module = [&](const Context& ctx, const kernel::ModuleID& id,
                                      const kernel::ModuleContext&) {
    if (id == "plugins") {
      entered.Open();
      ctx.Wait();  // until the close cancels the start
    }
    return Error();
  };
  Application& app = Serve(config);
  auto start = std::async(std::launch::async, [&] { return app.Start(Context::Background()); });
  entered.Wait();
  PLUVO_EXPECT_OK(app.Close(Context::Background()));
  EXPECT_EQ(app.State(), ApplicationState::kClosed);
  // Which error Start returns depends on what it notices first, the cancelled context or the
  // closing state, so both are accepted.
  Error err = start.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled()) ||
              err.Message().find("closing or closed") != std::string::npos)
      << err.Message();
  EXPECT_EQ(app.host().State(), kernel::HostState::kStopped);
}

// A request in flight when the application closes finishes with its context live while the
// drain lasts; past it, its context ends. Either way the host closes only after it returned.
TEST_F(AppTest, CloseLetsRequestsInFlightFinishThenEndsTheirContext) {
  // Ten minutes cannot run out during the test and one millisecond surely does, so neither case
  // depends on the speed of the machine.
  const struct {
    const char* name;
    std::chrono::milliseconds drain;
    bool context_ends;
  } cases[] = {{"finishes within the drain", 10min, false}, {"outlasts the drain", 1ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extension = std::make_shared<BlockingExtension>();
    Config config = BaseConfig();
    config.runtime_extensions = {extension};
    config.request_drain = c.drain;
    Application& app = Serve(config);
    PLUVO_ASSERT_OK(app.Start(Context::Background()));

    auto request = std::async(std::launch::async, [&] {
      httplib::Result res = Client().Get("/api/v1/test/block");
      return res ? res->status : 0;
    });
    // The request has to be inside its handler before Close is called, otherwise it could be
    // turned away with a 503 instead of being in flight.
    extension->entered.Wait();
    auto close = std::async(std::launch::async, [&] { return app.Close(Context::Background()); });
    ASSERT_TRUE(testsupport::Eventually([&] { return app.State() == ApplicationState::kClosing; },
                                        30s));
    // No request enters any more; health still answers.
    ExpectHealthNotReady(Get("/api/v1/health"));
    ExpectNotReady(Get("/api/v1/no-such-route"));
    // An expected end gets up to 60 seconds, so a slow machine does not fail the test. The absence
    // of an end can only be watched for a while, here 50 ms.
    if (c.context_ends) {
      EXPECT_TRUE(extension->context_ended.WaitFor(60s));
    } else {
      EXPECT_FALSE(extension->context_ended.WaitFor(50ms)) << "ended within the drain";
    }
    // Close waits for the request: the host is still up.
    EXPECT_EQ(close.wait_for(50ms), std::future_status::timeout);
    // The close is held up by the request alone at this point, and the modules the handler may use
    // are still running.
    EXPECT_EQ(app.host().State(), kernel::HostState::kRunning);

    // A close whose own context expires gives up; the close itself goes on.
    auto [limit, cancel] = WithTimeout(Context::Background(), 50ms);
    Error expired = app.Close(limit);
    cancel();
    EXPECT_TRUE(Is(expired, ErrDeadlineExceeded())) << expired.Message();

    // Only now can the handler return; the request is answered with 200 in both cases, even where
    // its context has ended, and then the first close completes.
    extension->release.Open();
    EXPECT_EQ(request.get(), 200);
    PLUVO_EXPECT_OK(close.get());
    EXPECT_TRUE(extension->returned);
    EXPECT_EQ(app.host().State(), kernel::HostState::kStopped);
    PLUVO_EXPECT_OK(app.Close(Context::Background())) << "a later close returns the stored result";
    // Both are dropped, the server first, so that the next case serves a fresh application.
    server_.reset();
    app_.reset();
  }
}

// With the workers running, Close waits for loops given to RunBackground; with suppress_workers
// set it returns while such a loop is still blocked.
TEST_F(AppTest, HostCloseWaitsForBackgroundLoops) {
  struct Case {
    bool suppress_workers;
    bool close_waits;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.suppress_workers ? "workers suppressed" : "workers running");
    Config config = BaseConfig();
    config.suppress_workers = c.suppress_workers;
    Result<http::system::StaticTree> tree = http::webassets::WebClientTree();
    PLUVO_ASSERT_OK(tree);
    auto made = NewApplication(*tree, config);
    PLUVO_ASSERT_OK(made);
    std::shared_ptr<Application> app = *made;
    PLUVO_ASSERT_OK(app->Start(Context::Background()));

    Gate saw_end, release;
    app->RunBackground([&](const Context& ctx) {
      // The loop notes that its context has ended and then stays on, which separates a close that
      // only signals from one that also waits.
      ctx.Wait();
      saw_end.Open();
      release.Wait();
    });
    auto close = std::async(std::launch::async, [&] { return app->Close(Context::Background()); });
    EXPECT_TRUE(saw_end.WaitFor(5s)) << "the loop sees the application context end";
    // With release still shut, a timeout after 200 ms means that the close is waiting for the
    // loop, and a ready result means that it is not.
    std::future_status status = close.wait_for(200ms);
    EXPECT_EQ(status == std::future_status::timeout, c.close_waits);
    release.Open();
    PLUVO_EXPECT_OK(close.get());
  }
}

TEST(OwnApplicationResourceTest, RefusedLeaseRunsItsCleanupAtOnce) {
  const Error registration_cleanup_err = Sentinel("cleanup failed");
  bool late_cleanup_ran = false;
  Error late_result;
  bool cleanup_ctx_live = false;

  Result<kernel::Host> host = kernel::NewHost(Context::Background(), "test");
  PLUVO_ASSERT_OK(host);
  Error reg = host->Register(
      {.id = "m", .start = [&](const Context&, const kernel::ModuleContext& module) -> Error {
         // This lease is accepted, so its cleanup runs when the scope is closed just below. It
         // records whether its context was live and without a deadline.
         PLUVO_TRY(OwnApplicationResource(module, "kept", [&](const Context& ctx) {
           cleanup_ctx_live = !ctx.Done() && !ctx.Deadline().has_value();
           return Error();
         }));
         // A scope that has begun to close refuses the lease: the cleanup runs at once.
         module.Scope().Close(Context::Background()).Ignore();
         late_result = OwnApplicationResource(module, "late", [&](const Context&) {
           late_cleanup_ran = true;
           return registration_cleanup_err;
         });
         // The module reports success in spite of the refused lease, whose error is kept in
         // late_result for the checks.
         return Error();
       }});
  PLUVO_ASSERT_OK(reg);
  host->Start(Context::Background()).Ignore();
  EXPECT_TRUE(late_cleanup_ran);
  // The returned error joins two: it matches both the closed scope and the cleanup's own failure,
  // and the message puts the second on a line of its own.
  EXPECT_TRUE(Is(late_result, kernel::ErrScopeClosed())) << late_result.Message();
  EXPECT_TRUE(Is(late_result, registration_cleanup_err));
  EXPECT_NE(late_result.Message().find("\ncleanup failed"), std::string::npos)
      << late_result.Message();
  EXPECT_TRUE(cleanup_ctx_live) << "the cleanup got the close's context";
  host->Close(Context::Background()).Ignore();
}

// A close whose context has already ended must still release the resource, and the cleanup must
// not be given that ended context, or work such as closing a database would fail at once.
TEST(OwnApplicationResourceTest, CleanupGetsAFreshContextWhenTheCloseHasExpired) {
  Result<kernel::Host> host = kernel::NewHost(Context::Background(), "test");
  PLUVO_ASSERT_OK(host);
  bool live = false;
  PLUVO_ASSERT_OK(
      host->Register({.id = "m", .start = [&](const Context&, const kernel::ModuleContext& module) {
                        return OwnApplicationResource(module, "db", [&](const Context& ctx) {
                          live = !ctx.Done();
                          return Error();
                        });
                      }}));
  PLUVO_ASSERT_OK(host->Start(Context::Background()));
  auto [ended, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the close begins with a context that is already over.
  cancel();
  host->Close(ended).Ignore();
  EXPECT_TRUE(live);
}

TEST_F(AppTest, BridgeTokenIsTrimmedOrGenerated) {
  Result<http::system::StaticTree> tree = http::webassets::WebClientTree();
  PLUVO_ASSERT_OK(tree);
  Config config = BaseConfig();
  config.agent_bridge_token = "  given-token  ";
  auto given = NewApplication(*tree, config);
  PLUVO_ASSERT_OK(given);
  EXPECT_EQ((*given)->config().agent_bridge_token, "given-token");

  // A token of blanks alone is empty once trimmed and counts as not given, so each application
  // makes its own.
  config.agent_bridge_token = " \t ";
  auto first = NewApplication(*tree, config);
  auto second = NewApplication(*tree, config);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string token = (*first)->config().agent_bridge_token;
  // The prefix has 7 characters and 32 follow, 39 in all.
  ASSERT_EQ(token.size(), std::string("bridge-").size() + 32) << token;
  EXPECT_EQ(token.rfind("bridge-", 0), 0u);
  // The search starts at index 7, just past the prefix, so only the generated part has to be
  // lower-case hex.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 7), std::string::npos) << token;
  EXPECT_NE(token, (*second)->config().agent_bridge_token);
}

}  // namespace
}  // namespace pluvo::app
