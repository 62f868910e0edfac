/*
 * These tests run YAML text through Load and check the resulting ServerConfig field by field, or
 * the exact message of a failure. The fixture writes each text to a file in its own temporary
 * directory and hands Load that path with a map in place of the process environment, so results do
 * not depend on the machine's variables. The cases go from compiled defaults through file values,
 * cleaned lists and derived URLs to refused limits, type errors, unreadable files and the database
 * environment.
 */
#include "services/server/internal/config/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/config/test_env.h"

namespace pluvo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MapLookup;
using testing::TempDir;

class LoadTest : public ::testing::Test {
 protected:
  // Each call overwrites the same server.yaml, so a test can load many texts in turn. The path
  // stays in path_ because parse errors quote it and the expected messages are built from it.
  Result<ServerConfig> LoadText(const std::string& yaml, const EnvLookup& env = MapLookup({})) {
    path_ = dir_.Write("server.yaml", yaml);
    return Load(path_, env);
  }

  // A failed load is recorded as a test failure and a default ServerConfig is returned, so the
  // caller can go on without touching a missing value.
  ServerConfig LoadOK(const std::string& yaml) {
    auto cfg = LoadText(yaml);
    PLUVO_EXPECT_OK(cfg) << yaml << "\n" << cfg.error().Message();
    return cfg.ok() ? *cfg : ServerConfig{};
  }

  TempDir dir_;
  std::string path_;
};

// Shared by the tests in which nothing, or nothing but one field, was configured. The ASSERT on
// generation_clis guards the dereference after it; it leaves only this helper, and the calling
// test continues.
void ExpectCompiledDefaults(const ServerConfig& cfg) {
  EXPECT_EQ(cfg.host, "127.0.0.1");
  EXPECT_EQ(cfg.port, 8080);
  ASSERT_TRUE(cfg.generation_clis.has_value());
  EXPECT_THAT(*cfg.generation_clis, ElementsAre("dreamina"));
  EXPECT_FALSE(cfg.model_platforms.has_value());
  EXPECT_EQ(cfg.prompt.max_total_bytes, 131072);
  EXPECT_EQ(cfg.agent.model_idle_timeout_seconds, 0);
  EXPECT_EQ(cfg.quorvel_base_url, "http://127.0.0.1:3001/api/v1");
  EXPECT_EQ(cfg.kolvane_base_url, "http://localhost:4321");
  EXPECT_EQ(cfg.kolvane_api_base_url, "http://127.0.0.1:3001");
  EXPECT_TRUE(cfg.quorvel_remote_catalog);
  EXPECT_EQ(cfg.database.driver, "sqlite");
  EXPECT_EQ(cfg.app_target, "");
  EXPECT_EQ(cfg.model_plugin_catalog_url, "");
  EXPECT_TRUE(cfg.plugin_settings.get().empty());
}

TEST_F(LoadTest, WithoutAFileGivesTheCompiledDefaults) {
  auto cfg = Load("", MapLookup({}));
  PLUVO_ASSERT_OK(cfg);
  ExpectCompiledDefaults(*cfg);
}

TEST_F(LoadTest, EmptyFileAndNullValuesKeepTheDefaults) {
  ExpectCompiledDefaults(LoadOK(""));
  ExpectCompiledDefaults(LoadOK("# nothing configured\n"));
  // Three spellings of null (no value, ~ and null) on scalars and on whole records: each leaves
  // the default in place instead of zeroing it or failing as a type mismatch.
  ServerConfig cfg = LoadOK("host:\nport: ~\ndatabase:\nprompt: null\n");
  ExpectCompiledDefaults(cfg);
}

