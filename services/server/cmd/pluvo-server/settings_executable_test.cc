// The settings pages through the real executable, reading only what the client reads: an
// installed plug-in's provider key listed, saved and shown masked; the model platforms of
// the catalog and the configured platform restriction; a saved custom model profile in the
// generation catalog at once; a queue limit saved and kept across a restart; and the online
// catalog coming back by itself once the account has signed in at a fake business service
// that also stands in for the online gateway.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/online_sign_in.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::cmd::settings_journeys {
namespace {

namespace mp = ::pluvo::service::pluginstore;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::ExitCodeAfterSignal;

constexpr char kEchoPlugin[] = "local.echo";
constexpr char kEchoKey[] = "local.echo.key";
constexpr char kEchoRoute[] = "local.echo.echo-1";
constexpr char kModelPlugins[] = "/api/v1/settings/model-plugins";
constexpr char kAPIKeys[] = "/api/v1/settings/api-keys";
constexpr char kPlatforms[] = "/api/v1/settings/model-platforms";
constexpr char kModels[] = "/api/v1/generation/models";

// The local echo package; with aggregator its provider is an aggregator platform, which a
// configured platform list can switch off.
std::string EchoArchive(bool aggregator) {
  generationengine::pluginrpc::Manifest manifest = mp::testing::LocalEchoManifest();
  if (aggregator) manifest.generation->catalog.providers.at(0).provider_type = "aggregator";
  return mp::testing::WriteZip(mp::testing::EntriesWithManifest(manifest));
}

// The element of list whose key equals value, or null.
json Find(const json& list, const std::string& key, const std::string& value) {
  if (!list.is_array()) return nullptr;
  for (const json& item : list) {
    if (item.is_object() && item.value(key, "") == value) return item;
  }
  return nullptr;
}

class SettingsJourneyTest : public testing::AgentJourneyTest {
 protected:
  // Imports the package as the plug-in page does and waits until it is ready.
  void InstallEcho(bool aggregator = false) {
    httplib::Client client = Client();
    httplib::Result queued = client.Post(std::string(kModelPlugins) + "/import",
                                         {{"X-Model-Plugin-Trust", "local-code"}},
                                         EchoArchive(aggregator), "application/zip");
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 200) << queued->body;
    json last;
    ASSERT_TRUE(pluvo::testsupport::Eventually(
        [&] {
          last = Call("GET", kModelPlugins).second;
          for (const json& p : last["data"]["plugins"]) {
            if (p["manifest"]["id"] == kEchoPlugin && p["state"] == "ready") return true;
          }
          return false;
        },
        20s))
        << last.dump().substr(0, 3000);
  }

  json APIKeys() {
    auto [status, body] = Call("GET", kAPIKeys);
    EXPECT_EQ(status, 200) << body.dump();
    return body["data"]["providers"];
  }
  json Platforms() {
    auto [status, body] = Call("GET", kPlatforms);
    EXPECT_EQ(status, 200) << body.dump();
    return body["data"]["platforms"];
  }
  // The generation model list as the client reads it, without asking for a refresh.
  json Models() {
    auto [status, body] = Call("GET", kModels);
    EXPECT_EQ(status, 200) << body.dump().substr(0, 2000);
    return body["data"];
  }
  std::pair<int, json> Delete(const std::string& path) {
    httplib::Client client = Client();
    httplib::Result res = client.Delete(path);
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
};

TEST_F(SettingsJourneyTest, AnInstalledProvidersKeyIsListedSavedAndOnlyEverShownMasked) {
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ASSERT_NO_FATAL_FAILURE(InstallEcho());

  json row;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !(row = Find(APIKeys(), "id", kEchoKey)).is_null(); }, 10s))
      << APIKeys().dump();
  EXPECT_EQ(row["label"], "Key");
  EXPECT_EQ(row["description"], "Any text");
  EXPECT_EQ(row["configured"], false);

  // The route needs that key: not configured until it is saved.
  json listed = Models();
  EXPECT_NE(listed.dump().find(kEchoRoute), std::string::npos) << listed.dump().substr(0, 3000);

  const std::string secret = "sk-echo-4d81f0c2b7a9e356";
  httplib::Client client = Client();
  httplib::Result saved = client.Put(std::string(kAPIKeys) + "/" + kEchoKey,
                                     json{{"apiKey", secret}}.dump(), "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(saved->body.find(secret), std::string::npos);
  EXPECT_EQ(saved->body.find("sk-echo"), std::string::npos);
  row = Find(json::parse(saved->body)["data"]["providers"], "id", kEchoKey);
  EXPECT_EQ(row["configured"], true) << saved->body;
  EXPECT_EQ(row["source"], "settings");
  const std::string masked = row.value("masked", "");
  EXPECT_FALSE(masked.empty());
  EXPECT_EQ(masked.substr(masked.size() - 4), "e356") << masked;

  httplib::Result again = client.Get(kAPIKeys);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.find(secret), std::string::npos);
  EXPECT_EQ(Find(json::parse(again->body)["data"]["providers"], "id", kEchoKey)["masked"], masked);

  // The provider's setup form shows the secret only as configured.
  auto [forms_status, forms] = Call("GET", "/api/v1/settings/generation/providers");
  ASSERT_EQ(forms_status, 200) << forms.dump();
  EXPECT_FALSE(Find(forms["data"]["providers"], "id", kEchoPlugin).is_null())
      << forms.dump().substr(0, 2000);
  EXPECT_EQ(forms.dump().find(secret), std::string::npos);

  // Cleared, it is listed as not configured again; an unknown provider is still refused.
  auto [cleared_status, cleared] = Delete(std::string(kAPIKeys) + "/" + kEchoKey);
  ASSERT_EQ(cleared_status, 200) << cleared.dump();
  EXPECT_EQ(Find(cleared["data"]["providers"], "id", kEchoKey)["configured"], false);
  auto [unknown_status, unknown] = Call("PUT", std::string(kAPIKeys) + "/nope", {{"apiKey", "x"}});
  EXPECT_EQ(unknown_status, 404);
  EXPECT_EQ(unknown["message"], "api key provider not found");
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);
}

