/*
 * Tests the cached catalog directly through Load, Check and Definition, with a fake gateway whose
 * answer each test sets and a clock moved by hand. Check tells whether a route is admitted now,
 * while Definition tells whether its model is still in the cache, so the two together separate a
 * stale or foreign cache from an emptied one. Switching or signing out the shared account plays
 * the changes that empty it.
 */
#include "packages/providers/quorvel/remote_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/manual_clock.h"
#include "packages/providers/quorvel/testing_gateway.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace gen = generationengine;

// One text covers a stale, foreign, missing, unavailable or altered route, so tests that expect it
// also ask Definition where the cause matters.
const std::string kChanged = "Quorvel 模型目录已变化或暂不可用，请刷新后重试";

// The gateway's manifest paths, answering what the test sets.
struct CatalogGateway {
  // The account's path and the public path share one handler; last_path tells which of them a load
  // used.
  CatalogGateway()
      : server({{"GET", "/models/catalog", Serve()},
                {"GET", "/ai/api/v1/generation/catalog", Serve()}}) {}

  testing::FakeGateway::Handler Serve() {
    return [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
      std::lock_guard lock(mu);
      ++hits;
      last_path = req.path;
      authorization = req.Header("Authorization");
      // Runs while Load waits for the answer, thus between its two reads of the credential. The
      // mutex is held here, so the hook must not call Answer, which would lock it again.
      if (during_fetch) during_fetch();
      res.status = status;
      // The target is a path this server has no handler for; the load is expected to stop at the
      // 302 itself.
      if (status == 302) res.headers.emplace_back("Location", "/elsewhere");
      res.Content(body, "application/json");
    };
  }

  void Answer(const Json& manifest, int answer_status = 200) {
    std::lock_guard lock(mu);
    body = manifest.dump();
    status = answer_status;
  }

  std::mutex mu;
  int hits = 0;
  int status = 200;
  std::string body = testing::Manifest({testing::TextModel(), testing::ImageModel()}).dump();
  std::string last_path;
  std::string authorization;
  std::function<void()> during_fetch;
  testing::FakeGateway server;
};

// The catalog comes last because it is built from the server's address, the account and a
// reference to the clock, all of which must exist before it and outlive it.
struct Fixture {
  explicit Fixture(bool public_catalog = false, std::string base_path = "")
      : account(std::make_shared<testing::SwitchableAccount>()),
        catalog(WithDefaults(Config{.base_url = gateway.server.url() + base_path,
                                    .credentials = account,
                                    .public_catalog = public_catalog}),
                clock) {}

  CatalogGateway gateway;
  testsupport::ManualClock clock;
  std::shared_ptr<testing::SwitchableAccount> account;
  RemoteCatalog catalog;
};

// Records a failure and returns an empty route when the id is missing, so the test goes on and
// later expectations may fail as well.
gen::ModelRoute RouteOf(const gen::ModelCatalog& catalog, const std::string& id) {
  for (const gen::ModelRoute& route : catalog.routes) {
    if (route.id == id) return route;
  }
  ADD_FAILURE() << "no route " << id;
  return {};
}

TEST(QuorvelRemoteCatalog, LoadsForTheAccountAndAdmitsRoutesForSixtySeconds) {
  Fixture f;
  Result<gen::ModelCatalog> loaded = f.catalog.Load(Context::Background());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(f.gateway.last_path, "/models/catalog");
  EXPECT_EQ(f.gateway.authorization, "Bearer t");
  ASSERT_EQ(loaded->routes.size(), 2u);
  const gen::ModelRoute image = RouteOf(*loaded, "quorvel.image-1");
  // Rebuilds the revision by hand from the base URL, the subject and the manifest's own revision
  // of 64 "a" characters, joined by zero bytes. Another account or server would therefore give
  // another revision.
  const std::string revision = Digest(f.gateway.server.url() + std::string(1, '\0') + "subject-1" +
                                      std::string(1, '\0') + std::string(64, 'a'));
  EXPECT_EQ(image.pricing->revision, revision);

  std::optional<RemoteModel> model = f.catalog.Definition(image);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->subject, "subject-1");
  EXPECT_EQ(model->route.pricing->revision, revision);
  EXPECT_FALSE(f.catalog.Check(Context::Background(), image));

  // Presentation does not count; anything the gateway would execute does.
  gen::ModelRoute relabelled = image;
  relabelled.presentation->hide_secondary_params = false;
  relabelled.params[0].label_translations["en"] = "Aspect ratio";
  EXPECT_FALSE(f.catalog.Check(Context::Background(), relabelled));
  EXPECT_TRUE(f.catalog.Definition(relabelled).has_value());
  gen::ModelRoute changed = image;
  // One option fewer is a change of what may be requested, so both Check and Definition turn the
  // route down.
  changed.params[0].options.pop_back();
  EXPECT_EQ(f.catalog.Check(Context::Background(), changed).Message(), kChanged);
  EXPECT_FALSE(f.catalog.Definition(changed).has_value());

  // Pins the edge of the window: 60 s after the load is still admitted, 61 s is not.
  f.clock.Advance(60s);
  EXPECT_FALSE(f.catalog.Check(Context::Background(), image));
  f.clock.Advance(1s);
  EXPECT_EQ(f.catalog.Check(Context::Background(), image).Message(), kChanged);
  // Stale routes still have their definition; a new load admits them again.
  EXPECT_TRUE(f.catalog.Definition(image).has_value());
  ASSERT_TRUE(f.catalog.Load(Context::Background()).ok());
  // The same manifest, account and address give the same revision, so the route from the first
  // load matches the new cache.
  EXPECT_FALSE(f.catalog.Check(Context::Background(), image));

  // Another account's check fails until a load for it; that load drops the first account's
  // models even when it fails.
  f.account->Switch("subject-2");
  // Refused for the subject alone; this check leaves the cache as it is.
  EXPECT_EQ(f.catalog.Check(Context::Background(), image).Message(), kChanged);
  f.gateway.Answer(testing::Manifest({}), 503);
  EXPECT_FALSE(f.catalog.Load(Context::Background()).ok());
  // Back on the first account and well inside the 60 s, the route is still refused, which shows
  // that the failed load really dropped the models.
  f.account->Switch("subject-1");
  EXPECT_EQ(f.catalog.Check(Context::Background(), image).Message(), kChanged);
  EXPECT_FALSE(f.catalog.Definition(image).has_value());
}

