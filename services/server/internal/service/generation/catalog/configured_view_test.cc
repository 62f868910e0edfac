// Whether a route can run, and why not: the runtime's check, the retired channel, disabled
// providers, unavailable routes, and the key rule that stands without a runtime.
#include "services/server/internal/service/generation/catalog/configured_view.h"

#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/catalog/catalog_test_support.h"

namespace pluvo::service::generation::catalog {
namespace {

using contract::ModelCatalog;
using contract::ModelRoute;

using testing::Route;

// The tests put a name in front of this text, either the provider id or a credential label, so the
// leading space is part of the compared message.
constexpr char kSignInHint[] =
    " 尚未配置或登录，请在模型接入中配置 / Configure or sign in from Model Access";

// Declares one route for each reason a route can be refused, plus one that runs, so a test picks
// its situation by route id.
class ConfiguredViewTest : public testing::CatalogRuntimeTest {
 protected:
  void SetUp() override {
    std::vector<ModelRoute> routes = {
        Route({.id = "ready"}),
        Route({.id = "no-key"}),
        Route({.id = "no-key-message"}),
        Route({.id = "broken"}),
        Route({.id = "retired", .provider = "codex-subscription"}),
        Route({.id = "disabled", .provider = "off"}),
        Route({.id = "disabled-message", .provider = "off"}),
        Route({.id = "down", .status = "unavailable"}),
        Route({.id = "down-silent", .status = "unavailable"}),
    };
    const contract::Translations sign_in = {{"zh-CN", "请先登录"}, {"en", "Sign in first"}};
    // These indexes are positions in the list above: 2 is "no-key-message", 6 is
    // "disabled-message" and 7 is "down". A route inserted before them shifts the settings onto
    // the wrong routes, and all of them must be made before the list goes to StartPlugins.
    routes[2].presentation = contract::RoutePresentation{.unavailable_message = sign_in};
    routes[6].presentation = contract::RoutePresentation{.unavailable_message = sign_in};
    routes[7].status_reason = "维护中";
    StartPlugins({testing::CatalogPlugin("catalog.test", routes, checks_)});
    // The key error is wrapped under a prefix that no expected message contains, so the view has
    // to recognise the cause inside the chain rather than compare text.
    const Error key_required = Errorf("reading the key: %w", contract::ErrAPIKeyRequired());
    checks_->Fail("no-key", key_required);
    checks_->Fail("no-key-message", key_required);
    checks_->Fail("broken", Error("connection refused"));
  }
  ConfiguredView View() const {
    return ConfiguredView(Plugins(), {.policy = testing::AllBut({"off"})});
  }
  // The id must be one declared in SetUp, because the optional is dereferenced without a test.
  ModelRoute Declared(const std::string& id) const { return *runtime_->FindRoute(id); }
};

TEST_F(ConfiguredViewTest, RequireConfiguredSaysWhyARouteCannotRun) {
  struct Case {
    const char* route;
    std::string message;  // empty: runs
  };
  const Case cases[] = {
      {"ready", ""},
      {"no-key", std::string("prov") + kSignInHint},
      {"no-key-message", "请先登录 / Sign in first"},
      {"broken", "connection refused"},  // any other check failure unchanged
      {"retired", std::string(kRetiredChannelMessage)},
      // A disabled provider is not configured even though its check would pass.
      {"disabled", std::string("off") + kSignInHint},
      {"disabled-message", "请先登录 / Sign in first"},
      {"down", "维护中"},
      {"down-silent", std::string(kProviderUnavailableMessage)},
  };
  ConfiguredView view = View();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    ModelRoute route = Declared(c.route);
    // Three ways of asking must agree: an empty message goes with true from both Configured and
    // RouteConfigured. For "ready" that is "", true, true; for "down" it is the status reason,
    // false, false.
    EXPECT_EQ(view.RequireConfigured(route).Message(), c.message);
    EXPECT_EQ(view.Configured(route), c.message.empty());
    EXPECT_EQ(view.RouteConfigured(c.route), c.message.empty());
  }
  // Read after the loop has asked about both routes three times each. Zero means the view refuses
  // them before it reaches the plug-in's check, so a passing check could not turn them on.
  EXPECT_EQ(checks_->Checks("retired"), 0);
  EXPECT_EQ(checks_->Checks("disabled"), 0);

