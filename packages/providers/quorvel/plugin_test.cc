/*
 * Runs the plug-in record against a fake gateway and a clock that the tests move by hand. A
 * plug-in is made from the fixture, its catalog is loaded, and routes picked out of that catalog
 * go to the gate, the validator and the functions that create providers or estimates. The load has
 * to come first, because the gate admits a route only against a loaded catalog. Refusals are told
 * apart by their exact message, and the count of model list fetches shows when the account's list
 * was asked for again.
 */
#include "packages/providers/quorvel/plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/providers/quorvel/images.h"
#include "packages/providers/quorvel/testing_gateway.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace gen = generationengine;

// The gateway's manifest and the account's model list.
struct PluginGateway {
  PluginGateway()
      : server({
            {"GET", "/models/catalog",
             [this](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
               ++catalog_hits;
               std::lock_guard lock(mu);
               res.Content(manifest, "application/json");
             }},
            {"GET", "/models/user",
             [this](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
               // Counted on every request, so a test can tell a list answered from the plug-in's
               // memory from one fetched again.
               ++model_hits;
               std::lock_guard lock(mu);
               res.Content(models, "application/json");
             }},
            {"POST", "/images",
             [](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               // The id is computed from the subject and the Idempotency-Key of the request at
               // hand, so it follows whatever key the provider sends; a fixed id could not.
               const std::string id = OperationID("subject-1", req.Header("Idempotency-Key"));
               const Json answer = {{"id", id},
                                    {"data", {{{"url", "https://cdn.test/cat.png"}}}},
                                    {"usage", {{"credits", 1}}}};
               res.Content(answer.dump(), "application/json");
             }},
            {"POST", "/videos",
             [](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
               // The receipt names one task three times: as id, as generation_id and at the end of
               // the polling path. Submit is expected to hand back that same task_1.
               const Json receipt = {{"id", "task_1"},
                                     {"generation_id", "task_1"},
                                     {"polling_url", "/api/v1/videos/task_1"},
                                     {"status", "pending"}};
               res.Content(receipt.dump(), "application/json");
             }},
            {"POST", "/videos/estimate",
             [](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
               // The expiry is set 30 s after the moment of the answer, by Time::Now() and not by
               // the fixture's manual clock, so it does not depend on when the test runs.
               const Json answer = {{"state", "estimated"},
                                    {"credits", "7.5"},
                                    {"scope", "video_output"},
                                    {"basis", "platform_standard"},
                                    {"expiresAt", FormatRFC3339Nano(Time::Now().Add(30s))}};
               res.Content(answer.dump(), "application/json");
             }},
            {"POST", "/chat/completions",
             [](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
               // One chunk carries both the whole text and the finish reason, and the [DONE] line
               // ends the stream. The same body serves both ways of asking: Generate must gather
               // it into the text "meow", and the text stream must deliver it as a delta.
               const Json chunk = {
                   {"id", "c1"},
                   {"object", "chat.completion.chunk"},
                   {"model", "text-1"},
                   {"choices",
                    {{{"index", 0}, {"delta", {{"content", "meow"}}}, {"finish_reason", "stop"}}}}};
               res.Content("data: " + chunk.dump() + "\n\ndata: [DONE]\n\n", "text/event-stream");
             }},
        }) {}

  // Replaces the list for later requests, under the lock the handler takes to read it. A plug-in
  // that already holds a fresh list goes on using it, so call this before the plug-in under test
  // asks for the first time.
  void Models(std::string body) {
    std::lock_guard lock(mu);
    models = std::move(body);
  }

  std::mutex mu;
  std::string manifest =
      testing::Manifest({testing::TextModel(), testing::ImageModel(), testing::VideoModel()})
          .dump();
  // "other" has no entry in the manifest: the account may list more models than the catalog
  // declares, and the catalog still comes out with three routes.
  std::string models =
      R"({"data":[{"id":"text-1"},{"id":"image-1"},{"id":"video-1"},{"id":"other"}]})";
  std::atomic<int> catalog_hits{0};
  std::atomic<int> model_hits{0};
  // Declared last because its handlers use the members above through this: they exist before the
  // server does, and the server is destroyed before them.
  testing::FakeGateway server;
};