TEST(QuorvelRemoteCatalog, AFailedLoadKeepsTheCacheAndSaysWhy) {
  Json unavailable = testing::TextModel("off");
  // An unavailable model stays in the loaded catalog with the status "gated", but Check never
  // admits it.
  unavailable["available"] = false;
  Json v3 = testing::Manifest({});
  v3["schemaVersion"] = 3;
  std::vector<Json> entries(257, testing::TextModel());
  Json bad_route = testing::TextModel();
  bad_route["routeId"] = "other.text-1";
  Json big = testing::Manifest({testing::TextModel()});
  // The label alone is 1,048,576 bytes, so the JSON around it takes the body over 1 MiB.
  big["models"][0]["label"] = std::string(1 << 20, 'x');
  // The wanted texts fall into three groups by the step that fails: fetching (status or size),
  // reading the manifest's format, and compiling its models.
  struct Case {
    std::string name;
    Json manifest;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"server error", testing::Manifest({}), 500, "Quorvel 模型目录暂不可用"},
      {"redirect", testing::Manifest({}), 302, "Quorvel 模型目录暂不可用"},
      {"created instead of ok", testing::Manifest({}), 201, "Quorvel 模型目录暂不可用"},
      {"over 1 MiB", big, 200, "Quorvel 模型目录暂不可用"},
      {"schema version 3", v3, 200, "Quorvel 模型目录版本或格式不受支持"},
      {"257 entries", testing::Manifest(entries), 200, "Quorvel 模型目录版本或格式不受支持"},
      {"route id outside the provider", testing::Manifest({bad_route}), 200,
       "Quorvel 模型声明无效或超出当前客户端协议能力"},
  };
  // One fixture serves all cases, so each failure meets the cache left by this first good load.
  // The clock does not move, so a refusal of the text route could not come from its age.
  Fixture f;
  f.gateway.Answer(testing::Manifest({testing::TextModel(), unavailable}));
  Result<gen::ModelCatalog> first = f.catalog.Load(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const gen::ModelRoute text = RouteOf(*first, "quorvel.text-1");
  const gen::ModelRoute off = RouteOf(*first, "quorvel.off");
  EXPECT_EQ(off.status, "gated");
  EXPECT_EQ(f.catalog.Check(Context::Background(), off).Message(), kChanged);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.gateway.Answer(c.manifest, c.status);
    Result<gen::ModelCatalog> got = f.catalog.Load(Context::Background());
    // Ends the test if a load succeeds, because the next line reads the error.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_FALSE(f.catalog.Check(Context::Background(), text));
  }

  // A credential failure empties the cache.
  f.account->SignOut();
  // Check alone empties the cache when the credential cannot be read; no load is needed for it.
  EXPECT_TRUE(Is(f.catalog.Check(Context::Background(), text), ErrSignInRequired()));
  EXPECT_FALSE(f.catalog.Definition(text).has_value());
}

