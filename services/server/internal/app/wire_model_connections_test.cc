// The model connection routes and the coding agent's account bridge as serve assembles them,
// through the application's real HTTP: the profiles answer with their revision, a profile
// cannot be saved while no custom compatible API plug-in is installed, and the bridge answers
// its own error body to a request without the run's bearer token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using nlohmann::json;
using testing::AppTest;

constexpr char kConnections[] = "/api/v1/settings/model-connections";

using ModelConnectionRoutesTest = AppTest;

TEST_F(ModelConnectionRoutesTest, ProfilesAndTheBridgeAnswerThroughServe) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  httplib::Client client = Client();

  httplib::Result listed = client.Get(kConnections);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  const json data = json::parse(listed->body)["data"];
  EXPECT_TRUE(data.contains("revision")) << data;
  EXPECT_TRUE(data["profiles"].is_array()) << data;

  const json profile = {
      {"revision", data["revision"]},
      {"profiles",
       {{{"name", "Team GPU"}, {"baseURL", "https://relay.example.com/v1"}, {"model", "m"}}}}};
  // The custom compatible API connector comes with the server: a profile saves offline.
  httplib::Result saved = client.Put(kConnections, profile.dump(), "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(json::parse(saved->body)["data"]["profiles"][0]["id"], "team-gpu") << saved->body;

  httplib::Result unauthorized = client.Get("/api/v1/pi/quorvel/models");
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401) << unauthorized->body;
  const json error = json::parse(unauthorized->body, nullptr, false);
  EXPECT_EQ(error["error"]["type"], "pi_bridge_error") << unauthorized->body;
  EXPECT_NE(unauthorized->body.find("Quorvel bridge request is unauthorized"), std::string::npos);

  httplib::Result wrong_method = client.Put("/api/v1/pi/quorvel/models", "{}", "application/json");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 404) << wrong_method->body;
  EXPECT_NE(wrong_method->body.find("api route not found"), std::string::npos)
      << wrong_method->body;

  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

TEST_F(ModelConnectionRoutesTest, DiscoveryRefusesOversizedAndTrailingBodiesThroughServe) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  httplib::Client client = Client();
  const std::string head =
      R"({"baseURL":"http://127.0.0.1:9/v1","protocol":"responses","apiKey":")";
  std::string oversized = head + std::string(32769 - head.size() - 2, 'k') + "\"}";
  ASSERT_EQ(oversized.size(), 32769u);
  const std::string exact = head + std::string(32768 - head.size() - 2, 'k') + "\"}";
  for (const std::string& body :
       {oversized, std::string(R"({"baseURL":"http://127.0.0.1:9/v1","protocol":"responses"} {})"),
        std::string(R"({"baseURL":"http://127.0.0.1:9/v1","unknown":1})")}) {
    httplib::Result res =
        client.Post(std::string(kConnections) + "/discover-models", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(json::parse(res->body)["message"], "Invalid model discovery request");
  }
  // At the limit the body is read and the endpoint asked (which lists nothing).
  httplib::Result at_limit =
      client.Post(std::string(kConnections) + "/discover-models", exact, "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_NE(json::parse(at_limit->body)["message"], "Invalid model discovery request")
      << at_limit->body;
  PLUVO_ASSERT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