// Has to outlive the plug-ins made from it, since they are given the clock by reference. The
// account is shared as well, so signing it out reaches every plug-in made here, including those
// made earlier.
struct PluginFixture {
  PluginFixture() : account(std::make_shared<testing::SwitchableAccount>()) {}

  // The change runs after the test defaults are filled in, so it can override any of them,
  // including the artifact store. Each call builds a separate plug-in, which starts without a
  // loaded catalog.
  gen::Plugin Make(std::function<void(Config&)> change = nullptr) {
    Config config{.base_url = gateway.server.url(), .credentials = account, .max_concurrent = 3};
    // Video routes are refused when no store is configured, so one has to be present. It only
    // returns an error, which would surface if a test came to store something.
    config.artifacts = [](const Context&, const gen::ArtifactInput&) -> Result<gen::Asset> {
      return Error("not stored in these tests");
    };
    if (change) change(config);
    return Plugin(std::move(config), clock);
  }

  PluginGateway gateway;
  testsupport::ManualClock clock;
  std::shared_ptr<testing::SwitchableAccount> account;
};

// A missing route is recorded as a failure without ending the test, and the caller goes on with an
// empty route. FAIL() could not be used here, as it needs a function that returns void.
gen::ModelRoute PluginRoute(const gen::ModelCatalog& catalog, const std::string& id) {
  for (const gen::ModelRoute& route : catalog.routes) {
    if (route.id == id) return route;
  }
  ADD_FAILURE() << "no route " << id;
  return {};
}

// The route and version are fixed, and the parameters are copied one by one from a JSON object.
// Callers choose the form: aspectRatio and resolution are the route's own parameters, while size
// is what the direct calls to validate_request pass.
gen::Request ImageRequest(Json params) {
  gen::Request request{.kind = "image",
                       .route_id = "quorvel.image-1",
                       .version_id = "image-1-v1",
                       .prompt = "a cat"};
  for (const auto& [key, value] : params.items()) request.params[key] = json::Value(value);
  return request;
}

TEST(QuorvelPlugin, RegistersWithTheRuntimeAndServesItsCatalog) {
  PluginFixture f;
  gen::Plugin plugin = f.Make();
  EXPECT_EQ(plugin.id, "quorvel");
  EXPECT_EQ(plugin.concurrency_kinds, (std::vector<gen::Kind>{"image", "video"}));
  EXPECT_EQ(plugin.queue_policy->scope, "plugin");
  EXPECT_EQ(plugin.queue_policy->max_concurrent, 3);
  EXPECT_EQ(plugin.catalog_source->label, "Quorvel");
  EXPECT_EQ(plugin.catalog_source->refresh_interval, 30s);
  EXPECT_EQ(plugin.catalog_source->refresh_timeout, 12s);
  // The static catalog carries only the provider record; routes appear once the catalog source has
  // been loaded.
  EXPECT_TRUE(plugin.catalog.routes.empty());
  EXPECT_EQ(plugin.async->state_version, 1);

  Result<std::unique_ptr<gen::runtime::Registry>> built = gen::runtime::NewRegistry({plugin});
  ASSERT_TRUE(built.ok()) << built.error().Message();
  gen::runtime::Registry& registry = **built;
  // One source is set to refresh, but the call does not wait for the result, so the state is
  // polled below until it reads "ready".
  EXPECT_EQ(registry.RefreshCatalogs(), 1);
  // Gives an empty text while the source is not listed, which the poll treats as not ready yet.
  auto source_state = [&] {
    for (const gen::CatalogSourceStatus& s : registry.Snapshot().sources) {
      if (s.plugin_id == "quorvel") return s.state;
    }
    return std::string();
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return source_state() == "ready"; })) << source_state();

  gen::ModelCatalog catalog = registry.Catalog(Context::Background());
  ASSERT_EQ(catalog.routes.size(), 3u);
  ASSERT_EQ(catalog.providers.size(), 1u);
  EXPECT_EQ(catalog.providers[0].id, "quorvel");
  EXPECT_TRUE(catalog.providers[0].presentation->refresh_account);
  for (const gen::ModelRoute& route : catalog.routes) {
    EXPECT_TRUE(route.configured) << route.id << ": " << route.status_reason;
  }
  PLUVO_EXPECT_OK(registry.Check(Context::Background(), "quorvel.image-1"));

  // The runtime translates the route's parameters before the plug-in judges them.
  PLUVO_EXPECT_OK(
      registry.Validate(ImageRequest({{"aspectRatio", "16:9"}, {"resolution", "1K"}, {"n", 2}})));
  // Takes the ratio and resolution accepted above with a smaller n, so the added reference image
  // is what gets the request refused.
  gen::Request referenced = ImageRequest({{"aspectRatio", "16:9"}, {"resolution", "1K"}, {"n", 1}});
  referenced.reference_urls = {"data:image/png;base64,AAAA"};
  EXPECT_FALSE(registry.Validate(referenced).ok());
}

