// The real pi reading the same fixture: the skills its command line loads from the shared
// directory and its home's skills, with a relative exclusion in settings.json, are the
// skills the inventory calls available to it; and with no skills of its own plus one skill
// argument each it loads exactly the directories it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/subprocess.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/agentskill/scan_test_support.h"

namespace pluvo::service::agentskill {
namespace {

class PiAgreementTest : public testing::SkillHomeTest {
 protected:
  // The names of the skill commands pi lists, started in a working directory of its own.
  std::set<std::string> PiSkills(const std::vector<std::string>& extra_args = {}) {
    std::filesystem::create_directories(dir_.Join("work"));
    std::vector<std::string> args = {"--mode", "rpc", "--no-session"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(15));
    Result<std::unique_ptr<Subprocess>> pi = Subprocess::Start(
        ctx, {.path = PLUVO_NPM_DIR "/node_modules/.bin/pi",
              .args = args,
              .dir = dir_.Join("work"),
              .env = {"PATH=/usr/bin:/bin", "HOME=" + Home(), "PI_CODING_AGENT_DIR=" + PiHome()}});
    EXPECT_TRUE(pi.ok()) << pi.error().Message();
    if (!pi.ok()) return {};
    PLUVO_EXPECT_OK((*pi)->WriteStdin(R"({"id":"1","type":"get_commands"})"
                                      "\n"));
    std::set<std::string> names;
    while (true) {
      Result<std::optional<std::string>> line = (*pi)->ReadLine(1 << 20);
      if (!line.ok() || !line->has_value()) {
        ADD_FAILURE() << "pi gave no answer to get_commands";
        break;
      }
      nlohmann::json reply = nlohmann::json::parse(**line, nullptr, false);
      if (!reply.is_object() || reply.value("id", "") != "1") continue;
      for (const nlohmann::json& command : reply["data"]["commands"]) {
        const std::string name = command.value("name", "");
        if (name.rfind("skill:", 0) == 0) names.insert(name.substr(6));
      }
      break;
    }
    (*pi)->Close();
    cancel();
    return names;
  }
};

TEST_F(PiAgreementTest, LoadsWhatTheInventoryCallsAvailable) {
  Skill(Shared() + "/demo", "demo");
  Skill(Shared() + "/nested/deeper", "deeper");
  Skill(PiHome() + "/skills/keep", "keep");
  Skill(PiHome() + "/skills/drop", "drop");
  Write(PiHome() + "/settings.json", R"({"skills":["-skills/drop"]})");
  pi_env_ = PiHome();

  ListResponse list = MustList(Make());
  std::set<std::string> available, listed;
  for (const SkillSummary& s : list.skills) {
    listed.insert(s.name);
    if (s.app_cli.state == "available") available.insert(s.name);
  }
  EXPECT_EQ(listed, (std::set<std::string>{"deeper", "demo", "drop", "keep"}));
  EXPECT_EQ(PiSkills(), available);

  std::vector<std::string> args = {"--no-skills"};
  for (const std::string& dir : {Shared() + "/demo", PiHome() + "/skills/drop"}) {
    args.push_back("--skill");
    args.push_back(dir);
  }
  EXPECT_EQ(PiSkills(args), (std::set<std::string>{"demo", "drop"}));
}

}  // namespace
}  // namespace pluvo::service::agentskill
