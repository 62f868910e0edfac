// The coding agent's legacy home taken over by the real executable: serve started with
// CODEX_HOME naming a legacy home (a config.toml with MCP servers and skill rules, and a
// skills tree), read back through the MCP settings listing and the skill listing a client
// sees. The take-over happens once, a blank CODEX_HOME falls back to ~/.codex, a refused
// configuration changes nothing and is tried again at the next start, and the web target
// takes nothing over.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace pluvo::cmd::legacy_migration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::ExitCodeAfterSignal;
using namespace std::chrono_literals;

constexpr char kLegacyConfig[] = R"([mcp_servers.docs]
command = "docs-server"
args = ["--stdio"]
env = { DOCS_MODE = "fast" }

[mcp_servers.remote]
url = "https://mcp.example/remote"
bearer_token_env_var = "REMOTE_TOKEN"

[mcp_servers.paused]
command = "paused-server"
enabled = false

[[skills.config]]
name = "quiet"
enabled = false
)";

void WriteLegacyFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

void WriteLegacySkill(const std::string& home, const std::string& name) {
  WriteLegacyFile(home + "/skills/" + name + "/SKILL.md",
                  "---\nname: " + name + "\ndescription: legacy " + name + "\n---\nbody\n");
}

// What the settings page and the skill page show after a start.
struct AgentView {
  json mcp;     // data of GET /settings/pi-mcp
  json skills;  // data of GET /pi-skills
};

class LegacyMigrationServeTest : public testing::ServeTest {
 protected:
  std::string LegacyHome() const { return dir_ + "/codex"; }

  // Starts serve with the extra environment, reads both listings and stops it again.
  std::optional<AgentView> ServeAndRead(const std::vector<std::string>& extra) {
    Child child({"--workspace", Workspace()}, Env(extra));
    const int port = BannerPort(child);
    if (port == 0) return std::nullopt;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    AgentView view;
    httplib::Result mcp = client.Get("/api/v1/settings/pi-mcp");
    httplib::Result skills = client.Get("/api/v1/pi-skills");
    if (mcp && mcp->status == 200) view.mcp = json::parse(mcp->body)["data"];
    if (skills && skills->status == 200) view.skills = json::parse(skills->body)["data"];
    EXPECT_TRUE(mcp && mcp->status == 200) << (mcp ? mcp->body : "no answer");
    EXPECT_TRUE(skills && skills->status == 200) << (skills ? skills->body : "no answer");
    EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
    last_stderr_ = child.Stderr();
    return view;
  }

  // "name transport status" of each external server, in listing order.
  static std::vector<std::string> ExternalServers(const AgentView& view) {
    std::vector<std::string> lines;
    for (const json& s : view.mcp.value("externalServers", json::array())) {
      lines.push_back(s["name"].get<std::string>() + " " + s["transport"].get<std::string>() + " " +
                      s["status"].get<std::string>());
    }
    return lines;
  }
  static const json* Skill(const AgentView& view, const std::string& name) {
    if (!view.skills.is_object() || !view.skills.contains("skills")) return nullptr;
    for (const json& s : view.skills["skills"]) {
      if (s["name"] == name) return &s;
    }
    return nullptr;
  }

  std::string last_stderr_;
};

TEST_F(LegacyMigrationServeTest, TheLegacyHomeIsTakenOverOnceAtTheFirstDesktopStart) {
  WriteLegacyFile(LegacyHome() + "/config.toml", kLegacyConfig);
  WriteLegacySkill(LegacyHome(), "storyboard-helper");
  WriteLegacySkill(LegacyHome(), "quiet");

  std::optional<AgentView> first = ServeAndRead({"CODEX_HOME=" + LegacyHome()});
  ASSERT_TRUE(first);
  EXPECT_EQ(ExternalServers(*first),
            (std::vector<std::string>{"docs stdio configured", "paused stdio disabled",
                                      "remote http configured"}))
      << first->mcp.dump();
  EXPECT_EQ(first->mcp["externalUnavailable"], false);
  const json* helper = Skill(*first, "storyboard-helper");
  ASSERT_NE(helper, nullptr) << first->skills.dump();
  EXPECT_EQ((*helper)["source"], "pi_home") << helper->dump();
  EXPECT_EQ((*helper)["valid"], true) << helper->dump();
  EXPECT_EQ((*helper)["quorvel"]["state"], "available") << helper->dump();
  // The legacy rule that turned a skill off still holds after the take-over.
  const json* quiet = Skill(*first, "quiet");
  ASSERT_NE(quiet, nullptr) << first->skills.dump();
  EXPECT_EQ((*quiet)["appCli"]["state"], "disabled") << quiet->dump();
  EXPECT_EQ(first->skills["issues"], nullptr) << first->skills.dump();

  // What the legacy home gains later is not taken over again, and the legacy home itself is
  // left as it was.
  WriteLegacyFile(LegacyHome() + "/config.toml",
                  std::string(kLegacyConfig) + "\n[mcp_servers.later]\ncommand = \"later\"\n");
  WriteLegacySkill(LegacyHome(), "later-skill");
  std::optional<AgentView> second = ServeAndRead({"CODEX_HOME=" + LegacyHome()});
  ASSERT_TRUE(second);
  EXPECT_EQ(ExternalServers(*second), ExternalServers(*first)) << second->mcp.dump();
  EXPECT_EQ(Skill(*second, "later-skill"), nullptr) << second->skills.dump();
  EXPECT_NE(Skill(*second, "storyboard-helper"), nullptr) << second->skills.dump();
  EXPECT_TRUE(fs::exists(LegacyHome() + "/skills/storyboard-helper/SKILL.md"));
}