TEST(QuorvelPlugin, TheRouteGateAsksTheAccountAndTheCatalogInOrder) {
  PluginFixture f;
  bool enabled = true;
  gen::Plugin plugin = f.Make([&](Config& c) { c.enabled = [&] { return enabled; }; });
  Result<gen::ModelCatalog> loaded = plugin.catalog_source->load(Context::Background());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const gen::ModelRoute image = PluginRoute(*loaded, "quorvel.image-1");
  const gen::ModelRoute text = PluginRoute(*loaded, "quorvel.text-1");
  const gen::ModelRoute video = PluginRoute(*loaded, "quorvel.video-1");
  const Context ctx = Context::Background();

  // An Error without content means success and tests as false, so EXPECT_FALSE here says that the
  // route is admitted. This first check also fetches the model list, which loading the catalog had
  // not done.
  EXPECT_FALSE(plugin.check(ctx, image));
  EXPECT_EQ(f.gateway.model_hits.load(), 1);
  f.clock.Advance(59s);
  EXPECT_FALSE(plugin.check(ctx, image));
  EXPECT_EQ(f.gateway.model_hits.load(), 1);
  f.clock.Advance(2s);  // 61 s after both fetches: the model list is refetched, the catalog stale
  EXPECT_EQ(plugin.check(ctx, image).Message(), "Quorvel 模型目录已变化或暂不可用，请刷新后重试");
  EXPECT_EQ(f.gateway.model_hits.load(), 2);
  // The manifest has not changed, so the route taken from the first load equals the newly cached
  // one and is admitted again.
  ASSERT_TRUE(plugin.catalog_source->load(ctx).ok());
  EXPECT_FALSE(plugin.check(ctx, image));

  // The altered model name would also fail the comparison with the catalog. The account's message
  // comes back because its list is consulted first.
  gen::ModelRoute unlisted = image;
  unlisted.model = "not-for-this-account";
  EXPECT_EQ(plugin.check(ctx, unlisted).Message(),
            "Quorvel 当前未启用此模型 / Model is unavailable for this Quorvel account");
  // The model name is still listed, so this route passes the account's list and is stopped by the
  // catalog comparison: one raised parameter limit is enough.
  gen::ModelRoute changed = image;
  changed.params[2].max = 10;
  EXPECT_EQ(plugin.check(ctx, changed).Message(), "Quorvel 模型目录已变化或暂不可用，请刷新后重试");

  // The callback reads this variable by reference and is asked at check time, so the flip takes
  // effect on the plug-in already made.
  enabled = false;
  const int hits = f.gateway.model_hits.load();
  EXPECT_EQ(plugin.check(ctx, image).Message(),
            "Quorvel 在当前版本不可用 / Quorvel is unavailable in this edition");
  EXPECT_EQ(f.gateway.model_hits.load(), hits);
  enabled = true;

  // Requests are judged without the network against the route's compiled model.
  EXPECT_FALSE(plugin.validate_request(ImageRequest({{"size", "1344x768"}, {"n", 2}}), image));
  // With this route n = 2 passes and n = 3 is out of range.
  EXPECT_EQ(
      plugin.validate_request(ImageRequest({{"size", "1344x768"}, {"n", 3}}), image).Message(),
      "当前 Quorvel 型号的图片数量超出范围");
  EXPECT_EQ(
      plugin.validate_request(ImageRequest({{"size", "1344x768"}, {"n", 2}}), changed).Message(),
      "Quorvel 模型目录已变化，请刷新后重试");

  // Each operation refuses the routes it does not serve before it talks to the gateway.
  EXPECT_EQ(plugin.create(ctx, video).error().Message(), "不是 Quorvel 同步图片或文本路由");
  EXPECT_EQ(plugin.create_text_stream(ctx, image).error().Message(), "不是 Quorvel 文本路由");
  EXPECT_EQ(plugin.async->create(ctx, image).error().Message(), "Quorvel 视频路由或暂存不可用");
  // Text has no estimate to give, which is reported as a successful answer with its own state and
  // not as an error.
  Result<gen::Estimate> estimate = plugin.estimate(ctx, {}, text);
  ASSERT_TRUE(estimate.ok());
  EXPECT_EQ(estimate->state, "not_applicable");

  // No catalog was ever loaded into this plug-in, yet the message names the missing store: that
  // condition is tested before the catalog comparison.
  gen::Plugin without_store = f.Make([](Config& c) { c.artifacts = nullptr; });
  EXPECT_EQ(without_store.check(ctx, video).Message(), "当前宿主未配置 Quorvel 视频暂存");
  EXPECT_EQ(without_store.async->create(ctx, video).error().Message(),
            "Quorvel 视频路由或暂存不可用");
}

