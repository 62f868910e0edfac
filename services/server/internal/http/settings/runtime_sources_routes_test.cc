// The download-source routes of the Settings group over loopback HTTP through the real route
// table and the runtime manager's source settings: the document, the two PATCH routes, a
// section save, reset, and how bad bodies and values answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/sources/sources_test_support.h"

namespace pluvo::http::settings {
namespace {

using nlohmann::json;
namespace rm = service::runtimemanager;

constexpr char kSources[] = "/api/v1/settings/runtime/source-settings";

class ManagerSources final : public SettingsRuntimeSources {
 public:
  explicit ManagerSources(std::shared_ptr<rm::Manager> m) : m_(std::move(m)) {}
  Result<Document> GetRuntimeSourceSettings(const Context& c) override {
    return m_->SourceSettings().GetRuntimeSourceSettings(c);
  }
  Result<rm::sources::RuntimeSourceSettingsSection> SetRuntimeSourceSettings(
      const Context& c, std::string_view id,
      const rm::sources::RuntimeSourceSettingsMutation& m) override {
    return m_->SourceSettings().SetRuntimeSourceSettings(c, id, m);
  }
  Result<Document> SetRuntimeSourceActiveProfile(
      const Context& c, const rm::sources::RuntimeSourceActiveProfileMutation& m) override {
    return m_->SourceSettings().SetRuntimeSourceActiveProfile(c, m);
  }
  Result<Document> SetRuntimeSourceOfficialFallback(
      const Context& c, const rm::sources::RuntimeSourceOfficialFallbackMutation& m) override {
    return m_->SourceSettings().SetRuntimeSourceOfficialFallback(c, m);
  }
  Result<Document> ResetRuntimeSourceSettings(const Context& c) override {
    return m_->SourceSettings().ResetRuntimeSourceSettings(c);
  }

 private:
  std::shared_ptr<rm::Manager> m_;
};

struct SourceAnswer {
  int status = 0;
  json body;
};

SourceAnswer ReadSource(const httplib::Result& res) {
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

class RuntimeSourceRoutesTest : public ::testing::Test {
 protected:
  void Serve(std::shared_ptr<rm::access::AppSettingStore> store) {
    manager_ = std::make_shared<rm::Manager>(std::move(store), nullptr);
    routes::Handlers handlers;
    handlers.feature_routes.push_back(
        Routes(NewSettings(nullptr, nullptr, nullptr, nullptr, nullptr,
                           {.sources = std::make_shared<ManagerSources>(manager_)})));
    httpserver::Router router;
    routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    if (manager_) {
      PLUVO_EXPECT_OK(manager_->Close(Context::Background()));
    }
  }
  SourceAnswer Send(const std::string& method, const std::string& path, const std::string& body) {
    const std::string url = std::string(kSources) + path;
    if (method == "PATCH") return ReadSource(client_->Patch(url, body, "application/json"));
    if (method == "PUT") return ReadSource(client_->Put(url, body, "application/json"));
    if (method == "POST") return ReadSource(client_->Post(url, body, "application/json"));
    return ReadSource(client_->Get(url));
  }

  std::shared_ptr<rm::sources::testing::MemorySettingsStore> store_ =
      std::make_shared<rm::sources::testing::MemorySettingsStore>();
  std::shared_ptr<rm::Manager> manager_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RuntimeSourceRoutesTest, DocumentProfilesAndSectionsOverHTTP) {
  Serve(store_);
  SourceAnswer doc = Send("GET", "", "");
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(doc.body["data"]["activeProfile"], "cn");
  EXPECT_EQ(doc.body["data"]["officialFallback"], true);
  EXPECT_EQ(doc.body["data"]["profiles"][0]["id"], "cn");
  EXPECT_EQ(doc.body["data"]["profiles"][1]["id"], "official");

  SourceAnswer active = Send("PATCH", "/active-profile", R"({"profileId":" official "})");
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(active.body["data"]["activeProfile"], "official");
  EXPECT_EQ(json::parse(store_->values.at("runtime.source-settings.active-profile.v3")),
            (json{{"schemaVersion", 3}, {"activeProfile", "official"}}));

  SourceAnswer fallback = Send("PATCH", "/official-fallback", R"({"enabled":false})");
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(fallback.body["data"]["officialFallback"], false);

  json values = doc.body["data"]["sections"][0]["profileValues"]["cn"];
  values["miseDownloadUrls"] = json::array({"https://mirror.example/mise"});
  SourceAnswer saved =
      Send("PUT", "/runtime", json{{"profileId", "cn"}, {"values", values}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body["data"]["id"], "runtime");
  EXPECT_EQ(saved.body["data"]["profileValues"]["cn"]["miseDownloadUrls"],
            json::array({"https://mirror.example/mise"}));

  SourceAnswer reset = Send("POST", "/reset", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body["data"]["activeProfile"], "cn");
  EXPECT_EQ(reset.body["data"]["officialFallback"], true);
}

TEST_F(RuntimeSourceRoutesTest, BadInputAnswers400AndNoStore503) {
  Serve(store_);
  json values = Send("GET", "", "").body["data"]["sections"][0]["profileValues"]["cn"];
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back("https://m.example/" + std::to_string(i));
  values["miseDownloadUrls"] = nine;
  const struct {
    const char* name;
    SourceAnswer got;
    std::string message;  // a part of the answer's message
  } cases[] = {
      {"unknown key", Send("PATCH", "/active-profile", R"({"profileId":"cn","extra":1})"),
       "invalid json body"},
      {"not JSON", Send("PATCH", "/official-fallback", "{"), "invalid json body"},
      {"unknown profile", Send("PATCH", "/active-profile", R"({"profileId":"mars"})"),
       R"(runtime settings are invalid: unknown profile "mars")"},
      {"nine URLs", Send("PUT", "/runtime", json{{"profileId", "cn"}, {"values", values}}.dump()),
       R"(runtime settings are invalid: field "miseDownloadUrls": at most 8 URLs are allowed)"},
      {"unknown section", Send("PUT", "/nope", R"({"profileId":"cn","values":{}})"),
       R"(unknown section "nope")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.status, 400) << c.got.body;
    EXPECT_NE(c.got.body["message"].get<std::string>().find(c.message), std::string::npos)
        << c.got.body;
  }
  EXPECT_TRUE(store_->values.empty());

  TearDown();
  Serve(nullptr);
  EXPECT_EQ(Send("GET", "", "").status, 200) << "the defaults need no store";
  EXPECT_EQ(Send("POST", "/reset", "").status, 503);
}

}  // namespace
}  // namespace pluvo::http::settings
