// Availability over real files: settings.json rules, the migrated policy, product policies,
// an unreadable configuration and the isolated runtime home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/server/internal/service/agentskill/internal.h"
#include "services/server/internal/service/agentskill/scan_test_support.h"

namespace pluvo::service::agentskill {
namespace {

class SkillAvailabilityTest : public testing::SkillHomeTest {
 protected:
  // Joins state and reason as "disabled/disabled_by_config" so one comparison covers both. A skill
  // absent from the list yields "missing" instead of a null dereference.
  std::string StateOf(const ListResponse& list, const std::string& name, bool quorvel = false) {
    const SkillSummary* s = Named(list, name);
    if (s == nullptr) return "missing";
    const SurfaceDiagnostic& d = quorvel ? s->quorvel : s->app_cli;
    return d.state + "/" + d.reason_code;
  }
};

TEST_F(SkillAvailabilityTest, AppliesSettingsRulesAfterThePolicy) {
  // The skill's real directory is ~/x and the shared directory holds only a link to it, so the
  // "~/x" rules can match only through the resolved path.
  Skill(Home() + "/x", "home-x");
  Link(Home() + "/x", Shared() + "/x");
  Skill(PiHome() + "/skills/rel", "rel");
  Skill(PiHome() + "/skills/named", "named");
  Skill(PiHome() + "/skills/kept", "kept");
  // Covers the rule order and the skipped forms. "~/x" is enabled here but disabled later by
  // settings.json, the second "named" rule overrides the first, and both "kept" rules have no
  // effect: one has a name and a path, the other lacks enabled.
  Write(PiHome() + "/skills/imported-legacy/.migration-policy.json",
        R"([{"path":"~/x","enabled":true},{"name":"named","enabled":false},)"
        R"({"name":"named","enabled":true},{"name":"kept","path":"x","enabled":false},)"
        R"({"name":"kept"}])");
  // "-skills/rel" is relative to the pi home, and "+y" must not create a rule.
  Write(PiHome() + "/settings.json", R"({"theme":"dark","skills":["-~/x","-skills/rel","+y"]})");
  ListResponse list = MustList(Make());
  EXPECT_EQ(StateOf(list, "home-x"), "disabled/disabled_by_config");
  EXPECT_EQ(StateOf(list, "home-x", true), "disabled/disabled_by_config");
  EXPECT_EQ(StateOf(list, "rel"), "disabled/disabled_by_config");
  EXPECT_EQ(StateOf(list, "named"), "available/pi_home");
  EXPECT_EQ(StateOf(list, "kept"), "available/pi_home");
  EXPECT_FALSE(list.issues.has_value());
  EXPECT_EQ(list.summary.total, 4);
  EXPECT_EQ(list.summary.needs_attention, 2);

  ServiceOptions options = Options();
  // With an isolated runtime the configuration rule still disables home-x for the command line,
  // while the runtime verdict follows its shared origin.
  options.runtime_home = [](const Context&) -> Result<RuntimeHomeDescriptor> {
    return RuntimeHomeDescriptor{.pi_home = "runtime/pi", .isolated = true};
  };
  list = MustList(NewServiceWithOptions(dir_.path(), options));
  EXPECT_EQ(StateOf(list, "home-x"), "disabled/disabled_by_config");
  EXPECT_EQ(StateOf(list, "home-x", true), "available/user_shared");
}

// Each broken settings.json must turn a valid skill "unknown" on both surfaces. "bad" and "atlas"
// keep their own verdicts, since metadata and product policy are judged before the configuration.
TEST_F(SkillAvailabilityTest, TreatsABadConfigurationAsUnknown) {
  Skill(Shared() + "/ok", "ok");
  Skill(Shared() + "/bad", "bad", "");
  Skill(Shared() + "/atlas", "atlas");
  Write(Shared() + "/atlas/agents/openai.yaml", "policy:\n  products: [atlas]\n");
  struct Case {
    std::string settings;
    bool unreadable;
    std::string issue;
  } cases[] = {
      {"{not json", false,
       "config_invalid 本机 Pi settings.json 不是有效的 JSON。 pi_home ~/.pi/agent/settings.json"},
      {R"({"skills":"-x"})", false,
       "config_invalid 本机 Pi settings.json 不是有效的 JSON。 pi_home ~/.pi/agent/settings.json"},
      {"{}", true,
       "config_unreadable 无法读取本机 Pi settings.json。 pi_home ~/.pi/agent/settings.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Clears what the previous case left, because a directory cannot be created over an existing
    // file.
    std::filesystem::remove_all(PiHome() + "/settings.json");
    if (c.unreadable) {
      // A directory in place of the file makes the read fail with something other than "not
      // found", which leads to config_unreadable; a missing file would be accepted silently.
      std::filesystem::create_directories(PiHome() + "/settings.json");
    } else {
      Write(PiHome() + "/settings.json", c.settings);
    }
    ListResponse list = MustList(Make());
    // The expected text begins with the issue code, so cutting at the first space gives the
    // reason, such as "config_invalid".
    const std::string reason = c.issue.substr(0, c.issue.find(' '));
    EXPECT_EQ(StateOf(list, "ok"), "unknown/" + reason);
    EXPECT_EQ(StateOf(list, "ok", true), "unknown/" + reason);
    EXPECT_EQ(StateOf(list, "bad"), "invalid/invalid_skill");
    EXPECT_EQ(StateOf(list, "atlas", true), "unknown/product_restricted");
    EXPECT_EQ(IssueTexts(list), (std::vector<std::string>{c.issue}));
  }
}

}  // namespace
}  // namespace pluvo::service::agentskill
