/*
 * Tests the environment overrides, the sidecar rules and the packaged tool defaults. Most override
 * tests pass a small map as the environment and an optional starting configuration through two
 * helpers, one returning the result and one expecting success. The starting configuration plays
 * the part of values loaded from a file, which shows whether a blank variable keeps them. The
 * packaged tool tests instead build real directories under a temporary one, because the code under
 * test asks the file system.
 */
#include "services/server/internal/config/env_overrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/config/platform_ids.h"
#include "services/server/internal/config/test_env.h"

namespace pluvo::config {
namespace {

using ::testing::ElementsAre;
using testing::MapLookup;
using testing::TempDir;
using Env = std::map<std::string, std::string>;

// Works on its own copy of the configuration, so one starting value can serve many cases. A
// failure comes back as the error, without the partly changed copy.
Result<ServerConfig> Override(const Env& env, ServerConfig cfg = {}) {
  PLUVO_TRY(ApplyEnvOverrides(&cfg, MapLookup(env)));
  return cfg;
}

ServerConfig OverrideOK(const Env& env, ServerConfig cfg = {}) {
  auto got = Override(env, std::move(cfg));
  PLUVO_EXPECT_OK(got);
  // The expectation above records a failure but does not stop the test, so a default configuration
  // is returned instead of dereferencing a failed result.
  return got.ok() ? *got : ServerConfig{};
}

// Covers the order of precedence: a nonblank variable, then the configured value, then desktop.
TEST(ApplyEnvOverridesTest, AppTarget) {
  EXPECT_EQ(OverrideOK({}).app_target, "desktop");
  EXPECT_EQ(OverrideOK({}, ServerConfig{.app_target = "web"}).app_target, "web");
  EXPECT_EQ(OverrideOK({{"QUORVEL_APP_TARGET", " web "}}).app_target, "web");
  EXPECT_EQ(
      OverrideOK({{"QUORVEL_APP_TARGET", "  "}}, ServerConfig{.app_target = "web"}).app_target,
      "web");
  EXPECT_EQ(
      OverrideOK({{"QUORVEL_APP_TARGET", "desktop"}}, ServerConfig{.app_target = "web"}).app_target,
      "desktop");
  for (const ServerConfig& cfg : {ServerConfig{}, ServerConfig{.app_target = "mobile"},
                                  ServerConfig{.app_target = " web "}}) {
    // The configuration without a target gets a bad variable, "Web", which shows that case
    // matters. The other two are refused for the configured value alone, " web " because
    // configured text is not trimmed before the comparison.
    Env env = cfg.app_target.empty() ? Env{{"QUORVEL_APP_TARGET", "Web"}} : Env{};
    auto got = Override(env, cfg);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "QUORVEL_APP_TARGET must be web or desktop");
  }
}

// These fields share one rule, so each is reached through a small accessor and put through the
// same two checks.
TEST(ApplyEnvOverridesTest, TrimmedTextOverridesAndTheirBlankValues) {
  struct Case {
    const char* variable;
    std::function<std::string(const ServerConfig&)> field;
  };
  const Case cases[] = {
      {"QUORVEL_WEB_ORIGIN", [](const ServerConfig& c) { return c.web_origin; }},
      {"QUORVEL_WORKSPACE_DIR", [](const ServerConfig& c) { return c.workspace_dir; }},
      {"QUORVEL_AGENT_BIN_DIR", [](const ServerConfig& c) { return c.agent.bin_dir; }},
      {"QUORVEL_FFMPEG_PATH", [](const ServerConfig& c) { return c.ffmpeg.path; }},
      {"QUORVEL_FFMPEG_BIN_DIR", [](const ServerConfig& c) { return c.ffmpeg.bin_dir; }},
      {"QUORVEL_LOG_LEVEL", [](const ServerConfig& c) { return c.log_level; }},
  };
  // Every field under test starts as "file", so a result of "file" can only mean that the
  // configured value was kept.
  ServerConfig from_file{.web_origin = "file",
                         .log_level = "file",
                         .workspace_dir = "file",
                         .agent = {.bin_dir = "file"},
                         .ffmpeg = {.path = "file", .bin_dir = "file"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.field(OverrideOK({{c.variable, " from-env "}}, from_file)), "from-env")
        << c.variable;
    // Blanks and a tab trim to nothing and count as unset; they do not clear the field.
    EXPECT_EQ(c.field(OverrideOK({{c.variable, " \t"}}, from_file)), "file") << c.variable;
  }
}

// Here a blank variable yields the default, in contrast to the text settings above.
TEST(ApplyEnvOverridesTest, ModelPluginCatalogURLAlwaysSet) {
  EXPECT_EQ(OverrideOK({}).model_plugin_catalog_url, kDefaultModelPluginCatalogURL);
  EXPECT_EQ(OverrideOK({{"QUORVEL_MODEL_PLUGIN_CATALOG_URL", " "}}).model_plugin_catalog_url,
            kDefaultModelPluginCatalogURL);
  EXPECT_EQ(OverrideOK({{"QUORVEL_MODEL_PLUGIN_CATALOG_URL", " https://mirror/c.json "}})
                .model_plugin_catalog_url,
            "https://mirror/c.json");
  // Pins only the tail of the default, so its host may change without touching this test.
  EXPECT_THAT(std::string(kDefaultModelPluginCatalogURL),
              ::testing::EndsWith("/model-plugins/catalog.json"));
}

TEST(ApplyEnvOverridesTest, RemoteModelCatalog) {
  const std::pair<const char*, bool> accepted[] = {{"FALSE", false}, {"f", false}, {"0", false},
                                                   {"True", true},   {"T", true},  {" 1 ", true}};
  for (const auto& [value, want] : accepted) {
    // The field starts as the opposite of the expected value, so an override that did nothing
    // would fail.
    EXPECT_EQ(OverrideOK({{"QUORVEL_REMOTE_MODEL_CATALOG", value}},
                         ServerConfig{.quorvel_remote_catalog = !want})
                  .quorvel_remote_catalog,
              want)
        << value;
  }
  EXPECT_FALSE(OverrideOK({{"QUORVEL_REMOTE_MODEL_CATALOG", ""}},
                          ServerConfig{.quorvel_remote_catalog = false})
                   .quorvel_remote_catalog);
  // Mixed case such as "tRUE" is refused although "TRUE" and "True" are accepted, because the
  // spellings are compared exactly.
  for (const char* value : {"yes", "tRUE", "on"}) {
    auto got = Override({{"QUORVEL_REMOTE_MODEL_CATALOG", value}});
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_EQ(got.error().Message(), "QUORVEL_REMOTE_MODEL_CATALOG must be true or false");
  }
}

TEST(ApplyEnvOverridesTest, PlatformLists) {
  // "None" must give a list that is present but empty, which is why presence and emptiness are
  // checked separately.
  ServerConfig none = OverrideOK({{"QUORVEL_MODEL_PLATFORM", "None"}});
  ASSERT_TRUE(none.model_platforms.has_value());
  EXPECT_TRUE(none.model_platforms->empty());

  // Names are trimmed and lower-cased before duplicates are dropped, so "Quorvel, quorvel" leaves
  // a single entry.
  ServerConfig twice = OverrideOK({{"QUORVEL_MODEL_PLATFORM", "Quorvel, quorvel"},
                                   {"QUORVEL_GENERATION_CLIS", " Dreamina,other "}});
  EXPECT_THAT(*twice.model_platforms, ElementsAre("quorvel"));
  EXPECT_THAT(*twice.generation_clis, ElementsAre("dreamina", "other"));

  // A blank variable leaves the list absent, not empty.
  EXPECT_FALSE(OverrideOK({{"QUORVEL_MODEL_PLATFORM", " "}}).model_platforms.has_value());

  const std::pair<const char*, const char*> refused[] = {
      {"QUORVEL_MODEL_PLATFORM", "invalid QUORVEL_MODEL_PLATFORM: invalid platform identity"},
      {"QUORVEL_GENERATION_CLIS", "invalid QUORVEL_GENERATION_CLIS: invalid platform identity"},
  };
  for (const auto& [variable, want] : refused) {
    // The empty entry between the two commas makes the whole list invalid; the good names around
    // it are not kept.
    auto got = Override({{variable, "a,,b"}});
    ASSERT_FALSE(got.ok()) << variable;
    EXPECT_EQ(got.error().Message(), want);
    // The variable name added to the message must not hide the underlying error from callers that
    // test for it.
    EXPECT_TRUE(Is(got.error(), config::kErrInvalidPlatformIdentity));
  }
}

// Both the configured list and the variables are well formed here, yet the web target replaces
// them all.
TEST(ApplyEnvOverridesTest, WebTargetUsesOnlyTheOnlineGateway) {
  ServerConfig cfg = OverrideOK({{"QUORVEL_APP_TARGET", "web"},
                                 {"QUORVEL_MODEL_PLATFORM", "local,other"},
                                 {"QUORVEL_GENERATION_CLIS", "dreamina"}},
                                ServerConfig{.model_platforms = std::vector<std::string>{"x"}});
  EXPECT_THAT(*cfg.model_platforms, ElementsAre("quorvel"));
  ASSERT_TRUE(cfg.generation_clis.has_value());
  EXPECT_TRUE(cfg.generation_clis->empty());
}

TEST(ApplyEnvOverridesTest, OnlineServiceRoots) {
  // With only the web root given, the API root takes the same value and the quorvel_base_url is
  // built from it. Both trailing slashes are removed, not just one.
  ServerConfig base_only = OverrideOK({{"QUORVEL_KOLVANE_BASE_URL", " https://k.example// "}});
  EXPECT_EQ(base_only.kolvane_base_url, "https://k.example");
  EXPECT_EQ(base_only.kolvane_api_base_url, "https://k.example");
  EXPECT_EQ(base_only.quorvel_base_url, "https://k.example/api/v1");

  // With both given, each keeps its own value, and the quorvel_base_url follows the API root, not
  // the web root.
  ServerConfig both = OverrideOK({{"QUORVEL_KOLVANE_BASE_URL", "https://k.example"},
                                  {"QUORVEL_KOLVANE_API_BASE_URL", "https://api.k.example/"}});
  EXPECT_EQ(both.kolvane_base_url, "https://k.example");
  EXPECT_EQ(both.kolvane_api_base_url, "https://api.k.example");
  EXPECT_EQ(both.quorvel_base_url, "https://api.k.example/api/v1");

  ServerConfig untouched = OverrideOK({});
  EXPECT_EQ(untouched.quorvel_base_url, "http://127.0.0.1:3001/api/v1");
  // On the desktop target the model API root is stored trimmed, without feeding the
  // quorvel_base_url.
  EXPECT_EQ(OverrideOK({{"QUORVEL_KOLVANE_MODEL_API_BASE_URL", " https://m.example/ "}})
                .kolvane_model_api_base_url,
            "https://m.example");
}

TEST(ApplyEnvOverridesTest, WebModelAPIRootMustBeAServiceRoot) {
  // Each value breaks one requirement: scheme, credentials, query, fragment or host. The last has
  // an empty query, recognizable only by its question mark.
  const char* refused[] = {"ftp://models.example",
                           "https://user@models.example",
                           "https://u:p@models.example",
                           "https://models.example/?q=1",
                           "https://models.example/x#top",
                           "https:///no-host",
                           "models.example",
                           "https://models.example/?"};
  for (const char* value : refused) {
    auto web =
        Override({{"QUORVEL_APP_TARGET", "web"}, {"QUORVEL_KOLVANE_MODEL_API_BASE_URL", value}});
    ASSERT_FALSE(web.ok()) << value;
    EXPECT_EQ(web.error().Message(),
              "QUORVEL_KOLVANE_MODEL_API_BASE_URL must be an http(s) service root URL");
    // The desktop target ignores the value.
    ServerConfig desktop = OverrideOK({{"QUORVEL_KOLVANE_MODEL_API_BASE_URL", value}});
    // The base URL still has its default, so the refused value was neither checked nor used.
    EXPECT_EQ(desktop.quorvel_base_url, "http://127.0.0.1:3001/api/v1") << value;
  }
  // The API root alone would set the quorvel_base_url; the model API root then replaces it while
  // the API root field stays as given. The scheme is lower-cased, the host keeps its case and the
  // path /root/ becomes /root/api/v1.
  ServerConfig web =
      OverrideOK({{"QUORVEL_APP_TARGET", "web"},
                  {"QUORVEL_KOLVANE_API_BASE_URL", "https://api.example"},
                  {"QUORVEL_KOLVANE_MODEL_API_BASE_URL", "HTTPS://Models.example/root/"}});
  EXPECT_EQ(web.quorvel_base_url, "https://Models.example/root/api/v1");
  EXPECT_EQ(web.kolvane_api_base_url, "https://api.example");

  // A value from the file counts as well.
  auto from_file = Override(
      {}, ServerConfig{.app_target = "web", .kolvane_model_api_base_url = "ftp://m.example"});
  ASSERT_FALSE(from_file.ok());
}

// Port 0 is a valid value and not the same as unset: the blank variable keeps the configured 7.
TEST(ApplyEnvOverridesTest, ServerPort) {
  EXPECT_EQ(OverrideOK({{"QUORVEL_SERVER_PORT", " 9001 "}}).port, 9001);
  EXPECT_EQ(OverrideOK({{"QUORVEL_SERVER_PORT", "0"}}).port, 0);
  EXPECT_EQ(OverrideOK({{"QUORVEL_SERVER_PORT", ""}}, ServerConfig{.port = 7}).port, 7);
  auto high = Override({{"QUORVEL_SERVER_PORT", "70000"}});
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.error().Message(),
            "invalid QUORVEL_SERVER_PORT: port must be between 0 and 65535");
  // Text fails in the parser and 70000 in the range check, so the two messages differ after the
  // same prefix.
  auto text = Override({{"QUORVEL_SERVER_PORT", "http"}});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(),
            "invalid QUORVEL_SERVER_PORT: parsing \"http\": invalid syntax");
}