TEST(QuorvelPlugin, VideoRoutesSubmitAndEstimatePastTheGate) {
  PluginFixture f;
  gen::Plugin plugin = f.Make();
  const Context ctx = Context::Background();
  Result<gen::ModelCatalog> loaded = plugin.catalog_source->load(ctx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const gen::ModelRoute video = PluginRoute(*loaded, "quorvel.video-1");

  // Goes through the gate, so it depends on the load above still being fresh; the clock stands
  // still in this test.
  Result<std::shared_ptr<gen::AsyncProvider>> provider = plugin.async->create(ctx, video);
  ASSERT_TRUE(provider.ok()) << provider.error().Message();
  // Observation is an extra interface of the provider, found by a cast at run time and not visible
  // in the type create returns.
  EXPECT_NE(dynamic_cast<gen::AsyncObserver*>(provider->get()), nullptr);
  gen::Request request{
      .kind = "video", .route_id = video.id, .version_id = video.version_id, .prompt = "a cat"};
  request.params = {{"aspectRatio", json::Value(Json("16:9"))},
                    {"resolution", json::Value(Json("720p"))},
                    {"duration", json::Value(Json(5))}};
  Result<gen::TaskHandle> task = (*provider)->Submit(ctx, request, "attempt-1");
  ASSERT_TRUE(task.ok()) << task.error().Message();
  EXPECT_EQ(task->id, "task_1");

  gen::EstimateRequest estimate_request{.route_id = video.id, .params = request.params};
  Result<gen::Estimate> estimate = plugin.estimate(ctx, estimate_request, video);
  ASSERT_TRUE(estimate.ok()) << estimate.error().Message();
  EXPECT_EQ(estimate->state, "estimated");
  // The amount stays the decimal text the gateway sent and is not turned into a number.
  EXPECT_EQ(estimate->amount, "7.5");
  EXPECT_EQ(estimate->basis, "platform_standard");
}

TEST(QuorvelPlugin, CreateServesImageAndTextRoutesPastTheGate) {
  PluginFixture f;
  gen::Plugin plugin = f.Make();
  const Context ctx = Context::Background();
  Result<gen::ModelCatalog> loaded = plugin.catalog_source->load(ctx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const gen::ModelRoute image = PluginRoute(*loaded, "quorvel.image-1");
  const gen::ModelRoute text = PluginRoute(*loaded, "quorvel.text-1");

  Result<std::shared_ptr<gen::Provider>> images = plugin.create(ctx, image);
  ASSERT_TRUE(images.ok()) << images.error().Message();
  EXPECT_EQ((*images)->Name(), "quorvel");
  Result<gen::Response> cat =
      (*images)->Generate(ctx, ImageRequest({{"aspectRatio", "1:1"}, {"resolution", "1K"}}));
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  ASSERT_EQ(cat->assets.size(), 1u);
  EXPECT_EQ(cat->assets[0].url, "https://cdn.test/cat.png");

  gen::Request ask{
      .kind = "text", .route_id = "quorvel.text-1", .version_id = "text-1-v1", .prompt = "hi"};
  Result<std::shared_ptr<gen::Provider>> whole = plugin.create(ctx, text);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  Result<gen::Response> answer = (*whole)->Generate(ctx, ask);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->text, "meow");
  Result<std::shared_ptr<gen::TextStreamProvider>> streaming = plugin.create_text_stream(ctx, text);
  ASSERT_TRUE(streaming.ok()) << streaming.error().Message();
  Result<std::unique_ptr<gen::TextStream>> stream = (*streaming)->GenerateTextStream(ctx, ask);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  Result<gen::TextStreamEvent> event = (*stream)->Recv();
  ASSERT_TRUE(event.ok()) << event.error().Message();
  EXPECT_EQ(event->delta, "meow");
  // Closing is expected to succeed after one event, without reading on to the end of the stream.
  PLUVO_EXPECT_OK((*stream)->Close());

  // Text requests are judged by the text body rules without the network.
  gen::Request hot = ask;
  // A text value where a number belongs must be refused, not read as zero or dropped.
  hot.params["temperature"] = json::Value(nlohmann::ordered_json("abc"));
  EXPECT_EQ(plugin.validate_request(hot, text).Message(), "Quorvel 文本参数需要有效数值");
}

TEST(QuorvelPlugin, TheGateNeedsAnAccountWithModels) {
  PluginFixture f;
  gen::Plugin plugin = f.Make();
  ASSERT_TRUE(plugin.catalog_source->load(Context::Background()).ok());
  // The route comes from one plug-in and is checked by another below. That works because routes
  // are compared by content, not by the plug-in that produced them.
  const gen::ModelRoute image =
      PluginRoute(*plugin.catalog_source->load(Context::Background()), "quorvel.image-1");
  f.gateway.Models(R"({"data": []})");
  // The changed list is seen for certain only by a plug-in that has not fetched one yet. An empty
  // list is an error of its own, distinct from the message for a model missing from a filled list.
  gen::Plugin fresh = f.Make();
  ASSERT_TRUE(fresh.catalog_source->load(Context::Background()).ok());
  EXPECT_EQ(fresh.check(Context::Background(), image).Message(),
            "quorvel model catalog returned no models");

  // A text estimate asks nothing of the account.
  f.account->SignOut();
  const int hits = f.gateway.model_hits.load();
  Result<gen::Estimate> estimate =
      plugin.estimate(Context::Background(), {}, gen::ModelRoute{.kind = "text"});
  ASSERT_TRUE(estimate.ok());
  EXPECT_EQ(estimate->state, "not_applicable");
  EXPECT_EQ(f.gateway.model_hits.load(), hits);
  // Without an account both entry points fail: the gate with the sign-in error, matched by
  // identity and not by text, and the catalog load as well.
  gen::Plugin signed_out = f.Make();
  EXPECT_TRUE(Is(signed_out.check(Context::Background(), image), ErrSignInRequired()));
  EXPECT_FALSE(signed_out.catalog_source->load(Context::Background()).ok());
}

}  // namespace
}  // namespace pluvo::providers::quorvel