TEST_F(SettingsJourneyTest, ModelPlatformsFollowTheCatalogAndTheConfiguredPlatformList) {
  const struct {
    std::string name;
    std::optional<std::string> platforms;  // QUORVEL_MODEL_PLATFORM
    bool echo_offered;
    bool online_offered;
  } cases[] = {
      {"no list: every platform", std::nullopt, true, true},
      {"none: no aggregator", "none", false, false},
      {"only the echo platform", "local.echo", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env;
    if (c.platforms) env.push_back("QUORVEL_MODEL_PLATFORM=" + *c.platforms);
    std::unique_ptr<Child> serve = Start(env);
    ASSERT_GT(port_, 0);
    ASSERT_NO_FATAL_FAILURE(InstallEcho(/*aggregator=*/true));

    json echo;
    if (c.echo_offered) {
      ASSERT_TRUE(pluvo::testsupport::Eventually(
          [&] { return !(echo = Find(Platforms(), "id", kEchoPlugin)).is_null(); }, 10s))
          << Platforms().dump();
      EXPECT_EQ(echo["kind"], "aggregator");
      EXPECT_EQ(echo["apiKeyProviderId"], kEchoKey);
      EXPECT_EQ(echo["modelGroups"], json::parse(R"([{"label":"Echo","models":["Echo 1"]}])"))
          << echo.dump();
      EXPECT_FALSE(Find(APIKeys(), "id", kEchoKey).is_null());
    } else {
      // The catalog lists the echo provider: only the configured list keeps it off.
      ASSERT_TRUE(pluvo::testsupport::Eventually(
          [&] { return Models().dump().find(kEchoRoute) != std::string::npos; }, 10s));
      EXPECT_TRUE(Find(Platforms(), "id", kEchoPlugin).is_null()) << Platforms().dump();
      EXPECT_TRUE(Find(APIKeys(), "id", kEchoKey).is_null()) << APIKeys().dump();
      auto [status, body] =
          Call("PUT", std::string(kAPIKeys) + "/" + kEchoKey, {{"apiKey", "sk-refused-1"}});
      EXPECT_EQ(status, 404) << body.dump();
      EXPECT_EQ(body["message"], "api key provider not found");
    }
    const json online = Find(Platforms(), "id", "quorvel");
    EXPECT_EQ(!online.is_null(), c.online_offered) << Platforms().dump();
    if (!online.is_null()) {
      EXPECT_EQ(online["kind"], "aggregator");
    }
    EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);
  }
}

