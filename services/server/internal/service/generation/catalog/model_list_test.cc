// The model lists: the desktop list over the runtime's availability cache keyed by the real
// credential service's revision, and the account-mode list with its live checks under one
// limit.
#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/generation/catalog/account_model_list.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/catalog/catalog_test_support.h"
#include "services/server/internal/service/generation/catalog/configured_view.h"

namespace pluvo::service::generation::catalog {
namespace {

using contract::ModelRoute;
using domain::generationrecords::GenerationModelsResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Route;
using testsupport::Eventually;

// Credential slots in memory, behind the real credential service.
class MemoryKeyStore final : public credentials::APIKeyStore {
 public:
  // Clearing a slot that was never set succeeds and changes nothing.
  Error Clear(std::string_view slot) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(slot));
    return Error();
  }
  Result<credentials::StoredCredential> Get(std::string_view slot) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(slot));
    // An absent slot is a successful read of an empty value, not an error. The plug-in check in
    // DesktopModelListTest relies on this to tell a missing key from a failed read.
    if (it == values_.end()) return credentials::StoredCredential{.value = "", .source = "none"};
    return credentials::StoredCredential{.value = it->second, .source = "settings"};
  }
  Error Set(std::string_view slot, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(slot)] = std::string(value);
    return Error();
  }

 private:
  // Guards values_ in every method, since plug-in checks can read a key while the test thread
  // changes it.
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// Returns a pointer into the given list, valid only while that list lives and its routes stay
// unchanged, or null when no route has the id.
const ModelRoute* Find(const GenerationModelsResponse& list, const std::string& id) {
  for (const ModelRoute& route : list.routes) {
    if (route.id == id) return &route;
  }
  return nullptr;
}

// The route's flag and reason as "configured", or "not configured: <reason>".
std::string State(const GenerationModelsResponse& list, const std::string& id) {
  // A missing route reads "absent", so it cannot pass for one that is merely not configured.
  // Without a reason the text ends after the colon and space, which is why the tests compare with
  // "not configured: ".
  const ModelRoute* route = Find(list, id);
  if (!route) return "absent";
  if (route->configured) return "configured";
  return "not configured: " + route->status_reason;
}

// Joins a real credential service to a plug-in whose check depends on it, so changing a key moves
// both the revision and the check's answer.
class DesktopModelListTest : public testing::CatalogRuntimeTest {
 protected:
  void SetUp() override {
    std::vector<ModelRoute> routes = {
        Route({.id = "keyed"}),
        Route({.id = "off-route", .provider = "off"}),
        Route({.id = "down", .status = "unavailable"}),
    };
    contract::Plugin plugin = testing::CatalogPlugin("catalog.test", routes, checks_);
    // The plug-in's own check reads the key the way a real one would.
    plugin.check = [keys = keys_](const Context& ctx, const ModelRoute& route) -> Error {
      // The other routes would pass if asked, so when they show as not configured it is the list
      // that left them out, not a failing check.
      if (route.id != "keyed") return Error();
      Result<credentials::StoredCredential> key = keys->GetAPIKey(ctx, "prov-key");
      if (!key.ok()) return key.error();
      if (key->value.empty()) return Errorf("key missing: %w", contract::ErrAPIKeyRequired());
      return Error();
    };
    StartPlugins({plugin});
  }
  // Each call builds a new view, but the availability cache belongs to the runtime, so answers
  // carry over from one view to the next.
  ConfiguredView View() const {
    return ConfiguredView(
        Plugins(),
        {.policy = testing::AllBut({"off"}),
         .credentials = std::make_shared<CredentialReaderOver<credentials::Service>>(keys_)});
  }

  // Built before SetUp runs, where the plug-in's check takes its own shared copy of the pointer.
  std::shared_ptr<credentials::Service> keys_ =
      std::make_shared<credentials::Service>(std::make_shared<MemoryKeyStore>(), nullptr);
};

TEST_F(DesktopModelListTest, AChangedKeyShowsOnTheNextList) {
  PLUVO_ASSERT_OK(keys_->Set("prov-key", "sk-first"));
  // Settled: the first key's check has ended. A check still ending when the key changes is
  // cancelled, and the next one waits for it, so the list would not be pending meanwhile.
  EXPECT_TRUE(Eventually([&] {
    // Both conditions are needed: the flag shows that the first key was accepted, and the pending
    // test shows that no check is left running when the key is cleared.
    GenerationModelsResponse list = View().List();
    return !list.local_catalog_pending && State(list, "keyed") == "configured";
  })) << State(View().List(), "keyed");

  PLUVO_ASSERT_OK(keys_->Clear("prov-key"));
  // The answer taken under the old key is gone at once; the new one follows.
  GenerationModelsResponse next = View().List();
  // The reason is empty because the new revision has no answer yet. A stale entry would still read
  // "configured" here.
  EXPECT_EQ(State(next, "keyed"), "not configured: ");
  // Pending tells the caller to list again, since a false flag at this point means unknown rather
  // than refused.
  EXPECT_TRUE(next.local_catalog_pending);
  EXPECT_TRUE(Eventually([&] {
    return State(View().List(), "keyed") ==
           "not configured: key missing: generation provider API key is required";
  })) << State(View().List(), "keyed");

  PLUVO_ASSERT_OK(keys_->Set("prov-key", "sk-second"));
  // The old reason has to go together with the old flag, otherwise the list would still say the
  // key is missing after one was set.
  EXPECT_EQ(State(View().List(), "keyed"), "not configured: ");
  EXPECT_TRUE(Eventually([&] { return State(View().List(), "keyed") == "configured"; }))
      << State(View().List(), "keyed");
}

