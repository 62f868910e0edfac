// The scan of the skill roots over real directories and links: ids, roots, merging of copies,
// link rules, limits, issues and the order of the listing.
#include "services/server/internal/service/agentskill/service.h"

#include <gtest/gtest.h>

#include <regex>

#include "packages/base/json.h"
#include "services/server/internal/service/agentskill/scan_test_support.h"

namespace pluvo::service::agentskill {
namespace {

class SkillScanTest : public testing::SkillHomeTest {};

TEST_F(SkillScanTest, ListsASharedSkillWithAStableID) {
  Skill(Shared() + "/demo", "demo");
  Service service = Make();
  ListResponse list = MustList(service);
  ASSERT_EQ(list.skills.size(), 1u);
  const SkillSummary& demo = list.skills[0];
  // The pattern demands the prefix and then 32 lowercase hex digits, which the lookups further
  // down rely on when they build ids that must not match.
  EXPECT_TRUE(std::regex_match(demo.id, std::regex("^csk_[0-9a-f]{32}$"))) << demo.id;
  EXPECT_EQ(demo.source, "user_shared");
  EXPECT_EQ(demo.display_path, "~/.agents/skills/demo/SKILL.md");
  EXPECT_EQ(demo.app_cli.state, "available");
  EXPECT_EQ(demo.quorvel.reason_code, "user_shared");
  // An exact time is expected, so the scan has to take its time from the options the fixture
  // supplies and not from the wall clock.
  EXPECT_EQ(list.generated_at, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(list.issues.has_value());
  const std::string encoded = json::Marshal(list);
  // Having no issues must show up as an explicit null on the wire, not as an empty array or a
  // left-out member.
  EXPECT_NE(encoded.find(R"("issues":null)"), std::string::npos) << encoded;
  // Roots are listed whether or not they are on disk: the third one below does not exist and still
  // has its entry with a display path.
  EXPECT_EQ(list.roots.size(), 4u);
  EXPECT_EQ(list.roots[1].display_path, "~/.agents/skills");
  EXPECT_TRUE(list.roots[1].readable);
  EXPECT_EQ(list.roots[2].display_path, "~/.pi/agent/skills");
  EXPECT_FALSE(list.roots[2].exists);

  Result<Detail> detail = service.Get(ctx_, demo.id);
  ASSERT_TRUE(detail.ok()) << detail.error().Message();
  EXPECT_EQ(detail->raw_content, "---\nname: demo\ndescription: d\n---\nbody\n");
  EXPECT_TRUE(detail->preview_available);

  // Starts at index 4 to leave the "csk_" prefix alone, so only the digits change case.
  std::string upper = demo.id;
  for (size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // One id without the prefix, one real id in the wrong case, and one of the right length with a
  // letter outside hex. They all get the same not-found error, so a caller needs no separate
  // handling for malformed ids.
  for (const std::string& id : {std::string("nope"), upper, "csk_" + std::string(32, 'g')}) {
    Result<Detail> missing = service.Get(ctx_, id);
    ASSERT_FALSE(missing.ok()) << id;
    EXPECT_TRUE(Is(missing.error(), ErrPiSkillNotFound())) << id;
  }
}

TEST_F(SkillScanTest, MergesCopiesReachedThroughLinks) {
  Skill(Shared() + "/x", "x");
  // Both links lead to the one directory under the shared root, so the walk of the second root
  // reaches the same skill twice more.
  Link(Shared() + "/x", PiHome() + "/skills/x");
  Link(Shared() + "/x", PiHome() + "/skills/again");
  ListResponse list = MustList(Make());
  ASSERT_EQ(list.skills.size(), 1u);
  const SkillSummary& x = list.skills[0];
  // The entry takes its source from the shared root, although two of the three ways to reach it
  // lie in the other root.
  EXPECT_EQ(x.source, "user_shared");
  // The directory itself plus the two links makes 3.
  EXPECT_EQ(x.alias_count, 3);
  EXPECT_EQ(x.same_physical_count, 3);
  EXPECT_TRUE(x.linked);
  ASSERT_EQ(x.origins.size(), 3u);
  EXPECT_EQ(x.origins[0].display_path, "~/.agents/skills/x/SKILL.md");
  // "again" was linked after "x" but comes before it, so origins do not follow creation order: the
  // shared root comes first, then the paths within the next root are sorted.
  EXPECT_EQ(x.origins[1].display_path, "~/.pi/agent/skills/again/SKILL.md");
  EXPECT_EQ(x.origins[2].display_path, "~/.pi/agent/skills/x/SKILL.md");
}

TEST_F(SkillScanTest, ReportsLinkFaultsAndKeepsWalking) {
  Skill(Shared() + "/a/deep", "deep");
  Link(Shared() + "/missing-target", Shared() + "/dangling");
  // The link points back at its own parent directory, and a walk that followed it would go round
  // without end.
  Link(Shared() + "/a", Shared() + "/a/loop");
  // This link is as broken as "dangling" but lies below .system, and the expected issues hold no
  // entry for it.
  Link(PiHome() + "/nowhere", PiHome() + "/skills/.system/gone");
  Skill(PiHome() + "/skills/.system/builtin", "builtin");
  ListResponse list = MustList(Make());
  std::vector<std::string> issues = IssueTexts(list);
  // Sorting makes the comparison independent of the order in which the walk reports faults.
  std::sort(issues.begin(), issues.end());
  EXPECT_EQ(issues, (std::vector<std::string>{
                        "broken_symlink Skill 来源包含循环符号链接，已跳过。 user_shared "
                        "~/.agents/skills/a/loop",
                        "broken_symlink Skill 来源包含无法解析的符号链接。 user_shared "
                        "~/.agents/skills/dangling",
                    }));
  // The skill sits beside the looping link, which shows that a bad link costs only itself and not
  // the rest of its directory.
  ASSERT_NE(Named(list, "deep"), nullptr);
  const SkillSummary* builtin = Named(list, "builtin");
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->source, "system");
  // The .system directory lies inside the other Pi root, so a count of 1 shows that the walk of
  // that outer root does not pick the skill up a second time.
  EXPECT_EQ(builtin->alias_count, 1);
}

TEST_F(SkillScanTest, FindsSkillsSixLevelsDownAndNoDeeper) {
  // Counting from the root, "six" is the sixth directory and "seven" the seventh, so the two sit
  // on either side of the limit.
  Skill(Shared() + "/1/2/3/4/5/six", "six");
  Skill(Shared() + "/1/2/3/4/5/6/seven", "seven");
  ListResponse list = MustList(Make());
  EXPECT_NE(Named(list, "six"), nullptr);
  EXPECT_EQ(Named(list, "seven"), nullptr);
  // Reaching the depth limit is silent, unlike the directory limit in the next test, which leaves
  // an issue.
  EXPECT_FALSE(list.issues.has_value());
}

TEST_F(SkillScanTest, StopsARootAtTheDirectoryLimitWithOneIssue) {
  for (int i = 0; i < 5; ++i) Skill(Shared() + "/s" + std::to_string(i), "s" + std::to_string(i));
  ServiceOptions options = Options();
  options.max_discovery_dirs = 3;
  ListResponse list = MustList(NewServiceWithOptions(dir_.path(), options));
  // With a limit of 3 only two of the five skills appear, which fits the root itself using up one
  // of the three directories.
  EXPECT_EQ(list.skills.size(), 2u);
  // Hitting the limit does not fail the listing: what was found is kept, and the root gets one
  // issue however many directories were left out.
  EXPECT_EQ(IssueTexts(list), (std::vector<std::string>{
                                  "root_scan_limit Skill 来源达到扫描目录上限，结果可能不完整。 "
                                  "user_shared ~/.agents/skills"}));
}

TEST_F(SkillScanTest, NamesRootsThatCannotBeRead) {
  // A regular file in place of the root directory gives the mixed state checked below: it exists
  // but is not readable.
  Write(Shared(), "a file");
  // A value of blanks counts as unset, so the default Pi directory is used.
  pi_env_ = "  ";
  ListResponse list = MustList(Make());
  EXPECT_TRUE(list.roots[1].exists);
  EXPECT_FALSE(list.roots[1].readable);
  EXPECT_EQ(list.roots[1].error, "Skill 来源不是可读取目录。");
  EXPECT_EQ(list.roots[2].display_path, "~/.pi/agent/skills");

  // A relative value is resolved against the home directory, which is why the skill is written
  // below Home(). Display paths then show the variable's name in place of the resolved directory.
  pi_env_ = "custom";
  Skill(Home() + "/custom/skills/mine", "mine");
  // The target is not created here, yet the expected error is about the root being a link, so the
  // link rule decides before the state of the target matters.
  Link(Home() + "/elsewhere", Home() + "/custom/skills/.system");
  list = MustList(Make());
  EXPECT_EQ(list.roots[2].display_path, "$PI_CODING_AGENT_DIR/skills");
  ASSERT_NE(Named(list, "mine"), nullptr);
  EXPECT_EQ(Named(list, "mine")->display_path, "$PI_CODING_AGENT_DIR/skills/mine/SKILL.md");
  EXPECT_EQ(list.roots[3].error, "系统 Skill 来源为符号链接，已按安全规则跳过。");
}

TEST_F(SkillScanTest, ChecksTheRuntimeHome) {
  Skill(Shared() + "/shared", "shared");
  Skill(PiHome() + "/skills/local", "local");
  struct Case {
    RuntimeHomeProvider provider;
    std::string shared_state, local_state, issue;
  } cases[] = {
      {nullptr, "available", "available", ""},
      {[](const Context&) -> Result<RuntimeHomeDescriptor> { return Error("down"); }, "unknown",
       "unknown", "runtime_home_unavailable 无法确认 Quorvel Pi 运行时目录。  "},
      {[](const Context&) -> Result<RuntimeHomeDescriptor> {
         // An isolated runtime home does not see skills from the user's own Pi directory, so
         // "local" becomes not_shared while the shared root stays available.
         return RuntimeHomeDescriptor{.pi_home = "runtime/pi", .isolated = true};
       },
       "available", "not_shared", ""},
      {[](const Context&) -> Result<RuntimeHomeDescriptor> {
         // With shared_skills set, the isolation no longer hides "local".
         return RuntimeHomeDescriptor{
             .pi_home = "runtime/pi", .isolated = true, .shared_skills = true};
       },
       "available", "available", ""},
  };
  for (const Case& c : cases) {
    ServiceOptions options = Options();
    options.runtime_home = c.provider;
    ListResponse list = MustList(NewServiceWithOptions(dir_.path(), options));
    ASSERT_NE(Named(list, "shared"), nullptr);
    ASSERT_NE(Named(list, "local"), nullptr);
    EXPECT_EQ(Named(list, "shared")->quorvel.state, c.shared_state) << c.issue;
    EXPECT_EQ(Named(list, "local")->quorvel.state, c.local_state) << c.issue;
    std::vector<std::string> issues = IssueTexts(list);
    // An empty string stands for a listing without issues. The expected text of the failing
    // provider ends in two blanks because that issue has neither a source nor a path.
    EXPECT_EQ(issues.empty() ? "" : issues[0], c.issue);
  }
  ServiceOptions options = Options();
  options.runtime_home = [](const Context&) -> Result<RuntimeHomeDescriptor> {
    return RuntimeHomeDescriptor{.pi_home = "runtime/pi", .isolated = true};
  };
  Result<std::vector<std::string>> paths =
      NewServiceWithOptions(dir_.path(), options).RuntimeSkillPaths(ctx_);
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  // The result names the skill's directory, not its SKILL.md, and leaves out "local", in line with
  // the not_shared state above.
  EXPECT_EQ(*paths, (std::vector<std::string>{Shared() + "/shared"}));
}

TEST_F(SkillScanTest, FailsOnlyWhenTheHomeCannotBeResolved) {
  ServiceOptions options = Options();
  // The lookup itself succeeds but returns only a blank, which must count as an empty path. Other
  // trouble in these tests is reported inside a successful listing, whereas without a home the
  // call has nothing to scan and fails.
  options.home_dir = []() -> Result<std::string> { return std::string(" "); };
  Result<ListResponse> list = NewServiceWithOptions(dir_.path(), options).List(ctx_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "resolving user home: empty path");
}

}  // namespace
}  // namespace pluvo::service::agentskill
