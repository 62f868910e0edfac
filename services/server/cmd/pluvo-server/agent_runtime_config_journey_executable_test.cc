// The agent runtime configuration the settings and chat pages read, on the real executable
// with the real pi bundle: pi is asked for its models once per set of inputs, a repeated
// read answers the same bytes from memory, and a connection added through the settings
// routes is listed at the next read.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "services/server/cmd/pluvo-server/testing/agent_journey.h"

namespace pluvo::cmd::runtime_config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentJourneyTest;
using testing::ChatServer;
using testing::Child;

class AgentRuntimeConfigJourney : public AgentJourneyTest {
 protected:
  // The bundle's pi behind a script that notes every model listing (the only starts with
  // --no-tools) before it runs pi.
  void SetUp() override {
    AgentJourneyTest::SetUp();
    const std::string bin = dir_ + "/tools/pi/bin";
    fs::rename(bin + "/pi", bin + "/pi-real");
    std::ofstream(bin + "/pi") << "#!/bin/sh\n"
                               << "case \" $* \" in *' --no-tools '*) echo list >>'" << Listings()
                               << "';; esac\n"
                               << "exec '" << bin << "/pi-real' \"$@\"\n";
    fs::permissions(bin + "/pi", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }
  std::string Listings() const { return dir_ + "/listings"; }
  int ListingCount() const {
    std::ifstream in(Listings());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Status and the body's bytes.
  std::pair<int, std::string> Raw(const std::string& path) {
    httplib::Client client = Client();
    httplib::Result res = client.Get(path);
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
};

TEST_F(AgentRuntimeConfigJourney, ARepeatedReadAnswersFromMemoryAndAnAddedConnectionIsListed) {
  ChatServer model({ChatServer::Text("unused")});
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  const std::string global = "/api/v1/agent/runtime-config";

  auto [first_status, first] = Raw(global);
  ASSERT_EQ(first_status, 200) << first << Logs(*serve);
  EXPECT_EQ(ListingCount(), 1) << "pi's first start in a new home is one listing";
  const json unconnected = json::parse(first)["data"];
  EXPECT_TRUE(!unconnected.contains("model") || unconnected["model"].is_null()) << first;
  auto [second_status, second] = Raw(global);
  ASSERT_EQ(second_status, 200);
  EXPECT_EQ(second, first);
  EXPECT_EQ(ListingCount(), 1) << "the second read starts no pi";

  const std::string project = NewProject();
  ASSERT_FALSE(project.empty());
  const std::string scoped = "/api/v1/projects/" + project + "/agent/runtime-config";
  auto [project_status, in_project] = Raw(scoped);
  ASSERT_EQ(project_status, 200) << in_project;
  EXPECT_EQ(ListingCount(), 2) << "a project's agent lists in its own directory";
  EXPECT_EQ(Raw(scoped).second, in_project);
  EXPECT_EQ(ListingCount(), 2);

  // A connection with its key, saved as the settings page saves it.
  ConnectModel(model);
  auto [connected_status, connected] = Raw(global);
  ASSERT_EQ(connected_status, 200) << connected;
  const json body = json::parse(connected);
  ASSERT_TRUE(body["data"].contains("model")) << connected;
  std::vector<std::string> offered;
  for (const json& option : body["data"]["model"]["options"]) {
    offered.push_back(option.value("value", ""));
  }
  EXPECT_EQ(offered, std::vector<std::string>{kModel}) << connected;
  const int after_connecting = ListingCount();
  EXPECT_GT(after_connecting, 2);
  EXPECT_EQ(Raw(global).second, connected);
  EXPECT_EQ(ListingCount(), after_connecting) << "the new list is kept too";

  // A new key is another input: listed again, and the same models.
  auto [keyed, key_body] = Call("PUT", "/api/v1/settings/model-connections/profiles/loop/api-key",
                                {{"apiKey", "sk-rotated"}});
  ASSERT_EQ(keyed, 200) << key_body.dump();
  auto [rekeyed_status, rekeyed] = Raw(global);
  ASSERT_EQ(rekeyed_status, 200);
  EXPECT_EQ(rekeyed, connected);
  EXPECT_EQ(ListingCount(), after_connecting + 1);
  EXPECT_EQ(model.Requests().size(), 0u) << "listing asks no model";
}

}  // namespace
}  // namespace pluvo::cmd::runtime_config
