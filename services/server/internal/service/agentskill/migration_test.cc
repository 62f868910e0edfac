// The legacy skill migration over real trees: the one-time copy, its rules and report, its
// failures that leave nothing behind, and what the listing shows afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/agentskill/internal.h"
#include "services/server/internal/service/agentskill/scan_test_support.h"

namespace pluvo::service::agentskill {
namespace {

// Runs MigrateLegacySkills over real directory trees and checks the copied files, the policy and
// report written beside them, and the listing a Service builds afterwards. The fixture points HOME
// at the test's own home, so a "~/" path in the legacy config.toml resolves inside it, and puts
// the old value back at the end. Each test lays out a legacy tree, migrates it into the pi home
// and then looks for the target directory and for temporary copies left behind.
class SkillMigrationTest : public testing::SkillHomeTest {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", Home().c_str(), 1);
    std::filesystem::create_directories(Home());
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  std::string Legacy() const { return Home() + "/.codex"; }
  std::string Target() const { return PiHome() + "/skills/imported-legacy"; }
  // A file that cannot be opened reads as empty text, so a comparison with literal text also
  // proves that the file is there.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Needs the pi home to exist, because this form of directory_iterator throws on a missing
  // directory.
  std::vector<std::string> LeftOvers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(PiHome())) {
      std::string name = e.path().filename().string();
      // The literal has to match kMigrationTempPrefix; with any other prefix the emptiness checks
      // would pass whatever was left.
      if (name.rfind(".skills-migration-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::string old_home_;
};

TEST_F(SkillMigrationTest, CopiesOnceWithRulesAndReport) {
  Skill(Legacy() + "/skills/foo", "foo");
  Skill(Legacy() + "/skills/.system/builtin", "builtin");
  // The target comes first and the link second: "broken" points at "gone", which does not exist.
  Link(Legacy() + "/skills/gone", Legacy() + "/skills/broken");
  Skill(Home() + "/bar", "bar");
  // Two links lead to one directory outside the legacy tree. Both must be copied, so meeting a
  // directory twice is not by itself a cycle.
  Link(Home() + "/bar", Legacy() + "/skills/also");
  Link(Home() + "/bar", Legacy() + "/skills/again");
  Write(Legacy() + "/config.toml",
        "model = \"x\"\n[[skills.config]]\npath = \"~/.codex/skills/foo\"\nenabled = false\n"
        "[[skills.config]]\nname = \"other\"\nenabled = true\n[skills.bundled]\nenabled = false\n");
  PLUVO_ASSERT_OK(MigrateLegacySkills(ctx_, Legacy(), PiHome()));
  EXPECT_EQ(Slurp(Target() + "/foo/SKILL.md"), "---\nname: foo\ndescription: d\n---\nbody\n");
  EXPECT_EQ(Slurp(Target() + "/also/SKILL.md"), Slurp(Home() + "/bar/SKILL.md"));
  EXPECT_EQ(Slurp(Target() + "/again/SKILL.md"), Slurp(Home() + "/bar/SKILL.md"));
  EXPECT_FALSE(std::filesystem::is_symlink(Target() + "/also"));
  struct stat st {};
  ASSERT_EQ(::stat((Target() + "/.migration-policy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  nlohmann::json policy = nlohmann::json::parse(Slurp(Target() + "/.migration-policy.json"));
  // Three config entries become four rules. The path rule for foo is written for the legacy path
  // and again for the copy, the name rule is carried over as it is, and the disabled bundled
  // section becomes a path rule for the copied .system skill. Arrays compare in order, so the
  // sequence is checked too.
  nlohmann::json want = nlohmann::json::array({
      {{"path", Legacy() + "/skills/foo"}, {"enabled", false}},
      {{"path", Target() + "/foo"}, {"enabled", false}},
      {{"name", "other"}, {"enabled", true}},
      {{"path", Target() + "/.system/builtin"}, {"enabled", false}},
  });
  EXPECT_EQ(policy, want);
  // Compared as raw text, so the key order and the compact form are part of the check.
  EXPECT_EQ(
      Slurp(Target() + "/.migration-report.json"),
      R"([{"code":"broken_symlink","message":"旧技能链接目标已不存在，原链接保留，其他有效技能已迁移。",)"
      R"("source":"pi_home","displayPath":"$LEGACY_SKILLS/broken"}])");
  EXPECT_TRUE(LeftOvers().empty());

  // The report's warning heads every listing; the migrated foo is disabled by its rule.
  ListResponse list = MustList(Make());
  ASSERT_TRUE(list.issues.has_value());
  EXPECT_EQ((*list.issues)[0].display_path, "$LEGACY_SKILLS/broken");
  bool saw_foo = false;
  for (const SkillSummary& s : list.skills) {
    if (s.display_path == "~/.pi/agent/skills/imported-legacy/foo/SKILL.md") {
      saw_foo = true;
      EXPECT_EQ(s.app_cli.state, "disabled");
    }
  }
  EXPECT_TRUE(saw_foo);

  // A second start changes nothing, even when the legacy tree changed.
  Skill(Legacy() + "/skills/later", "later");
  const std::string before = Slurp(Target() + "/.migration-policy.json");
  PLUVO_ASSERT_OK(MigrateLegacySkills(ctx_, Legacy(), PiHome()));
  EXPECT_FALSE(std::filesystem::exists(Target() + "/later"));
  EXPECT_EQ(Slurp(Target() + "/.migration-policy.json"), before);
}

TEST_F(SkillMigrationTest, FailsWithoutLeavingATarget) {
  struct Case {
    std::string name;
    std::function<void()> layout;
    std::string error;
  } cases[] = {
      {"cycle",
       [&] {
         Skill(Legacy() + "/skills/a", "a");
         // The link a/up points back to skills, so following it runs skills, a, up, skills without
         // end.
         Link(Legacy() + "/skills", Legacy() + "/skills/a/up");
       },
       "legacy skills contain a directory cycle"},
      {"toml",
       [&] {
         Skill(Legacy() + "/skills/a", "a");
         Write(Legacy() + "/config.toml", "[[skills.config]\n");
       },
       "legacy skill configuration is invalid: "},
      {"fifo",
       [&] {
         Skill(Legacy() + "/skills/a", "a");
         // Opening a fifo for reading normally blocks until a writer appears, so a copy that tried
         // it would hang instead of failing.
         ASSERT_EQ(::mkfifo((Legacy() + "/skills/a/pipe").c_str(), 0600), 0);
       },
       "legacy skill contains a non-regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty home; otherwise the cycle of the first case would still be
    // there for the later ones.
    std::filesystem::remove_all(Home());
    std::filesystem::create_directories(Home());
    c.layout();
    Error err = MigrateLegacySkills(ctx_, Legacy(), PiHome());
    // Only the start is compared, since the toml message goes on with details after the colon.
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
    EXPECT_FALSE(std::filesystem::exists(Target()));
    EXPECT_TRUE(LeftOvers().empty());
    EXPECT_TRUE(std::filesystem::exists(Legacy() + "/skills/a/SKILL.md"));
  }

  // The listing shows the notice and holds every valid skill's local availability unknown.
  Skill(Shared() + "/ok", "ok");
  Service service = Make();
  // The home still holds the fifo of the last case, so this migration fails again and its error
  // reaches the service.
  service.SetMigrationError(MigrateLegacySkills(ctx_, Legacy(), PiHome()));
  ListResponse list = MustList(service);
  ASSERT_TRUE(list.issues.has_value());
  EXPECT_EQ(list.issues->back().message,
            "旧技能迁移未完成，原始数据已保留。迁移未完成，请检查旧技能结构、大小限制或 "
            "config.toml 格式。 修复前暂停技能加载。");
  ASSERT_NE(Named(list, "ok"), nullptr);
  EXPECT_EQ(Named(list, "ok")->app_cli.state, "unknown");
  EXPECT_EQ(Named(list, "ok")->app_cli.reason_code, "config_unreadable");
}

// A missing legacy directory and an empty legacy path both count as success, and neither creates
// the pi home.
TEST_F(SkillMigrationTest, DoesNothingWithoutALegacyTree) {
  PLUVO_ASSERT_OK(MigrateLegacySkills(ctx_, Legacy(), PiHome()));
  PLUVO_ASSERT_OK(MigrateLegacySkills(ctx_, "", PiHome()));
  EXPECT_FALSE(std::filesystem::exists(PiHome()));
}

}  // namespace
}  // namespace pluvo::service::agentskill