TEST_F(LegacyMigrationServeTest, ABlankCodexHomeFallsBackToTheUsersDotCodex) {
  const std::string dot_codex = dir_ + "/home/.codex";
  WriteLegacyFile(dot_codex + "/config.toml", "[mcp_servers.home]\ncommand = \"home-server\"\n");
  WriteLegacySkill(dot_codex, "home-skill");
  // The variable names a legacy home too, but blanks name nothing.
  WriteLegacyFile(LegacyHome() + "/config.toml", "[mcp_servers.named]\ncommand = \"named\"\n");

  std::optional<AgentView> view = ServeAndRead({"CODEX_HOME=  \t "});
  ASSERT_TRUE(view);
  EXPECT_EQ(ExternalServers(*view), std::vector<std::string>{"home stdio configured"})
      << view->mcp.dump();
  EXPECT_NE(Skill(*view, "home-skill"), nullptr) << view->skills.dump();
}

TEST_F(LegacyMigrationServeTest, ARefusedConfigurationChangesNothingAndIsTriedAgainAtTheNextStart) {
  // An authentication scheme this system does not support refuses the whole configuration.
  WriteLegacyFile(LegacyHome() + "/config.toml",
                  "[mcp_servers.docs]\ncommand = \"docs-server\"\n"
                  "[mcp_servers.secured]\nurl = \"https://mcp.example/\"\nauth = \"oauth\"\n");
  std::optional<AgentView> refused = ServeAndRead({"CODEX_HOME=" + LegacyHome()});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->mcp["externalUnavailable"], true) << refused->mcp.dump();
  EXPECT_EQ(ExternalServers(*refused), std::vector<std::string>{}) << refused->mcp.dump();
  EXPECT_NE(last_stderr_.find("旧 MCP 配置迁移未完成，原文件保留；请查看 MCP 设置诊断"),
            std::string::npos)
      << last_stderr_;

  WriteLegacyFile(LegacyHome() + "/config.toml", "[mcp_servers.docs]\ncommand = \"docs-server\"\n");
  std::optional<AgentView> mended = ServeAndRead({"CODEX_HOME=" + LegacyHome()});
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->mcp["externalUnavailable"], false) << mended->mcp.dump();
  EXPECT_EQ(ExternalServers(*mended), std::vector<std::string>{"docs stdio configured"});
}

TEST_F(LegacyMigrationServeTest, TheWebTargetTakesNothingOver) {
  WriteLegacyFile(LegacyHome() + "/config.toml", kLegacyConfig);
  WriteLegacySkill(LegacyHome(), "storyboard-helper");
  {
    Child web({"--workspace", Workspace()},
              Env(WebTargetEnv(
                  {"CODEX_HOME=" + LegacyHome(), "QUORVEL_WEB_ORIGIN=https://studio.example"})));
    ASSERT_GT(BannerPort(web), 0);
    EXPECT_EQ(ExitCodeAfterSignal(web, SIGINT, 20s), 0) << web.Stderr();
  }
  // The desktop start that follows names no legacy home: whatever it lists came from the web
  // start.
  std::optional<AgentView> desktop = ServeAndRead({"CODEX_HOME=" + dir_ + "/empty-legacy"});
  ASSERT_TRUE(desktop);
  EXPECT_EQ(ExternalServers(*desktop), std::vector<std::string>{}) << desktop->mcp.dump();
  EXPECT_EQ(Skill(*desktop, "storyboard-helper"), nullptr) << desktop->skills.dump();
}

}  // namespace
}  // namespace pluvo::cmd::legacy_migration