TEST(ApplyEnvOverridesTest, AgentModelIdleTimeout) {
  const char* kName = "QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS";
  const ServerConfig from_file{.agent = {.model_idle_timeout_seconds = 30}};
  struct Case {
    std::string value;
    int64_t want;
    std::string error;  // "" when accepted
  };
  // Values on both sides of each limit are tried: 0 and -1, 86400 and 86401. The blank one must
  // give 30, the starting value.
  const Case cases[] = {
      {" 5 ", 5, ""},
      {"0", 0, ""},
      {"86400", 86400, ""},
      {" ", 30, ""},
      {"86401", 0, "invalid QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS: must be between 0 and 86400"},
      {"-1", 0, "invalid QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS: must be between 0 and 86400"},
      {"5s", 0, "invalid QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS: parsing \"5s\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = Override({{kName, c.value}}, from_file);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      // A refused case has no configuration to inspect, so the want column is not read for it.
      continue;
    }
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->agent.model_idle_timeout_seconds, c.want);
  }
}

// The lower limit is 1 here, not 0 as for the idle timeout, so "0" is refused.
TEST(ApplyEnvOverridesTest, EventStreamIntervals) {
  const ServerConfig defaults;
  EXPECT_EQ(defaults.event_streams.heartbeat_seconds, 15);
  EXPECT_EQ(defaults.event_streams.account_check_seconds, 30);
  struct Case {
    std::string value;
    int64_t want;
    std::string error;  // "" when accepted, after "invalid <name>: "
  };
  const Case cases[] = {
      {" 2 ", 2, ""},
      {"3600", 3600, ""},
      {" ", -1, ""},  // the default stays
      {"0", 0, "must be between 1 and 3600"},
      {"3601", 0, "must be between 1 and 3600"},
      {"1s", 0, "parsing \"1s\": invalid syntax"},
  };
  // The pointer to member lets one table run against either interval field: six values for each of
  // two variables.
  struct Variable {
    const char* name;
    int64_t EventStreamConfig::*field;
  };
  for (const Variable& v :
       {Variable{"QUORVEL_EVENT_STREAM_HEARTBEAT_SECONDS", &EventStreamConfig::heartbeat_seconds},
        Variable{"QUORVEL_EVENT_STREAM_ACCOUNT_CHECK_SECONDS",
                 &EventStreamConfig::account_check_seconds}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.name) + "=" + c.value);
      auto got = Override({{v.name, c.value}});
      if (!c.error.empty()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), std::string("invalid ") + v.name + ": " + c.error);
        continue;
      }
      PLUVO_ASSERT_OK(got);
      // A negative want stands for "unchanged" and is resolved against the default of the field
      // being tested, since the two defaults differ (15 and 30).
      EXPECT_EQ(got->event_streams.*v.field, c.want < 0 ? defaults.event_streams.*v.field : c.want);
    }
  }
}

