// The start-up changes of mcp.json on real files: the one-time migration from the legacy
// config.toml and the detach of the managed playwright entry with its backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "services/server/internal/service/runtimemanager/tools/tools_test_support.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::ToolsFixture;
using testing::WriteText;

// A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
// check. The mask drops the file type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// config.toml in <temp>/legacy.
std::string WriteLegacy(const ToolsFixture& f, const std::string& toml) {
  const std::string dir = f.dir.Join("legacy");
  // Succeeds when the directory is already there, so a test can call this again on the same
  // fixture to replace config.toml.
  fs::create_directories(dir);
  WriteText(dir + "/config.toml", toml);
  return dir;
}

TEST(PiMCPLegacyMigration, WritesMcpJsonOnceWithHeaderReferences) {
  ToolsFixture f;
  // "model" and "startup_timeout_sec" have no place in mcp.json and must vanish without an error.
  // The two servers split the members between them: one has a command, the other a url with all
  // three sources of headers.
  const std::string legacy = WriteLegacy(f, R"(
model = "ignored"

[mcp_servers.files]
command = "npx"
args = ["-y", "@files/mcp", "<dir>"]
env = { ROOT = "/data" }
startup_timeout_sec = 20

[mcp_servers.remote]
url = "https://mcp.example.com/mcp"
bearer_token_env_var = "REMOTE_TOKEN"
http_headers = { "X-Client" = "pluvo" }
env_http_headers = { "X-Team" = "TEAM_ID" }
enabled = false
)");
  const std::string original = ReadText(legacy + "/config.toml");
  PLUVO_ASSERT_OK(f.service->MigrateLegacyMCP(legacy));
  // Compared byte for byte. Keys are sorted at every level, "<" and ">" are written as escapes
  // that decode to the same text, and "files" has no "enabled" because its source had none.
  EXPECT_EQ(ReadText(f.McpJson()), R"({
  "mcpServers": {
    "files": {
      "args": [
        "-y",
        "@files/mcp",
        "\u003cdir\u003e"
      ],
      "command": "npx",
      "env": {
        "ROOT": "/data"
      },
      "exposure": "direct"
    },
    "remote": {
      "command": "",
      "enabled": false,
      "exposure": "direct",
      "headers": {
        "Authorization": "Bearer ${REMOTE_TOKEN}",
        "X-Client": "pluvo",
        "X-Team": "${TEAM_ID}"
      },
      "url": "https://mcp.example.com/mcp"
    }
  }
})");
  EXPECT_EQ(ModeOf(f.McpJson()), 0600u);
  EXPECT_EQ(ModeOf(f.pi_home), 0700u);
  EXPECT_EQ(ReadText(legacy + "/config.toml"), original);

  // The migrated file lists like any other, and a second start changes nothing.
  Result<PiMCPList> list = f.service->ListPiMCPServers(Context());
  PLUVO_ASSERT_OK(list);
  // Asserted, because the next line indexes the second element. Entries are sorted by name, so
  // index 1 is "remote", the one with enabled = false.
  ASSERT_EQ(list->external_servers.size(), 2u);
  EXPECT_EQ(list->external_servers[1].status, "disabled");
  const std::string migrated = ReadText(f.McpJson());
  // The source now names another server, so a second migration that really ran would show in
  // mcp.json.
  WriteText(legacy + "/config.toml", "[mcp_servers.other]\ncommand = \"x\"\n");
  PLUVO_ASSERT_OK(f.service->MigrateLegacyMCP(legacy));
  EXPECT_EQ(ReadText(f.McpJson()), migrated);
}