TEST(QuorvelRemoteCatalog, AnAccountSwitchDuringTheFetchEmptiesTheCache) {
  Fixture f;
  Result<gen::ModelCatalog> first = f.catalog.Load(Context::Background());
  ASSERT_TRUE(first.ok());
  const gen::ModelRoute text = RouteOf(*first, "quorvel.text-1");
  // Set after the first load, so that one fills the cache for subject-1. The second load starts as
  // subject-1 and finds subject-2 when it reads the credential again.
  f.gateway.during_fetch = [&] { f.account->Switch("subject-2"); };
  Result<gen::ModelCatalog> got = f.catalog.Load(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Quorvel 账号已变化，未继续原账号的生成或结果回取");
  // Returning to the first account rules out that the models are merely hidden by the subject
  // comparison: they are gone.
  f.account->Switch("subject-1");
  EXPECT_FALSE(f.catalog.Definition(text).has_value());
  EXPECT_EQ(f.catalog.Check(Context::Background(), text).Message(), kChanged);
}

// A load or check its caller gave up on (a request cut short, the server stopping) fails
// without a word about the account: the models stay for the requests still running, which
// would otherwise be told the catalog changed.
TEST(QuorvelRemoteCatalog, ALookupGivenUpOnKeepsTheModelsForTheOthers) {
  Fixture f;
  Result<gen::ModelCatalog> first = f.catalog.Load(Context::Background());
  ASSERT_TRUE(first.ok());
  const gen::ModelRoute image = RouteOf(*first, "quorvel.image-1");
  auto [cut, cancel] = WithCancel(Context::Background());
  // Cancelled before either call, so both fail at the credential with the cancellation itself, and
  // the cache is left alone.
  cancel();
  EXPECT_TRUE(Is(f.catalog.Check(cut, image), ErrCanceled()));
  EXPECT_TRUE(Is(f.catalog.Load(cut).error(), ErrCanceled()));
  EXPECT_TRUE(f.catalog.Definition(image).has_value());
  // A caller whose context is still running is admitted as before, without a new load.
  EXPECT_FALSE(f.catalog.Check(Context::Background(), image));
}

TEST(QuorvelRemoteCatalog, ThePublicCatalogNeedsNoAccount) {
  // The base path ends in a slash on purpose: the request must go to the public path, and the
  // revision below must use the base without that slash.
  Fixture f(/*public_catalog=*/true, "/api/v1/");
  Result<gen::ModelCatalog> loaded = f.catalog.Load(Context::Background());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(f.gateway.last_path, "/ai/api/v1/generation/catalog");
  EXPECT_EQ(f.gateway.authorization, "");
  const gen::ModelRoute image = RouteOf(*loaded, "quorvel.image-1");
  // No subject stands between the two separators, so the zero bytes are adjacent.
  EXPECT_EQ(image.pricing->revision, Digest(f.gateway.server.url() + "/api/v1" +
                                            std::string(2, '\0') + std::string(64, 'a')));
  EXPECT_EQ(f.catalog.Definition(image)->subject, "");
  // Any signed-in account may use it.
  f.account->Switch("subject-2");
  EXPECT_FALSE(f.catalog.Check(Context::Background(), image));

  // The second row loses both slashes and then one "/api/v1", leaving "/base". In the third,
  // "/api/v2" is not the suffix that gets removed, so it stays in the path.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://gw.example.test/api/v1", "https://gw.example.test/ai/api/v1/generation/catalog"},
      {"https://gw.example.test/base/api/v1//",
       "https://gw.example.test/base/ai/api/v1/generation/catalog"},
      {"https://gw.example.test/api/v2",
       "https://gw.example.test/api/v2/ai/api/v1/generation/catalog"},
      {"https://gw.example.test", "https://gw.example.test/ai/api/v1/generation/catalog"},
      {"http://127.0.0.1:8/x/", "http://127.0.0.1:8/x/ai/api/v1/generation/catalog"},
  };
  for (const auto& [base, want] : urls) {
    Result<std::string> got = PublicCatalogURL(base);
    ASSERT_TRUE(got.ok()) << base;
    EXPECT_EQ(*got, want) << base;
  }
}

TEST(QuorvelRemoteCatalog, RefusesEveryRouteBeforeTheFirstLoad) {
  Fixture f;
  // Only the id is set: with nothing loaded, neither call finds a model to compare the route with.
  gen::ModelRoute route{.id = "quorvel.text-1"};
  EXPECT_EQ(f.catalog.Check(Context::Background(), route).Message(), kChanged);
  EXPECT_FALSE(f.catalog.Definition(route).has_value());
  // This catalog has no account either, yet the error is about HTTPS: the address is judged before
  // the credential is read.
  RemoteCatalog insecure(WithDefaults(Config{.base_url = "http://example.com"}));
  Result<gen::ModelCatalog> got = insecure.Load(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Quorvel 服务地址必须使用 HTTPS，本机开发地址除外");
}

}  // namespace
}  // namespace pluvo::providers::quorvel