// Each environment holds two bad values, and the expected message belongs to the one applied
// earlier. Moving an override within the sequence can therefore break a case here.
TEST(ApplyEnvOverridesTest, FirstFailureInTheFixedOrderWins) {
  struct Case {
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {{{"QUORVEL_APP_TARGET", "x"}, {"QUORVEL_REMOTE_MODEL_CATALOG", "x"}},
       "QUORVEL_APP_TARGET must be web or desktop"},
      {{{"QUORVEL_REMOTE_MODEL_CATALOG", "x"}, {"QUORVEL_MODEL_PLATFORM", ","}},
       "QUORVEL_REMOTE_MODEL_CATALOG must be true or false"},
      {{{"QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS", "x"}, {"QUORVEL_MODEL_PLATFORM", ","}},
       "invalid QUORVEL_AGENT_MODEL_IDLE_TIMEOUT_SECONDS: parsing \"x\": invalid syntax"},
      {{{"QUORVEL_GENERATION_CLIS", ","}, {"QUORVEL_SERVER_PORT", "x"}},
       "invalid QUORVEL_GENERATION_CLIS: invalid platform identity"},
      {{{"QUORVEL_APP_TARGET", "web"},
        {"QUORVEL_KOLVANE_MODEL_API_BASE_URL", "ftp://x"},
        {"QUORVEL_SERVER_PORT", "x"}},
       "QUORVEL_KOLVANE_MODEL_API_BASE_URL must be an http(s) service root URL"},
  };
  for (const Case& c : cases) {
    auto got = Override(c.env);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Without a configuration the call succeeds before any variable is read, so the bad target goes
  // unnoticed.
  PLUVO_EXPECT_OK(ApplyEnvOverrides(nullptr, MapLookup({{"QUORVEL_APP_TARGET", "x"}})));
}

// The same configuration goes through both calls: "no" must leave the host alone, and " Yes " must
// replace it despite its blanks and capital letter.
TEST(SidecarTest, SidecarModeForcesLoopback) {
  ServerConfig cfg{.host = "0.0.0.0"};
  ApplySidecarDefaults(&cfg, MapLookup({{"QUORVEL_SIDECAR_MODE", "no"}}));
  EXPECT_EQ(cfg.host, "0.0.0.0");
  ApplySidecarDefaults(&cfg, MapLookup({{"QUORVEL_SIDECAR_MODE", " Yes "}}));
  EXPECT_EQ(cfg.host, "127.0.0.1");
}

TEST(SidecarTest, TokenNeedsThirtyTwoBytesInSidecarMode) {
  const std::string k31(31, 'a');
  const std::string k32(32, 'b');
  struct Case {
    Env env;
    bool ok;
    std::string token;
  };
  // The 31-byte token with its two blanks is 33 bytes long before trimming, so this row fails if
  // the length is taken too early. In the last row a long enough token is still ignored because
  // sidecar mode is off.
  const Case cases[] = {
      {{{"QUORVEL_SIDECAR_MODE", "1"}, {"QUORVEL_SIDECAR_TOKEN", " " + k31 + " "}}, false, ""},
      {{{"QUORVEL_SIDECAR_MODE", "1"}, {"QUORVEL_SIDECAR_TOKEN", "\t" + k32 + "\n"}}, true, k32},
      {{{"QUORVEL_SIDECAR_MODE", "true"}}, false, ""},
      {{{"QUORVEL_SIDECAR_TOKEN", "short"}}, true, ""},
      {{{"QUORVEL_SIDECAR_MODE", "0"}, {"QUORVEL_SIDECAR_TOKEN", k32}}, true, ""},
  };
  for (const Case& c : cases) {
    auto token = ConfiguredSidecarToken(MapLookup(c.env));
    ASSERT_EQ(token.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*token, c.token);
    } else {
      EXPECT_EQ(token.error().Message(),
                "QUORVEL_SIDECAR_TOKEN must contain at least 32 characters in sidecar mode");
      // The refusal must not repeat the token it was given.
      EXPECT_EQ(token.error().Message().find(k31), std::string::npos);
    }
  }
}