TEST(PiMCPLegacyMigration, RefusedConfigurationsWriteNothing) {
  struct Case {
    std::string name;
    std::string toml;
    std::string want;
  };
  const std::string kPreserved = "; original preserved";
  // The two key-like names fail for different reasons. The header's starts with a digit, which no
  // variable name may do; the bearer's starts with a letter and is caught by its 32 hexadecimal
  // characters. The blank before "!op" shows that leading space does not hide a command.
  const std::vector<Case> cases = {
      {"not TOML", "[mcp_servers.a\n", "legacy MCP configuration could not be parsed" + kPreserved},
      {"wrong member type", "[mcp_servers.a]\nargs = \"x\"\n",
       "legacy MCP configuration could not be parsed" + kPreserved},
      {"servers not a table", "mcp_servers = 1\n",
       "legacy MCP configuration could not be parsed" + kPreserved},
      {"auth", "[mcp_servers.a]\nurl = \"https://x\"\nauth = \"oauth\"\n",
       "legacy MCP uses unsupported auth configuration" + kPreserved},
      {"header variable with a dash", "[mcp_servers.a]\nenv_http_headers = { A = \"MY-VAR\" }\n",
       "legacy MCP header environment reference is invalid or ambiguous" + kPreserved},
      {"header variable that looks like a key",
       "[mcp_servers.a]\nenv_http_headers = { A = \"0123456789abcdef0123456789ABCDEF\" }\n",
       "legacy MCP header environment reference is invalid or ambiguous" + kPreserved},
      {"bearer that looks like a key",
       "[mcp_servers.a]\nbearer_token_env_var = \"deadbeefdeadbeefdeadbeefdeadbeef\"\n",
       "legacy MCP bearer environment reference is invalid or ambiguous" + kPreserved},
      {"command literal", "[mcp_servers.a]\nenv = { A = \" !op read x\" }\n",
       "legacy MCP literal contains unsupported dynamic syntax" + kPreserved},
      {"reference literal", "[mcp_servers.a]\nhttp_headers = { A = \"${X}\" }\n",
       "legacy MCP literal contains unsupported dynamic syntax" + kPreserved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsFixture f;
    // A valid server follows each bad one, to show that the migration is all or nothing: "fine"
    // must not be written either.
    const std::string legacy = WriteLegacy(f, c.toml + "[mcp_servers.fine]\ncommand = \"ok\"\n");
    const std::string original = ReadText(legacy + "/config.toml");
    Error err = f.service->MigrateLegacyMCP(legacy);
    EXPECT_EQ(err ? err.Message() : "(ok)", c.want);
    // With no mcp.json left behind, the next start tries the migration again.
    EXPECT_FALSE(fs::exists(f.McpJson()));
    EXPECT_EQ(ReadText(legacy + "/config.toml"), original);
  }

  // A bearer variable of 31 hexadecimal characters is a name.
  ToolsFixture short_hex;
  PLUVO_EXPECT_OK(short_hex.service->MigrateLegacyMCP(
      WriteLegacy(short_hex, "[mcp_servers.a]\nurl = \"https://x\"\nbearer_token_env_var = \"" +
                                 std::string(31, 'a') + "\"\n")));
  EXPECT_TRUE(fs::exists(short_hex.McpJson()));
}

TEST(PiMCPLegacyMigration, TheSizeLimitAndAnExistingFileDecideWhetherItRuns) {
  // A comment pads the file to the exact size.
  auto padded = [](size_t size) {
    // The text up to "#" is 31 bytes. For a size of 100, 68 letters and the final newline bring it
    // to 100. The size must be at least 32, or the unsigned subtraction wraps around.
    std::string text = "[mcp_servers.a]\ncommand = \"x\"\n#";
    text.append(size - text.size() - 1, 'p');
    return text + "\n";
  };
  ToolsFixture at_limit;
  PLUVO_EXPECT_OK(at_limit.service->MigrateLegacyMCP(WriteLegacy(at_limit, padded(1048576))));
  EXPECT_TRUE(fs::exists(at_limit.McpJson()));

  ToolsFixture over;
  // One byte over kMaxLegacyConfigBytes. The content is valid TOML, so only its size can be the
  // reason for the refusal.
  Error err = over.service->MigrateLegacyMCP(WriteLegacy(over, padded(1048577)));
  EXPECT_EQ(err ? err.Message() : "(ok)", "legacy MCP configuration exceeds migration limit");
  EXPECT_FALSE(fs::exists(over.McpJson()));

  // Any mcp.json, even an empty or invalid one, means the migration has happened.
  for (const std::string existing : {"", "not json"}) {
    ToolsFixture f;
    fs::create_directories(f.pi_home);
    WriteText(f.McpJson(), existing);
    // The legacy file would migrate without trouble, so the existing mcp.json alone stops it, and
    // its content is not even looked at.
    PLUVO_EXPECT_OK(f.service->MigrateLegacyMCP(WriteLegacy(f, padded(100))));
    EXPECT_EQ(ReadText(f.McpJson()), existing);
  }

  // Nothing to migrate from, or nowhere to migrate to.
  ToolsFixture none;
  // The directory does not exist, so opening config.toml reports it as missing, which counts as
  // nothing to do.
  PLUVO_EXPECT_OK(none.service->MigrateLegacyMCP(none.dir.Join("no-legacy")));
  PLUVO_EXPECT_OK(none.service->MigrateLegacyMCP("  "));
  // Clears the home. The legacy file written next is valid, so the missing target is the only
  // reason that nothing happens.
  none.Configure({});
  PLUVO_EXPECT_OK(none.service->MigrateLegacyMCP(WriteLegacy(none, padded(100))));
  EXPECT_FALSE(fs::exists(none.McpJson()));
}

constexpr char kManagedRegistration[] = R"({"command":"npx","args":["@playwright/mcp@latest"]})";

// Finds backups by the fixed parts of the template in WriteBackup, since the six characters
// between them are chosen at run time. The directory must exist, or the iterator throws.
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".mcp-before-plugin-tools-") && name.ends_with(".json")) {
      found.push_back(item.path().string());
    }
  }
  return found;
}

