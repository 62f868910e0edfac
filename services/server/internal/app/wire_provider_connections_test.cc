// The provider credential routes as serve assembles them: the credential service's listing,
// the sign-in registry's refusal of an unknown provider and the setup form's one message for
// a body it cannot read.
#include <gtest/gtest.h>

#include <string>

#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

TEST_F(AppTest, ServedProviderCredentialRoutesAnswerFromTheirServices) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));

  auto listed = Get("/api/v1/settings/api-keys");
  ASSERT_EQ(listed.first, 200) << listed.second.dump();
  EXPECT_TRUE(listed.second["data"]["providers"].is_array()) << listed.second.dump();

  httplib::Client client = Client();
  httplib::Result begun = client.Post("/api/v1/settings/api-keys/nope/login");
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->status, 404) << begun->body;
  EXPECT_EQ(nlohmann::json::parse(begun->body)["message"], "api key provider not found");

  httplib::Result checked = client.Post("/api/v1/settings/api-keys/nope/login/check",
                                        R"({"deviceCode":"plugin-login-1"})", "application/json");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 404) << checked->body;

  httplib::Result saved = client.Put("/api/v1/settings/generation/providers/x",
                                     R"({"revision":0,"unknown":"y"})", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 400) << saved->body;
  EXPECT_EQ(nlohmann::json::parse(saved->body)["message"], "供应商配置无效，请检查填写内容");

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