// Walks one path through three states: nothing there, a plain file, then a directory. Only the
// last one counts.
TEST(PackagedToolsTest, ToolsDirectoryBesideTheExecutableDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/bin").c_str(), 0700), 0);
  std::string exe = dir.path() + "/bin/pluvo-server";
  EXPECT_FALSE(PackagedToolsDir(exe).has_value());
  EXPECT_FALSE(PackagedToolsDir("").has_value());

  dir.Write("tools", "a file is no tools directory");
  EXPECT_FALSE(PackagedToolsDir(exe).has_value());
  // The file has to go first, because mkdir fails on a name that already exists.
  ASSERT_EQ(unlink((dir.path() + "/tools").c_str()), 0);

  ASSERT_EQ(mkdir((dir.path() + "/tools").c_str(), 0700), 0);
  ASSERT_EQ(PackagedToolsDir(exe).value_or(""), dir.path() + "/tools");

  // A bin_dir of blanks counts as unset and is filled in; the next configuration shows that a real
  // path is kept.
  ServerConfig blank{.ffmpeg = {.bin_dir = "  "}};
  ApplyPackagedToolDefaults(&blank, exe);
  EXPECT_EQ(blank.ffmpeg.bin_dir, dir.path() + "/tools");

  ServerConfig configured{.ffmpeg = {.bin_dir = "/opt/ffmpeg"}};
  ApplyPackagedToolDefaults(&configured, exe);
  EXPECT_EQ(configured.ffmpeg.bin_dir, "/opt/ffmpeg");
}