TEST_F(LoadTest, FileValuesOverTheDefaults) {
  ServerConfig only_port = LoadOK("port: 9000\n");
  EXPECT_EQ(only_port.port, 9000);
  // With the one configured field put back, the rest must equal the defaults, which shows that
  // setting port disturbs none of the fields checked there.
  only_port.port = 8080;
  ExpectCompiledDefaults(only_port);

  // One document covers many fields at once. Quoted values carry blanks on purpose to show
  // trimming, and the two log limits sit exactly on their largest accepted values.
  ServerConfig cfg = LoadOK(
      "app_target: web\n"
      "web_origin: https://studio.example\n"
      "host: '  '\n"
      "cache_max_mib: 1024\n"
      "log_path: ' /var/log/pluvo.log '\n"
      "log_retention_days: 106751\n"
      "log_max_file_mib: 8796093022207\n"
      "workspace_dir: \" /w \"\n"
      "database: {driver: SQLite, max_open_conns: 3}\n"
      "assets: {backend: s3, bucket: media, prefix: /p/}\n"
      "agent: {bin_dir: ' /opt/pi ', model_idle_timeout_seconds: 5}\n"
      "ffmpeg: {path: ' /usr/bin/ffmpeg ', bin_dir: /usr/bin}\n"
      "prompt: {max_total_bytes: 0}\n"
      "internal_api: {url: ' http://127.0.0.1:1 ', token: ' t '}\n"
      "document_mcp: {session_id: ' s ', selection_text: ' picked '}\n");
  EXPECT_EQ(cfg.app_target, "web");
  EXPECT_EQ(cfg.web_origin, "https://studio.example");
  // The file gives two blanks, which trim to nothing, so the default host returns.
  EXPECT_EQ(cfg.host, "127.0.0.1");
  EXPECT_EQ(cfg.cache_max_mib, 1024);
  EXPECT_EQ(cfg.log_path, "/var/log/pluvo.log");
  EXPECT_EQ(cfg.log_retention_days, 106751);
  EXPECT_EQ(cfg.log_max_file_mib, 8796093022207);
  EXPECT_EQ(cfg.workspace_dir, "/w");
  EXPECT_EQ(cfg.database.driver, "sqlite");
  EXPECT_EQ(cfg.database.max_open_conns, 3);
  // Asset settings are normalised later, for the target.
  EXPECT_EQ(cfg.assets.backend, "s3");
  EXPECT_EQ(cfg.assets.prefix, "/p/");
  EXPECT_EQ(cfg.agent.bin_dir, "/opt/pi");
  EXPECT_EQ(cfg.agent.model_idle_timeout_seconds, 5);
  EXPECT_EQ(cfg.ffmpeg.path, "/usr/bin/ffmpeg");
  // Zero in the file does not mean unlimited or nothing here: it gives the default of 131072
  // bytes.
  EXPECT_EQ(cfg.prompt.max_total_bytes, 131072);
  EXPECT_EQ(cfg.internal_api.url, "http://127.0.0.1:1");
  EXPECT_EQ(cfg.internal_api.token, "t");
  EXPECT_EQ(cfg.document_mcp.session_id, "s");
  EXPECT_EQ(cfg.document_mcp.selection_text, "picked");
  EXPECT_TRUE(cfg.plugin_settings.get().empty());
}

// Entries are trimmed and blank ones dropped, so [' a ', '', b] becomes a, b. An absent list and
// an empty one mean different things to the settings, so presence is checked separately from
// content.
TEST_F(LoadTest, ListsAreCleanedAndAbsenceIsKept) {
  ServerConfig cfg = LoadOK("generation_clis: [' a ', '', b]\nmodel_platforms: []\n");
  ASSERT_TRUE(cfg.generation_clis.has_value());
  EXPECT_THAT(*cfg.generation_clis, ElementsAre("a", "b"));
  ASSERT_TRUE(cfg.model_platforms.has_value());  // present and empty: no platforms at all
  EXPECT_TRUE(cfg.model_platforms->empty());

  // Null clears generation_clis although its compiled default is a list with one entry, unlike the
  // scalars and records above, where null keeps the default. A list holding only a blank entry
  // stays present and ends up empty.
  ServerConfig nulls = LoadOK("generation_clis: ~\nmodel_platforms:\n  - ' '\n");
  EXPECT_FALSE(nulls.generation_clis.has_value());
  ASSERT_TRUE(nulls.model_platforms.has_value());
  EXPECT_TRUE(nulls.model_platforms->empty());
}

