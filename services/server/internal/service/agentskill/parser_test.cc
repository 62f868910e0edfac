// One skill directory on disk: SKILL.md limits and front matter rules, the repair of unquoted
// colons, and agents/openai.yaml.
#include <gtest/gtest.h>

#include "services/server/internal/service/agentskill/internal.h"
#include "services/server/internal/service/agentskill/scan_test_support.h"

namespace pluvo::service::agentskill {
namespace {

// Writes a skill directory to disk, runs ParseSkillDirectory on it and compares the summary, the
// preview and the issues. Parse rewrites SKILL.md in the same directory "s" on each call, so an
// agents/openai.yaml written earlier in a test stays in effect until it is overwritten. Codes
// joins each issue's code and message, so one comparison checks the texts, their number and their
// order.
class SkillParserTest : public testing::SkillHomeTest {
 protected:
  ParsedSkill Parse(const std::string& skill_md) {
    Write(dir_.Join("s/SKILL.md"), skill_md);
    return ParseSkillDirectory("user_shared", dir_.Join("s"), "~/s");
  }
  static std::vector<std::string> Codes(const ParsedSkill& skill) {
    std::vector<std::string> out;
    for (const Issue& i : skill.issues) out.push_back(i.code + " " + i.message);
    return out;
  }
};

TEST_F(SkillParserTest, ReadsTheFrontMatter) {
  // 64 characters of three bytes each, 192 bytes in all: this sits exactly on the name limit only
  // if characters are counted.
  std::string chinese64;
  for (int i = 0; i < 64; ++i) chinese64 += "技";
  // The unclosed "[not yaml" becomes valid because the repair quotes it, while the unclosed single
  // quote and the list item are left alone and stay invalid. In the row without a name, the
  // expected "s" is the name of the directory.
  struct Case {
    std::string text;
    std::string name;
    std::string description;
    bool valid;
    std::vector<std::string> issues;
  } cases[] = {
      {"\xEF\xBB\xBF---\r\nname:  a   b \r\ndescription: d\r\n---\r\n", "a b", "d", true, {}},
      {"---\nname: s\ndescription: Use: when needed # note\n---\n",
       "s",
       "Use: when needed",
       true,
       {}},
      {"---\nname: s\ndescription: [not yaml\n---\n", "s", "[not yaml", true, {}},
      {"---\nname: s\ndescription: a#b: c\n---\n", "s", "a#b: c", true, {}},
      {"---\nname: s\ndescription: 'x: y\n---\n",
       "",
       "",
       false,
       {"frontmatter_invalid SKILL.md frontmatter 不是有效的 YAML。"}},
      {"---\n- item: a: b\n---\n",
       "",
       "",
       false,
       {"frontmatter_invalid SKILL.md frontmatter 不是有效的 YAML。"}},
      {"---\ndescription: d\n---\n",
       "s",
       "d",
       true,
       {"name_required SKILL.md frontmatter 缺少 name，已使用目录名。"}},
      {"---\nname: " + std::string(65, 'n') + "\ndescription: d\n---\n",
       std::string(65, 'n'),
       "d",
       false,
       {"name_invalid Skill 名称超过 64 个字符。"}},
      {"---\nname: " + chinese64 + "\ndescription: d\n---\n", chinese64, "d", true, {}},
      {"---\nname: s\n---\n",
       "s",
       "",
       false,
       {"description_required SKILL.md frontmatter 缺少 description。"}},
      {"name: s\n",
       "",
       "",
       false,
       {"frontmatter_missing SKILL.md 缺少 YAML frontmatter 起止分隔符。"}},
      {"---\nname: s\n",
       "",
       "",
       false,
       {"frontmatter_missing SKILL.md 缺少 YAML frontmatter 结束分隔符。"}},
  };
  for (const Case& c : cases) {
    // Shortens the trace, as one row carries a very long name.
    SCOPED_TRACE(c.text.substr(0, 60));
    ParsedSkill skill = Parse(c.text);
    EXPECT_EQ(skill.summary.name, c.name);
    EXPECT_EQ(skill.summary.description, c.description);
    EXPECT_EQ(skill.summary.valid, c.valid);
    EXPECT_EQ(skill.summary.syntax_validity, c.valid ? "valid" : "invalid");
    EXPECT_EQ(Codes(skill), c.issues);
  }
}

TEST_F(SkillParserTest, RepairsOnlyUnquotedScalarsThatNeedIt) {
  // Only the first line changes: the second is already quoted, the third is a list item and the
  // fourth has no inner ": ". The comment stays outside the new quotes.
  EXPECT_EQ(RepairUnquotedColonScalars("a: b: c # tail\nb: \"q: r\"\n- x: y: z\nc: plain"),
            "a: \"b: c\" # tail\nb: \"q: r\"\n- x: y: z\nc: plain");
  // No colon in the value here; the reserved first character alone calls for the quotes.
  EXPECT_EQ(RepairUnquotedColonScalars("k: @x"), "k: \"@x\"");
  EXPECT_EQ(RepairUnquotedColonScalars("k: v\n"), "k: v\n");
}

TEST_F(SkillParserTest, BoundsThePreviewAndStillParses) {
  const std::string head = "---\nname: big\ndescription: d\n---\n";
  // Pads the file to exactly kSkillFileLimit bytes, the largest size that still gets a preview.
  std::string exact = head + std::string(kSkillFileLimit - head.size(), 'x');
  ParsedSkill whole = Parse(exact);
  EXPECT_TRUE(whole.preview);
  EXPECT_EQ(whole.raw.size(), kSkillFileLimit);
  EXPECT_TRUE(whole.issues.empty());

  // One byte more crosses the limit. The front matter lies at the start, within the part that was
  // read, so name and validity are unaffected.
  ParsedSkill cut = Parse(exact + "x");
  EXPECT_FALSE(cut.preview);
  EXPECT_TRUE(cut.raw.empty());
  EXPECT_TRUE(cut.summary.valid);
  EXPECT_EQ(cut.summary.name, "big");
  ASSERT_EQ(cut.issues.size(), 1u);
  EXPECT_EQ(cut.issues[0].code, "preview_unavailable");
  EXPECT_EQ(cut.issues[0].message, "SKILL.md 超过 256 KiB，未加载原始内容预览。");
  EXPECT_EQ(cut.issues[0].display_path, "~/s/SKILL.md");
}

TEST_F(SkillParserTest, ReadsAgentsMetadata) {
  // The row with lower-case "codex" expects no display name although it sets X, because one bad
  // product rejects the whole file. The last row is "# ", kMetadataFileLimit characters and a
  // newline, three bytes over the limit.
  struct Case {
    std::string yaml;
    std::vector<std::string> products;
    std::string display_name;
    std::vector<std::string> issues;
  } cases[] = {
      {"interface:\n  display_name: ' Nice '\npolicy:\n  products: [CODEX]\n", {"pi"}, "Nice", {}},
      {"policy:\n  products: [pi, chatgpt, ATLAS]\n", {"pi", "chatgpt", "atlas"}, "", {}},
      {"interface:\n  display_name: X\npolicy:\n  products: [codex]\n",
       {},
       "",
       {"metadata_invalid agents/openai.yaml 不是有效的 metadata。"}},
      {"policy:\n  products: [' pi']\n",
       {},
       "",
       {"metadata_invalid agents/openai.yaml 不是有效的 metadata。"}},
      {"# " + std::string(kMetadataFileLimit, 'x') + "\n",
       {},
       "",
       {"metadata_file_too_large agents/openai.yaml 超过 64 KiB 限制。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml.substr(0, 60));
    Write(dir_.Join("s/agents/openai.yaml"), c.yaml);
    ParsedSkill skill = Parse("---\nname: s\ndescription: d\n---\n");
    EXPECT_EQ(skill.summary.products, c.products);
    EXPECT_EQ(skill.summary.display_name, c.display_name);
    EXPECT_EQ(Codes(skill), c.issues);
    // Holds for the rows with metadata issues too: the optional file cannot make a skill invalid.
    EXPECT_TRUE(skill.summary.valid);
  }
  // Replaces the oversized file that the last row of the table left in place.
  Write(dir_.Join("s/agents/openai.yaml"),
        "policy:\n  allow_implicit_invocation: false\ndependencies:\n  tools:\n"
        "    - {type: ' mcp ', value: docs, url: 'http://x'}\n");
  ParsedSkill skill = Parse("---\nname: s\ndescription: d\n---\n");
  // The explicit optional matters: an unset value would mean the file did not state the setting.
  EXPECT_EQ(skill.summary.allow_implicit_invocation, std::optional<bool>(false));
  ASSERT_EQ(skill.dependencies.size(), 1u);
  // The file says ' mcp ' with blanks inside the quotes; the parser trims them.
  EXPECT_EQ(skill.dependencies[0].type, "mcp");
  EXPECT_EQ(skill.summary.dependency_count, 1);
}

// The link's target is a well-formed skill file, so the link alone must be the reason for the
// refusal.
TEST_F(SkillParserTest, TakesNoLinkedSkillFile) {
  Write(dir_.Join("real.md"), "---\nname: s\ndescription: d\n---\n");
  Link(dir_.Join("real.md"), dir_.Join("s/SKILL.md"));
  // Calls the parser directly, since Parse would first write to the SKILL.md path that is now a
  // link.
  ParsedSkill skill = ParseSkillDirectory("user_shared", dir_.Join("s"), "~/s");
  EXPECT_FALSE(skill.summary.valid);
  EXPECT_EQ(Codes(skill), (std::vector<std::string>{"skill_file_unreadable 无法读取 SKILL.md。"}));
}

}  // namespace
}  // namespace pluvo::service::agentskill