// A queue limit the settings page saves is used and stays saved across a restart.
TEST_F(SettingsJourneyTest, AQueueLimitIsSavedAndKeptAcrossARestart) {
  constexpr char kQueues[] = "/api/v1/settings/generation/queues";
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  json view;
  json group;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        auto [status, body] = Call("GET", kQueues);
        view = body;
        const json& groups = body["data"]["groups"];
        group = status == 200 && groups.is_array() && !groups.empty() ? groups[0] : nullptr;
        return !group.is_null();
      },
      20s))
      << view.dump().substr(0, 2000);
  EXPECT_EQ(view["data"]["configurable"], true) << view.dump().substr(0, 2000);
  EXPECT_EQ(group["policySource"], "default");
  const std::string id = group["id"];
  const uint64_t revision = view["data"]["revision"];

  auto [stale_status, stale] =
      Call("PUT", kQueues, {{"revision", revision + 1}, {"limits", {{id, 3}}}});
  EXPECT_EQ(stale_status, 409) << stale.dump();
  auto [saved_status, saved] =
      Call("PUT", kQueues, {{"revision", revision}, {"limits", {{id, 3}}}});
  ASSERT_EQ(saved_status, 200) << saved.dump();
  EXPECT_EQ(saved["data"]["revision"], revision + 1);
  json limited = Find(saved["data"]["groups"], "id", id);
  EXPECT_EQ(limited["policySource"], "user") << limited.dump();
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);

  serve = Start();
  ASSERT_GT(port_, 0);
  json again;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        auto [status, body] = Call("GET", kQueues);
        again = status == 200 ? Find(body["data"]["groups"], "id", id) : nullptr;
        return !again.is_null() && body["data"]["revision"] == revision + 1;
      },
      20s))
      << again.dump();
  EXPECT_EQ(again["policySource"], "user");
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);
}

TEST_F(SettingsJourneyTest, ASavedCustomProfileIsInTheModelCatalogAtOnce) {
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  // Every catalog has loaded once, without any profile.
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        const json sources = Models()["sources"];
        if (!sources.is_array() || sources.empty()) return false;
        for (const json& source : sources) {
          const std::string state = source.value("state", "");
          if (state == "pending" || state == "refreshing") return false;
        }
        return true;
      },
      10s))
      << Models().dump().substr(0, 2000);
  const json before = Models();
  EXPECT_EQ(before.dump().find("Loop"), std::string::npos) << before.dump().substr(0, 3000);

  // Saved without a key: no credential changes, only the profiles.
  ASSERT_NO_FATAL_FAILURE(ConnectModel("http://127.0.0.1:9/v1", true, ""));
  json after;
  // Well within the catalog's own reload interval.
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        after = Models();
        return after.dump().find("Loop") != std::string::npos;
      },
      8s))
      << after.dump().substr(0, 3000);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);
}

// The online account at a fake business service, which also answers as the online gateway.
class OnlineCatalogJourneyTest : public SettingsJourneyTest {
 protected:
  void SetUp() override {
    SettingsJourneyTest::SetUp();
    using pluvo::commercialruntime::account::testing::Envelope;
    fake_.server().Get("/api/v1/account/benefit-sources",
                       [](const httplib::Request&, httplib::Response& res) {
                         Envelope(res, json::array({{{"key", "personal"},
                                                     {"name", "personal"},
                                                     {"role", "owner"},
                                                     {"available", true},
                                                     {"reason", nullptr}}}));
                       });
    fake_.server().Get(
        "/api/v1/models/catalog", [](const httplib::Request&, httplib::Response& res) {
          json model = pluvo::providers::quorvel::testing::ImageModel();
          res.set_content(pluvo::providers::quorvel::testing::Manifest({model}).dump(),
                          "application/json");
        });
    fake_.server().Get("/api/v1/models/user", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"image-1"}]})", "application/json");
    });
    fake_.Start();
  }

  // The online catalog source as the model list reports it.
  json OnlineSource() { return Find(Models()["sources"], "pluginId", "quorvel"); }

  void SignIn() {
    ASSERT_NO_FATAL_FAILURE(
        online_.SignIn([this](const std::string& method, const std::string& path,
                              const json& body) { return Call(method, path, body); },
                       "code-1"));
  }

  pluvo::commercialruntime::account::testing::FakeService fake_;
  pluvo::cmd::testing::OnlineSignIn online_{fake_, "online-access-90ab", "online-refresh-12cd"};
};

TEST_F(OnlineCatalogJourneyTest, TheOnlineCatalogComesBackAfterSignInWithoutARefresh) {
  std::unique_ptr<Child> serve = Start(online_.Env());
  ASSERT_GT(port_, 0);
  // Signed out, the first load fails and the online routes are missing.
  json source;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        source = OnlineSource();
        return source.value("state", "") == "unavailable";
      },
      10s))
      << Models()["sources"].dump();
  EXPECT_EQ(Models().dump().find("quorvel.image-1"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(SignIn());
  // No refresh is asked for; the sign-in alone loads the catalog again, well before the
  // source's next due load.
  json models;
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        models = Models();
        const json online = Find(models["sources"], "pluginId", "quorvel");
        return online.value("state", "") == "ready" &&
               models.dump().find("quorvel.image-1") != std::string::npos;
      },
      10s))
      << models["sources"].dump() << serve->Stderr();
  EXPECT_GE(fake_.Count("GET /api/v1/models/catalog"), 1);
  EXPECT_EQ(ExitCodeAfterSignal(*serve, SIGINT, 10s), 0);
}

}  // namespace
}  // namespace pluvo::cmd::settings_journeys