TEST(PiMCPManagedEntry, DetachRemovesOnlyTheRegisteredEntryAfterABackup) {
  ToolsFixture f;
  fs::create_directories(f.pi_home);
  f.settings->SetAppSetting(kPlaywrightRegistrationKey, kManagedRegistration).Ignore();
  // The playwright entry is written differently from the registration, with a blank before "npx"
  // and an explicit "enabled": true, but still counts as equal. "extra" and "agents" hold their
  // keys unsorted to show that nested order is kept.
  const std::string original = R"({"version": 2, "mcpServers": {
    "playwright": {"command": " npx", "args": ["@playwright/mcp@latest"], "enabled": true},
    "files": {"command": "files-mcp", "exposure": "direct", "extra": {"b": 1, "a": [1, 2]}}
  }, "agents": {"z": 1, "a": null}})";
  WriteText(f.McpJson(), original);
  PLUVO_ASSERT_OK(f.service->DetachManagedMCP());
  // Top-level names are now sorted, with "agents" first, while "z" stays before "a" inside it.
  // Only the layout of the nested values changes.
  EXPECT_EQ(ReadText(f.McpJson()), R"({
  "agents": {
    "z": 1,
    "a": null
  },
  "mcpServers": {
    "files": {
      "command": "files-mcp",
      "exposure": "direct",
      "extra": {
        "b": 1,
        "a": [
          1,
          2
        ]
      }
    }
  },
  "version": 2
})");
  EXPECT_EQ(ModeOf(f.McpJson()), 0600u);
  std::vector<std::string> backups = Backups(f.pi_home);
  ASSERT_EQ(backups.size(), 1u);
  // The backup must be the original byte for byte, with its own spacing, and not a reformatted
  // copy.
  EXPECT_EQ(ReadText(backups[0]), original);
  EXPECT_EQ(ModeOf(backups[0]), 0600u);

  // Detaching again finds nothing to remove and writes no second backup.
  PLUVO_ASSERT_OK(f.service->DetachManagedMCP());
  EXPECT_EQ(Backups(f.pi_home).size(), 1u);
}

TEST(PiMCPManagedEntry, DetachLeavesAnEntryThatIsNotTheRegisteredOne) {
  const std::string changed =
      R"({"mcpServers": {"playwright": {"command": "npx", "args": ["@playwright/mcp@1.0"]}}})";
  struct Case {
    std::string name;
    std::string registration;
    std::string file;
  };
  // In the first two cases the entry is the managed one but there is no usable registration to
  // compare it with. In the last two the registration is fine and the entry differs. "enabled":
  // false is a difference, although true is not.
  const std::vector<Case> cases = {
      {"no registration", "",
       std::string(R"({"mcpServers": {"playwright": )") + kManagedRegistration + "}}"},
      {"unparseable registration", "{",
       std::string(R"({"mcpServers": {"playwright": )") + kManagedRegistration + "}}"},
      {"changed by the user", kManagedRegistration, changed},
      {"disabled by the user", kManagedRegistration,
       R"({"mcpServers": {"playwright": {"command": "npx", "args": ["@playwright/mcp@latest"],)"
       R"( "enabled": false}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsFixture f;
    fs::create_directories(f.pi_home);
    // An empty registration here means that the setting is never stored, not that an empty text is
    // stored.
    if (!c.registration.empty()) {
      f.settings->SetAppSetting(kPlaywrightRegistrationKey, c.registration).Ignore();
    }
    WriteText(f.McpJson(), c.file);
    PLUVO_EXPECT_OK(f.service->DetachManagedMCP());
    EXPECT_EQ(ReadText(f.McpJson()), c.file);
    EXPECT_TRUE(Backups(f.pi_home).empty());
  }

  // A file that cannot be read is the detach's failure, and stays as it is.
  ToolsFixture broken;
  fs::create_directories(broken.pi_home);
  broken.settings->SetAppSetting(kPlaywrightRegistrationKey, kManagedRegistration).Ignore();
  WriteText(broken.McpJson(), "{");
  // The error comes from ReadConfigEntry, ahead of the backup and of the detach's own "MCP
  // configuration invalid" message.
  EXPECT_TRUE(Is(broken.service->DetachManagedMCP(), kErrPiMCPConfigInvalid));
  EXPECT_EQ(ReadText(broken.McpJson()), "{");
}

}  // namespace
}  // namespace pluvo::service::runtimemanager::runtimetools
