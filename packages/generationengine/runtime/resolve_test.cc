/*
 * Drives a Registry built from in-memory plugins through route lookup, provider creation, queued
 * generation, catalog refresh and timeouts, comparing results and exact error texts. Small helpers
 * shape the routes, plugins and requests, and turn a failed result into its message. The last
 * tests depend on timing: they hold a provider call open, let a rate limit space two calls, or
 * leave a plugin update pending, then look at what the other calls do. Plugins are fully
 * configured before the registry is built, because the braced list passed to the builder copies
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_plugins.h"
#include "packages/generationengine/runtime/test_providers.h"

namespace pluvo::generationengine::runtime {
namespace {

using std::chrono::milliseconds;
using testing::Echo;
using testing::RunWith;
using testing::TestPlugin;
using testing::TestRoute;

// A failed build is recorded as a non-fatal failure and gives null, since the fatal gtest macros
// cannot return from a function with a result. Callers therefore assert the pointer before using
// it.
std::unique_ptr<Registry> MustBuildResolving(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

// Success becomes the empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeds, and error() is not called on a good result.
template <typename T>
std::string ResolveErrorOf(const Result<T>& result) {
  return result.ok() ? "" : result.error().Message();
}
// For the calls that return a bare Error, such as Check, Validate and Preflight, where an Error
// that tests false means success.
std::string ResolveErrorOf(const Error& err) { return err ? err.Message() : ""; }

ModelRoute Route(const std::string& id, const Kind& kind, const std::string& provider,
                 const std::string& status = "available") {
  ModelRoute route = TestRoute(id, kind);
  route.provider = provider;
  route.status = status;
  return route;
}

// Replaces the whole provider list, so routes of one plugin can name either "prov" or "other".
Plugin WithProviders(Plugin plugin) {
  plugin.catalog.providers = {{.id = "prov", .label = "Provider"}, {.id = "other", .label = "O"}};
  return plugin;
}

// Provider, version ID and params_resolved are left untouched; a test that depends on one of them
// sets it on the returned request.
Request RequestFor(const std::string& route_id) {
  Request request;
  request.route_id = route_id;
  request.kind = "image";
  request.prompt = "a cat";
  return request;
}

// Candidates are searched plugin by plugin in the order given: a-off, a-text, a-other, b-img. An
// empty query falls back to kind "image", passes over a-off as disabled and a-text as text, and so
// gives a-other. Adding provider "prov" rules out a-other too and leaves b-img. With a route ID
// the lookup is direct, and a kind or provider given beside it must agree with the route found.
TEST(ResolveTest, QueriesInMergedOrder) {
  auto registry = MustBuildResolving({
      WithProviders(
          TestPlugin("a", std::vector<ModelRoute>{Route("a-off", "image", "prov", "disabled"),
                                                  Route("a-text", "text", "prov"),
                                                  Route("a-other", "image", "other")})),
      WithProviders(TestPlugin("b", std::vector<ModelRoute>{Route("b-img", "image", "prov")})),
  });
  ASSERT_TRUE(registry);
  struct Case {
    RouteQuery query;
    std::string route;  // empty: the error is expected
    std::string error;
  } cases[] = {
      {{}, "a-other", ""},
      {{.provider = "prov"}, "b-img", ""},
      {{.kind = "text"}, "a-text", ""},
      {{.route_id = "a-off"}, "a-off", ""},  // status is not looked at for an id
      {{.kind = "text", .route_id = "b-img"},
       "",
       "generation route \"b-img\" does not match requested kind or provider"},
      {{.route_id = "b-img", .provider = "other"},
       "",
       "generation route \"b-img\" does not match requested kind or provider"},
      {{.route_id = "nope"}, "", "unknown generation route \"nope\""},
      {{.kind = "video", .provider = "x"},
       "",
       "no generation route for kind \"video\" and provider \"x\""},
      {{.provider = "x"}, "", "no generation route for kind \"image\" and provider \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.route_id + "/" + c.query.kind + "/" + c.query.provider);
    Result<ModelRoute> route = registry->Resolve(c.query);
    // An empty expected route marks a row whose query must fail.
    if (c.route.empty()) {
      EXPECT_EQ(ResolveErrorOf(route), c.error);
    } else {
      // Fatal, because the next line reads the route out of the result.
      PLUVO_ASSERT_OK(route);
      EXPECT_EQ(route->id, c.route);
    }
  }
  EXPECT_EQ(registry->Owner("b-img"), std::optional<std::string>("b"));
  EXPECT_EQ(registry->Owner("nope"), std::nullopt);
  EXPECT_EQ(registry->FindRoute("a-text")->kind, "text");
}

// Covers two layers of refusal: Check reports a disabled route or the plugin's own hook, while
// Provider also turns away routes that belong to another API.
TEST(ResolveTest, ChecksAndProviderRefusals) {
  ModelRoute off = Route("off", "image", "prov", "disabled");
  off.status_reason = "route switched off";
  ModelRoute async = Route("async", "video", "prov");
  async.async = true;
  Plugin sync = TestPlugin("s", std::vector<ModelRoute>{Route("img", "image", "prov"), off, async,
                                                        Route("hooked", "image", "prov")});
  // The factory fails with a text that differs from the one expected of Provider for "async", so a
  // refusal that came from calling it would be noticed.
  sync.async = AsyncCapability{
      .state_version = 1,
      .create = [](const Context&, const ModelRoute&) -> Result<std::shared_ptr<AsyncProvider>> {
        return Error("unused");
      }};
  // A default-constructed Error means the hook accepts the route; only "hooked" is refused.
  sync.check = [](const Context&, const ModelRoute& route) {
    return route.id == "hooked" ? Error("hook refused") : Error();
  };
  Plugin text = TestPlugin("t", std::vector<ModelRoute>{Route("chat", "text", "prov")});
  // Leaves the plugin with the text stream factory set below as its way to serve "chat".
  text.create = nullptr;
  text.create_text_stream = [](const Context&,
                               const ModelRoute&) -> Result<std::shared_ptr<TextStreamProvider>> {
    return Error("unused");
  };
  text.catalog.text_stream_routes = {"chat"};
  auto registry = MustBuildResolving({sync, text});
  ASSERT_TRUE(registry);
  const Context ctx = Context::Background();

  PLUVO_EXPECT_OK(registry->Check(ctx, "img"));
  EXPECT_EQ(ResolveErrorOf(registry->Check(ctx, "off")), "route switched off");
  EXPECT_EQ(ResolveErrorOf(registry->Check(ctx, "hooked")), "hook refused");
  // Check words an unknown route as a missing plugin, whereas Validate names the route, as the
  // next test expects.
  EXPECT_EQ(ResolveErrorOf(registry->Check(ctx, "nope")), "generation plugin is not registered");
  EXPECT_EQ(ResolveErrorOf(registry->Provider(ctx, "async")),
            "async routes require the task submission API");
  EXPECT_EQ(ResolveErrorOf(registry->Provider(ctx, "chat")), "route requires the text stream API");
  Result<std::shared_ptr<Provider>> provider = registry->Provider(ctx, "img");
  PLUVO_ASSERT_OK(provider);
  EXPECT_EQ((*provider)->Name(), "prov");

  ModelCatalog catalog = registry->Catalog(ctx);
  // The four routes of the first plugin keep their declared order (img, off, async, hooked) and
  // chat follows at index 4. The configured flag agrees with Check and not with Provider: async
  // and chat count as configured although Provider refuses both.
  ASSERT_EQ(catalog.routes.size(), 5u);
  EXPECT_TRUE(catalog.routes[0].configured);
  EXPECT_FALSE(catalog.routes[1].configured);
  EXPECT_EQ(catalog.routes[1].status_reason, "route switched off");
  EXPECT_TRUE(catalog.routes[2].configured);
  EXPECT_FALSE(catalog.routes[3].configured);
  EXPECT_EQ(catalog.routes[3].status_reason, "hook refused");
  EXPECT_TRUE(catalog.routes[4].configured);
}

// A provider obtained for one route fills in a missing route ID but rejects a request that names
// another route or provider.
TEST(ResolveTest, GenerateRunsTheBoundRouteOnly) {
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{Route("img", "image", "prov")});
  RunWith(plugin, Echo);
  auto registry = MustBuildResolving({plugin});
  ASSERT_TRUE(registry);
  Result<std::shared_ptr<Provider>> provider = registry->Provider(Context::Background(), "img");
  PLUVO_ASSERT_OK(provider);

  // Echo answers with the route ID it was given, so the text "img" shows that the binding supplied
  // it.
  Request unnamed = RequestFor("");
  Result<Response> response = (*provider)->Generate(Context::Background(), unnamed);
  PLUVO_ASSERT_OK(response);
  EXPECT_EQ(response->text, "img");

  // Each of the three requests breaks one rule and is otherwise acceptable, so each error has a
  // single cause.
  Request resolved = RequestFor("img");
  resolved.params_resolved = true;
  Request other_route = RequestFor("other");
  Request other_provider = RequestFor("img");
  other_provider.provider = "someone";
  EXPECT_EQ(ResolveErrorOf((*provider)->Generate(Context::Background(), resolved)),
            "registry requires unresolved public parameters");
  EXPECT_EQ(ResolveErrorOf((*provider)->Generate(Context::Background(), other_route)),
            "request route differs from bound generation route");
  EXPECT_EQ(ResolveErrorOf((*provider)->Generate(Context::Background(), other_provider)),
            "request provider differs from bound generation route");
  EXPECT_EQ(ResolveErrorOf(registry->Validate(resolved)), "validation requires public parameters");
  EXPECT_EQ(ResolveErrorOf(registry->Validate(RequestFor("nope"))),
            "unknown generation route \"nope\"");
  EXPECT_THAT((*provider)->Get(Context::Background(), "id-1"),
              testsupport::IsOkAndHolds(::testing::Field(&Response::id, "id-1")));
}

// One call occupies the only slot while a second waits; a new catalog is published in between. The
// running call may finish, but the waiting one must fail before it reaches the provider.
TEST(ResolveTest, CatalogPublishedWhileQueuedFailsTheWaitingCall) {
  ModelRoute route = Route("img", "image", "prov");
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{route});
  plugin.concurrency_kinds = {"image"};
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = 1};
  // Captured by reference in the load callback, so it is declared before the registry and outlives
  // it; atomic because a refresh may run on another thread.
  std::atomic<int> label_version{1};
  plugin.catalog_source = CatalogSource{
      .load = [catalog = plugin.catalog, &label_version](const Context&) -> Result<ModelCatalog> {
        ModelCatalog next = catalog;
        next.routes[0].label = "v" + std::to_string(label_version.load());
        return next;
      }};
  // Keeps the first call inside the provider, and with it the slot, until the new catalog is
  // visible. It stays fired, so the third call passes straight through.
  OneShot release_first;
  std::atomic<int> started{0};
  RunWith(plugin, [&](const Context&, const Request& request) -> Result<Response> {
    ++started;
    release_first.Wait();
    return Echo(Context::Background(), request);
  });
  auto registry = MustBuildResolving({plugin});
  ASSERT_TRUE(registry);
  // A refresh finishes in the background, so the tests poll this state instead of reading it once.
  auto ready = [&] { return registry->Snapshot().sources[0].state == "ready"; };
  ASSERT_EQ(registry->RefreshCatalogs(), 1);
  ASSERT_TRUE(testsupport::Eventually(ready));

  Request request = RequestFor("img");
  request.version_id = "ver-image";
  Request no_version = RequestFor("img");
  EXPECT_EQ(ResolveErrorOf(registry->Validate(no_version)),
            "dynamic model requires the displayed version ID");
  Result<std::shared_ptr<Provider>> provider = registry->Provider(Context::Background(), "img");
  PLUVO_ASSERT_OK(provider);
  // Each is written by one thread and read only after that thread is joined.
  std::optional<Result<Response>> first, second;
  std::thread holder([&] { first = (*provider)->Generate(Context::Background(), request); });
  // The holder must be inside the provider before the waiter starts, or either call could take the
  // slot.
  ASSERT_TRUE(testsupport::Eventually([&] { return started == 1; }));
  std::thread waiter([&] { second = (*provider)->Generate(Context::Background(), request); });
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::vector<QueueStatus> queues = registry->Queues();
    return queues.size() == 1 && queues[0].waiting == 1;
  }));

  label_version = 2;
  ASSERT_EQ(registry->RefreshCatalogs(), 1);
  // The state was already "ready" after the first refresh, so the label has to be checked too to
  // know that the second one has landed.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return ready() && registry->FindRoute("img")->label == "v2"; }));
  release_first.Fire();
  holder.join();
  waiter.join();
  PLUVO_EXPECT_OK(*first);
  EXPECT_EQ(ResolveErrorOf(*second), "model catalog changed; refresh parameters before generating");
  // Still one: the failed call never entered the provider.
  EXPECT_EQ(started, 1);
  // A change before a call began is no error: the call binds the current route.
  Result<Response> third = (*provider)->Generate(Context::Background(), request);
  PLUVO_EXPECT_OK(third);
}

TEST(ResolveTest, ExecutionTimeoutCountsFromTheStartGate) {
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{Route("img", "image", "prov")});
  plugin.concurrency_kinds = {"image"};
  // With no slot limit, the rate of one start per second is what holds the second call back.
  plugin.route_queue_policies["img"] = {.limit_mode = "unlimited",
                                        .rate_limit = QueueRateLimit{.value = 1, .unit = "RPS"}};
  struct Seen {
    Clock::time_point entered;
    std::optional<Clock::time_point> deadline;
    Error ended;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  RunWith(plugin, [&](const Context& ctx, const Request& request) -> Result<Response> {
    Seen s{.entered = Clock::now(), .deadline = ctx.Deadline()};
    // Without a deadline the background context would never end, so waiting on it would hang the
    // first call.
    if (s.deadline) {
      ctx.Wait();  // blocks until the budget ends it
      s.ended = ctx.Err();
    }
    std::lock_guard lock(mu);
    seen.push_back(s);
    if (s.ended) return s.ended;
    return Echo(ctx, request);
  });
  auto registry = MustBuildResolving({plugin});
  ASSERT_TRUE(registry);
  Result<std::shared_ptr<Provider>> provider = registry->Provider(Context::Background(), "img");
  PLUVO_ASSERT_OK(provider);

  // Zero is no deadline; this call also uses the start gate's first slot.
  const Clock::time_point began = Clock::now();
  PLUVO_ASSERT_OK((*provider)->Generate(
      WithExecutionTimeout(Context::Background(), std::chrono::seconds(0)), RequestFor("img")));
  Result<Response> limited = (*provider)->Generate(
      WithExecutionTimeout(Context::Background(), std::chrono::seconds(2)), RequestFor("img"));
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(Is(limited.error(), ErrDeadlineExceeded())) << limited.error().Message();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].deadline.has_value());
  ASSERT_TRUE(seen[1].deadline.has_value());
  // The first call passed the gate after `began`, so the second passed it a second after
  // that at the earliest, and its two seconds began only then: three seconds after `began`
  // at least, and no later than it reached the provider. A budget counted from the call
  // would end short of three seconds whenever the first call took less than a second.
  EXPECT_GE(seen[1].entered - began, milliseconds(1000));
  EXPECT_GE(*seen[1].deadline - began, milliseconds(3000));
  EXPECT_LE(*seen[1].deadline - seen[1].entered, milliseconds(2000));
}

// Validate takes no context and must answer at once while an update is pending; Check and
// Preflight wait for the update until their context ends.
TEST(ResolveTest, ValidateDoesNotWaitForAPendingUpdate) {
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{Route("img", "image", "prov")});
  std::atomic<int> preflights{0};
  plugin.preflight = [&](const Context&, const Request&, const ModelRoute&) {
    ++preflights;
    return Error("busy upstream");
  };
  auto registry = MustBuildResolving({plugin});
  ASSERT_TRUE(registry);
  EXPECT_EQ(ResolveErrorOf(registry->Preflight(Context::Background(), RequestFor("img"))),
            "busy upstream");
  // Nothing below completes or abandons this update, so it stays pending for the rest of the test.
  EXPECT_THAT(registry->PreparePluginUpdate("p"), testsupport::IsOkAndHolds(true));

  PLUVO_EXPECT_OK(registry->Validate(RequestFor("img")));
  // Each step gets a fresh 50 ms context, so the first wait does not use up the time of the
  // second.
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(50));
    Error err =
        step == 0 ? registry->Check(ctx, "img") : registry->Preflight(ctx, RequestFor("img"));
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << ResolveErrorOf(err);
  }
  // The one run came before the update was prepared; the Preflight that timed out did not reach
  // the hook.
  EXPECT_EQ(preflights, 1);
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
