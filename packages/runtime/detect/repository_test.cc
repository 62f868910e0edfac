/*
 * Checks detection with tables of small source trees, each written to its own temporary directory.
 * The first test compares the complete result, so an extra tool or command fails as surely as a
 * missing one. The second compares the exact error messages.
 */
#include "packages/runtime/detect/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::detect {
namespace {

namespace fs = std::filesystem;
using Tools = std::map<std::string, std::string>;
using Commands = std::vector<std::string>;

// A name ending in "/" is made a directory, every other one a file with that content.
void MakeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  // Only names ending in "/" create directories, so a file has to sit at the top level or in a
  // directory that already exists. Names must not be empty, since the last character is read.
  for (const auto& [name, content] : files) {
    if (name.back() == '/') {
      fs::create_directories(root + "/" + name);
    } else {
      std::ofstream(root + "/" + name, std::ios::binary) << content;
    }
  }
}

// Joins the executable and its arguments with single spaces, so an expected command can be written
// as one string; an argument containing a space would look like two.
std::string Text(const runner::Command& cmd) {
  std::string out = cmd.executable;
  for (const std::string& arg : cmd.args) out += " " + arg;
  return out;
}

// The rows pin down precedence as well as defaults. In the nvmrc row ".node-version" holds only
// white space and is passed over, so " v20.11.1\n" from ".nvmrc" becomes 20.11.1, and the absence
// of a lock file selects "npm install". In the row of literal names, "nodejs" does not count as
// "node", so both end up in the map.
TEST(DetectRepository, EcosystemsToolsAndInstallCommands) {
  const std::string uv = "uv pip install --system -r requirements.txt";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    Tools overrides;
    std::string kind;
    Tools tools;
    Commands commands;
  } cases[] = {
      {"node and python",
       {{"package.json", "{}"}, {"package-lock.json", "{}"}, {"requirements.txt", "x\n"}},
       {},
       "node+python",
       {{"node", "22"}, {"python", "3.12"}, {"uv", "0.12.3"}},
       {"npm ci", uv}},
      {"nvmrc with v beside an empty node-version",
       {{"package.json", "{}"}, {".node-version", " \n"}, {".nvmrc", " v20.11.1\n"}},
       {},
       "node",
       {{"node", "20.11.1"}},
       {"npm install"}},
      {"declared python wins, uv still added",
       {{".tool-versions", "python 3.11.4\n"}, {"requirements.txt", ""}},
       {},
       "python",
       {{"python", "3.11.4"}, {"uv", "0.12.3"}},
       {uv}},
      {"tool names are literal",
       {{".tool-versions", "nodejs 20\n"}, {"package.json", "{}"}, {"npm-shrinkwrap.json", "{}"}},
       {},
       "node",
       {{"node", "22"}, {"nodejs", "20"}},
       {"npm ci"}},
      {"overrides are stored as given",
       {{".tool-versions", "python 3.11.4\n"}, {"pyproject.toml", ""}},
       {{"python", " v3.13 "}},
       "python",
       {{"python", " v3.13 "}, {"uv", "0.12.3"}},
       {}},
      {"only declared tools",
       {{".tool-versions", "# pinned\n\n  golang 1.22 extra  \r\njava v21\ngolang 1.23\n"}},
       {},
       "mise-tools",
       {{"golang", "1.23"}, {"java", "21"}},
       {}},
      {"only overrides", {}, {{"deno", "2"}}, "mise-tools", {{"deno", "2"}}, {}},
      {"go directive",
       {{"go.mod", "module x\n\ngo 1.22\n"}},
       {},
       "go",
       {{"go", "1.22"}},
       {"go mod download"}},
      {"go directive of three numbers",
       {{"go.mod", "module x\ngo 1.21.5  \n"}},
       {},
       "go",
       {{"go", "1.21.5"}},
       {"go mod download"}},
      {"go pre-release directive",
       {{"go.mod", "module x\ngo 1.22rc1\n"}},
       {},
       "go",
       {{"go", "1.23"}},
       {"go mod download"}},
      {"go single number", {{"go.mod", "go 1\n"}}, {}, "go", {{"go", "1.23"}}, {"go mod download"}},
      {"maven wins over gradle",
       {{"pom.xml", ""}, {"build.gradle", ""}, {".java-version", "17\n"}},
       {},
       "java",
       {{"java", "17"}, {"maven", "3"}},
       {"mvn -B -DskipTests package"}},
      {"gradle kotlin script",
       {{"build.gradle.kts", ""}},
       {},
       "java",
       {{"java", "21"}, {"gradle", "8"}},
       {"gradle build -x test"}},
      {"all four in order",
       {{"build.gradle", ""}, {"go.mod", "go 1.22\n"}, {"Pipfile", ""}, {"package.json", "{}"}},
       {},
       "node+python+go+java",
       {{"go", "1.22"},
        {"gradle", "8"},
        {"java", "21"},
        {"node", "22"},
        {"python", "3.12"},
        {"uv", "0.12.3"}},
       {"npm install", "go mod download", "gradle build -x test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case starts from an empty tree; a marker left by an
    // earlier case would change the kind.
    testsupport::TempDir dir;
    MakeTree(dir.path(), c.files);
    Result<Detection> found = Repository(dir.path(), c.overrides);
    // A failure here ends the whole test, not just this case, because the loop runs in the test
    // body; the trace above names the case.
    PLUVO_ASSERT_OK(found);
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->tools, c.tools);
    Commands commands;
    for (const runner::Command& cmd : found->install_commands) {
      commands.push_back(Text(cmd));
      EXPECT_EQ(cmd.timeout, std::chrono::minutes(30));
      // Detection leaves the working directory and environment unset, so whoever runs the commands
      // has to supply the directory.
      EXPECT_TRUE(cmd.cwd.empty() && cmd.env.empty());
    }
    EXPECT_EQ(commands, c.commands);
  }
}

// The one-field row also has a package.json and a valid first line, yet it is refused:
// ".tool-versions" is parsed before the markers are looked at, and one bad line rejects the file.
// The long row is 5 + 70000 = 70005 bytes, above the limit of 65536.
TEST(DetectRepository, Refusals) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {"a directory is no marker",
       {{"package.json/", ""}},
       "no supported project marker or .tool-versions file found"},
      {"empty tree", {}, "no supported project marker or .tool-versions file found"},
      {"line of one field",
       {{".tool-versions", "node 22\n  python  \n"}, {"package.json", ""}},
       "invalid .tool-versions line \"python\""},
      {"line above 64 KiB",
       {{".tool-versions", "node " + std::string(70000, '1') + "\n"}},
       ".tool-versions: line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    MakeTree(dir.path(), c.files);
    Result<Detection> found = Repository(dir.path(), {});
    // Has to stop the test on success, because the next line reads the error.
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace pluvo::runtime::detect