  ModelRoute unknown = Declared("ready");
  // Only the id changes, so the provider and status are still those of a route that runs, and the
  // refusal can come only from the id being undeclared.
  unknown.id = "gone";
  EXPECT_EQ(view.RequireConfigured(unknown).Message(), R"(unknown generation route "gone")");
  EXPECT_FALSE(view.Configured(unknown));
  EXPECT_FALSE(view.RouteConfigured("gone"));
}

TEST_F(ConfiguredViewTest, WithoutAPolicyNothingIsConfigured) {
  // The configuration is empty, so there is no policy to enable a provider. "ready" would pass its
  // check, yet it gets the same message as a route without a key.
  ConfiguredView view(Plugins(), {});
  EXPECT_FALSE(view.Configured(Declared("ready")));
  EXPECT_EQ(view.RequireConfigured(Declared("ready")).Message(), std::string("prov") + kSignInHint);
}

TEST_F(ConfiguredViewTest, NewProviderOnlyForARouteThatCanRun) {
  ConfiguredView view = View();
  Result<std::shared_ptr<contract::Provider>> provider = view.NewProvider(Declared("ready"));
  PLUVO_ASSERT_OK(provider);
  Result<contract::Response> answer =
      (*provider)->Generate(Context(), {.kind = "image", .route_id = "ready", .prompt = "a cat"});
  PLUVO_ASSERT_OK(answer);
  // The text is the route id and not the prompt "a cat", which shows that the provider serves the
  // route it was made for.
  EXPECT_EQ(answer->text, "ready");

  // NewProvider refuses with the same words as RequireConfigured, so a caller may show its error
  // directly.
  EXPECT_EQ(view.NewProvider(Declared("down")).error().Message(), "维护中");
  EXPECT_EQ(view.NewProvider(Declared("retired")).error().Message(), kRetiredChannelMessage);
  EXPECT_EQ(view.NewProvider(Declared("no-key")).error().Message(),
            std::string("prov") + kSignInHint);

  // The runtime is present and declares "ready", but the installation error still wins. It also
  // comes ahead of the sign-in message that the empty configuration would otherwise give.
  const Error broken("plug-in host failed");
  EXPECT_EQ(ConfiguredView(PluginView(runtime_, broken), {})
                .NewProvider(Declared("ready"))
                .error()
                .Message(),
            broken.Message());
}

// Without a plug-in runtime a route is configured by the keys it lists.
TEST(ConfiguredWithoutRuntimeTest, EveryListedKeyMustHoldAValue) {
  auto credentials = std::make_shared<testing::MemoryCredentials>();
  credentials->Set("key-a", "sk-a");
  // A value made of spaces is stored but must count as no key.
  credentials->Set("key-blank", "   ");
  // This slot gets a label and no value, so the label can be looked up while the key stays
  // missing.
  credentials->Label("key-missing", "Model Hub");
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string provider;
    bool configured;
  };
  // One good key does not make up for a blank one, and an empty key list means not configured
  // rather than trivially satisfied. The last two cases hold a good key, so only the provider can
  // be what refuses them.
  const Case cases[] = {
      {"one key set", {"key-a"}, "prov", true},
      {"a blank key", {"key-a", "key-blank"}, "prov", false},
      {"a missing key", {"key-missing"}, "prov", false},
      {"no keys", {}, "prov", false},
      {"disabled provider", {"key-a"}, "off", false},
      {"retired channel", {"key-a"}, "codex-subscription", false},
  };
  ConfiguredView view(PluginView(),
                      {.policy = testing::AllBut({"off"}), .credentials = credentials});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRoute route = Route({.id = "r", .provider = c.provider});
    route.auth_keys = c.keys;
    EXPECT_EQ(view.Configured(route), c.configured);
  }

  ModelRoute route = Route({.id = "r"});
  route.auth_keys = {"key-missing"};
  // The label of the missing key replaces the provider id at the front of the message. The route
  // further down that lists no keys falls back to "prov".
  EXPECT_EQ(view.CredentialLabel(route), "Model Hub");
  EXPECT_EQ(view.RequireConfigured(route).Message(), std::string("Model Hub") + kSignInHint);
  EXPECT_EQ(view.NewProvider(Route({.id = "r"})).error().Message(),
            std::string("prov") + kSignInHint);
  ModelRoute keyed = Route({.id = "r"});
  keyed.auth_keys = {"key-a"};
  // With its key present the route passes the configuration test, and only then does the absent
  // runtime show up as the error.
  EXPECT_EQ(view.NewProvider(keyed).error().Message(), "generation plugins are not installed");
  // Without a reader the key itself names the credential, and nothing is configured.
  ConfiguredView readerless(PluginView(), {.policy = testing::AllBut()});
  EXPECT_EQ(readerless.CredentialLabel(route), "key-missing");
  // "key-a" holds a value in the credentials above, but this view has no reader to find it with.
  route.auth_keys = {"key-a"};
  EXPECT_FALSE(readerless.Configured(route));
}

}  // namespace
}  // namespace pluvo::service::generation::catalog