TEST_F(LoadTest, OnlineServiceRoots) {
  ServerConfig cfg =
      LoadOK("kolvane_base_url: ' https://k.example// '\nkolvane_api_base_url: ''\n");
  EXPECT_EQ(cfg.kolvane_base_url, "https://k.example");
  EXPECT_EQ(cfg.kolvane_api_base_url, "https://k.example");
  EXPECT_EQ(cfg.quorvel_base_url, "https://k.example/api/v1");

  // The dependency runs one way: setting only the API root moves the gateway URL but leaves the
  // web root at its default.
  ServerConfig api = LoadOK("kolvane_api_base_url: https://api.example/root/\n");
  EXPECT_EQ(api.kolvane_base_url, "http://localhost:4321");
  EXPECT_EQ(api.quorvel_base_url, "https://api.example/root/api/v1");

  // A lone slash is stripped to nothing and then counts as blank, so the default root applies.
  ServerConfig blank_base = LoadOK("kolvane_base_url: '/'\n");
  EXPECT_EQ(blank_base.kolvane_base_url, "http://localhost:4321");
}

TEST_F(LoadTest, UnknownTopLevelKeysBecomePluginSettings) {
  ServerConfig cfg = LoadOK(
      "zeta_plugin:\n"
      "  endpoint: http://127.0.0.1:7000\n"
      "  retries: 3\n"
      "  models: [a, b]\n"
      "port: 9001\n"
      "alpha: true\n"
      "database: {driver: sqlite, dsn: 'postgres://u:secret@h/d', unknown: 1}\n"
      "assets: {access_key_id: from-file, secret_access_key: from-file}\n");
  EXPECT_EQ(cfg.port, 9001);
  // Comparing the dumped text checks order and types as well as content: zeta_plugin stays ahead
  // of alpha as in the file, 3 stays a number and true a boolean. The known key port between them
  // is left out.
  EXPECT_EQ(cfg.plugin_settings.get().dump(),
            R"({"zeta_plugin":{"endpoint":"http://127.0.0.1:7000","retries":3,"models":["a","b"]},)"
            R"("alpha":true})");
  // Keys that name no field of a record are ignored; secrets never come from the file.
  EXPECT_EQ(cfg.database.dsn, "");
  EXPECT_EQ(cfg.assets.access_key_id, "");
  EXPECT_EQ(cfg.assets.secret_access_key, "");
}

// Each limit is tried on both sides of its edge. 8796093022207 MiB is 2^43 - 1, and times 2^20
// bytes it stays below 2^63, while one more reaches 2^63. Likewise 106752 days are about
// 9.2233728e18 ns, just over the int64 maximum of about 9.2233720e18.
TEST_F(LoadTest, LimitsAreValidated) {
  struct Case {
    std::string yaml;
    std::string want;  // "" when accepted
  };
  const std::string kMiB = " must be a nonnegative MiB limit that fits in int64 bytes";
  const Case cases[] = {
      {"log_max_file_mib: -1\n", "log_max_file_mib" + kMiB},
      {"log_max_file_mib: 8796093022207\n", ""},
      {"log_max_total_mib: 8796093022208\n", "log_max_total_mib" + kMiB},
      {"cache_max_mib: -5\n", "cache_max_mib" + kMiB},
      {"log_retention_days: 106752\n", "log_retention_days is outside the supported range"},
      {"log_retention_days: -1\n", "log_retention_days is outside the supported range"},
      {"log_retention_days: 106751\n", ""},
      {"agent: {model_idle_timeout_seconds: -1}\n",
       "agent.model_idle_timeout_seconds must be between 0 and 86400"},
      {"agent: {model_idle_timeout_seconds: 86401}\n",
       "agent.model_idle_timeout_seconds must be between 0 and 86400"},
      {"agent: {model_idle_timeout_seconds: 86400}\n", ""},
  };
  // The whole message is compared: limit errors name the key but, unlike parse errors, carry no
  // file path.
  for (const Case& c : cases) {
    auto cfg = LoadText(c.yaml);
    if (c.want.empty()) {
      PLUVO_EXPECT_OK(cfg) << c.yaml << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.ok()) << c.yaml;
      EXPECT_EQ(cfg.error().Message(), c.want);
    }
  }
}