// The agent's directory follows the packaged tools only where they hold the pi bundle, and
// never replaces one that was set.
TEST(PackagedToolsTest, AgentDirectoryOnlyWithThePiBundle) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/bin").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir.path() + "/tools").c_str(), 0700), 0);
  const std::string exe = dir.path() + "/bin/pluvo-server";

  // The tools directory exists at this point but has no pi directory, so the agent field must stay
  // empty.
  ServerConfig without_bundle;
  ApplyPackagedToolDefaults(&without_bundle, exe);
  EXPECT_EQ(without_bundle.agent.bin_dir, "");

  ASSERT_EQ(mkdir((dir.path() + "/tools/pi").c_str(), 0700), 0);
  // A directory with the manifest's name passes a mere existence test, so this case needs the
  // regular file check.
  ASSERT_EQ(mkdir((dir.path() + "/tools/pi/agent.json").c_str(), 0700), 0);
  ServerConfig manifest_not_a_file;
  ApplyPackagedToolDefaults(&manifest_not_a_file, exe);
  EXPECT_EQ(manifest_not_a_file.agent.bin_dir, "");
  // Clears the name so that the real manifest file can be written in its place.
  ASSERT_EQ(rmdir((dir.path() + "/tools/pi/agent.json").c_str()), 0);

  dir.Write("tools/pi/agent.json", "{}");
  ServerConfig blank{.agent = {.bin_dir = " "}};
  ApplyPackagedToolDefaults(&blank, exe);
  EXPECT_EQ(blank.agent.bin_dir, dir.path() + "/tools");

  ServerConfig configured{.agent = {.bin_dir = "/opt/agent-tools"}};
  ApplyPackagedToolDefaults(&configured, exe);
  EXPECT_EQ(configured.agent.bin_dir, "/opt/agent-tools");
}

TEST(PackagedToolsTest, ExecutablePathIsThisTest) {
  std::string exe = ExecutablePath();
  // Depends on the name of the test binary: renaming that build target means changing this suffix.
  EXPECT_THAT(exe, ::testing::EndsWith("pluvo_config_tests"));
}

}  // namespace
}  // namespace pluvo::config