TEST_F(DesktopModelListTest, OnlyAvailableRoutesOfEnabledProvidersAreChecked) {
  PLUVO_ASSERT_OK(keys_->Set("prov-key", "sk"));
  // Waits until nothing is pending, so a false flag below is a final result and not an answer
  // still on its way.
  ASSERT_TRUE(Eventually([&] {
    GenerationModelsResponse list = View().List();
    return !list.local_catalog_pending && State(list, "keyed") == "configured";
  }));
  GenerationModelsResponse list = View().List();
  // An empty reason shows that no answer was recorded for this route: its provider is disabled, so
  // it was not a candidate for a check.
  EXPECT_EQ(State(list, "off-route"), "not configured: ");
  EXPECT_FALSE(Find(list, "down")->configured);
  // Routes that are not checked still appear in the list; only their flags are affected.
  EXPECT_EQ(list.routes.size(), 3u);
  EXPECT_THAT(list.sources, IsEmpty());  // in-process plug-ins have no catalog source
  EXPECT_FALSE(list.families.empty());
  EXPECT_FALSE(list.providers.empty());
}

TEST(DesktopModelListWithoutRuntimeTest, IsEmpty) {
  // List returns a plain response with no place for an error, so a failed installation and no
  // installation look the same here: both are empty.
  GenerationModelsResponse list =
      ConfiguredView(PluginView(nullptr, Error("host failed")), {}).List();
  EXPECT_THAT(list.routes, IsEmpty());
  EXPECT_THAT(ConfiguredView(PluginView(), {}).List().routes, IsEmpty());
}

class AccountModelListTest : public testing::CatalogRuntimeTest {
 protected:
  void SetUp() override {
    // Four routes belong to the online provider and one does not, and one of the four is of a kind
    // the account list leaves out. Three should remain.
    StartRuntime({
        {.id = "q-slow", .provider = "quorvel"},
        {.id = "q-image", .provider = "quorvel"},
        {.id = "q-video", .kind = "video", .provider = "quorvel"},
        {.id = "q-text", .kind = "text", .provider = "quorvel"},
        {.id = "local-image"},
    });
    // This check outlasts both time limits used below.
    checks_->Slow("q-slow");
    checks_->Fail("q-video", Error("余额不足"));
  }
  // Keeps the order of the list, so ElementsAre checks the order of the routes as well as their
  // states.
  std::vector<std::string> States(const GenerationModelsResponse& list) {
    std::vector<std::string> states;
    for (const ModelRoute& route : list.routes)
      states.push_back(route.id + " " + State(list, route.id));
    return states;
  }
};

TEST_F(AccountModelListTest, OnlineImageAndVideoRoutesWithASlowPluginTimedOut) {
  // Four checks may run at once and there are three candidates, so the slow one cannot hold up the
  // others. After 300 ms it alone is without an answer.
  Result<GenerationModelsResponse> list = ListAccountModels(
      Context(), Plugins(), {.overall = std::chrono::milliseconds(300), .checks_at_once = 4});
  PLUVO_ASSERT_OK(list);
  EXPECT_THAT(States(*list), ElementsAre("q-slow not configured: 模型加载超时",
                                         "q-image configured", "q-video not configured: 余额不足"));
  // Zero counts show that routes of another kind or provider are dropped before checking, so they
  // use up none of the shared time.
  EXPECT_EQ(checks_->Checks("q-text"), 0);
  EXPECT_EQ(checks_->Checks("local-image"), 0);
  EXPECT_EQ(list->families.size(), 3u);  // families, versions and providers stay whole
  // Still two providers, although the listed routes belong to just one of them.
  EXPECT_EQ(list->providers.size(), 2u);
  EXPECT_THAT(list->sources, IsEmpty());
  EXPECT_FALSE(list->local_catalog_pending);
}

TEST_F(AccountModelListTest, RoutesWhoseTurnNeverCameTimeOutUnchecked) {
  // With one check at a time, the slow first route holds the only turn for the whole 200 ms and
  // the two behind it never start.
  Result<GenerationModelsResponse> list = ListAccountModels(
      Context(), Plugins(), {.overall = std::chrono::milliseconds(200), .checks_at_once = 1});
  PLUVO_ASSERT_OK(list);
  EXPECT_THAT(States(*list), ElementsAre("q-slow not configured: 模型加载超时",
                                         "q-image not configured: 模型加载超时",
                                         "q-video not configured: 模型加载超时"));
  // The timeout reason was given without calling the check, so a timed-out route may never have
  // been asked at all.
  EXPECT_EQ(checks_->Checks("q-image"), 0);
  EXPECT_EQ(checks_->Checks("q-video"), 0);
}

TEST(AccountModelListWithoutRuntimeTest, TheInstallationErrorIsTheError) {
  const Error broken("plug-in host failed");
  EXPECT_EQ(ListAccountModels(Context(), PluginView(nullptr, broken)).error().Message(),
            broken.Message());
  // Without an installation error, a missing runtime is not a failure here: the result is OK and
  // empty.
  Result<GenerationModelsResponse> none = ListAccountModels(Context(), PluginView());
  PLUVO_ASSERT_OK(none);
  EXPECT_THAT(none->routes, IsEmpty());
}

}  // namespace
}  // namespace pluvo::service::generation::catalog