// Lines count from 1 and point at the offending value, even inside a nested record. A quoted
// "9000" is a string and is not converted, and 3000000000 is refused for port because it exceeds
// the int maximum of 2147483647. A repeated key is an error that names both lines, not a silent
// last-one-wins.
TEST_F(LoadTest, TypeMismatchesFailWithTheFileAndLine) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"host: h\nlog_level: info\nport: \"9000\"\n",
       "yaml: line 3: cannot unmarshal !!str `9000` into int"},
      {"port: abc\n", "yaml: line 1: cannot unmarshal !!str `abc` into int"},
      {"port: 3000000000\n", "yaml: line 1: cannot unmarshal !!int `3000000000` into int"},
      {"port: 80.5\n", "yaml: line 1: cannot unmarshal !!float `80.5` into int"},
      {"database:\n  max_open_conns: many\n",
       "yaml: line 2: cannot unmarshal !!str `many` into int"},
      {"database: sqlite\n", "yaml: line 1: cannot unmarshal !!str `sqlite` into DatabaseConfig"},
      {"agent:\n  model_idle_timeout_seconds: soon\n",
       "yaml: line 2: cannot unmarshal !!str `soon` into int64"},
      {"model_platforms: quorvel\n",
       "yaml: line 1: cannot unmarshal !!str `quorvel` into list of strings"},
      {"host: [a]\n", "yaml: line 1: cannot unmarshal !!seq into string"},
      {"just text\n", "yaml: line 1: cannot unmarshal !!str `just text` into ServerConfig"},
      {"port: 1\nport: 2\n", "yaml: line 2: mapping key \"port\" already defined at line 1"},
      {"a: b: c\n", "yaml: line 1: illegal map value"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadText(c.yaml);
    ASSERT_FALSE(cfg.ok()) << c.yaml;
    // LoadText has already set path_ for this case, so the prefix names the file just read.
    EXPECT_EQ(cfg.error().Message(), "parsing config " + path_ + ": " + c.want) << c.yaml;
  }
}

TEST_F(LoadTest, UnreadableFilesAreReportedAndLeftAlone) {
  std::string missing = dir_.path() + "/missing.yaml";
  auto cfg = Load(missing, MapLookup({}));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(),
            "reading config " + missing + ": open " + missing + ": no such file or directory");

  // A directory must fail at the read step and be reported as such; only the start of the message
  // is compared.
  auto directory = Load(dir_.path(), MapLookup({}));
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(directory.error().Message(), HasSubstr("reading config " + dir_.path() + ": read"));

  // The text is a single YAML comment, which would load as an empty configuration, so size alone
  // causes the refusal. With the leading "# " and the newline it is three bytes over the limit.
  auto huge = LoadText("# " + std::string(kMaxConfigFileBytes, 'x') + "\n");
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error().Message(), HasSubstr("file is larger than"));
}

TEST_F(LoadTest, DatabaseEnvironmentIsAppliedWithAndWithoutAFile) {
  // A variable that is set but empty is an error, not the same as an unset one, and it is checked
  // even when no file is given.
  auto bad = Load("", MapLookup({{"QUORVEL_DB_MAX_OPEN_CONNS", ""}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "QUORVEL_DB_MAX_OPEN_CONNS must be a nonnegative integer");

  // The driver comes from the file and the DSN from the environment. Neither gives an
  // open-connection limit or a lifetime, so 16 and 300 are filled in, while the file's 2 idle
  // connections are kept.
  auto cfg = LoadText("database: {driver: postgres, max_idle_conns: 2}\n",
                      MapLookup({{"QUORVEL_POSTGRES_DSN", "postgres://u:pw@h/d"}}));
  PLUVO_ASSERT_OK(cfg);
  EXPECT_EQ(cfg->database.driver, "postgres");
  EXPECT_EQ(cfg->database.dsn, "postgres://u:pw@h/d");
  EXPECT_EQ(cfg->database.max_open_conns, 16);
  EXPECT_EQ(cfg->database.max_idle_conns, 2);
  EXPECT_EQ(cfg->database.conn_max_lifetime_seconds, 300);

  // Choosing postgres in the file is not enough, since the DSN is taken only from the environment.
  auto no_dsn = LoadText("database: {driver: postgres}\n");
  ASSERT_FALSE(no_dsn.ok());
  EXPECT_EQ(no_dsn.error().Message(), "QUORVEL_POSTGRES_DSN is required for postgres");
}

}  // namespace
}  // namespace pluvo::config
