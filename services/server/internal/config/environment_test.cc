/*
 * Checks the environment readers against in-memory maps that stand in for the process environment,
 * so no test depends on the variables of the machine it runs on. The database and asset tests
 * cover replacement, the defaults that normalising fills in, and the exact error texts. The
 * internal API and document MCP tests cover the other rule, where a blank variable yields to the
 * configured value. Results are checked for success or failure with an ASSERT before their value
 * or error is read, because reading the wrong one would not be valid.
 */
#include "services/server/internal/config/environment.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/config/test_env.h"

namespace pluvo::config {
namespace {

using testing::MapLookup;

// The empty driver variable overrides the configured "postgres", and normalising then turns ""
// into "sqlite". The limit of 9 has no variable set and is kept.
TEST(DatabaseFromEnvironmentTest, SetVariablesReplaceFieldsEvenWhenEmpty) {
  DatabaseConfig configured{.driver = "postgres", .max_open_conns = 9};
  auto got = DatabaseFromEnvironment(configured, MapLookup({{"QUORVEL_DB_DRIVER", ""}}));
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->driver, "sqlite");
  EXPECT_EQ(got->max_open_conns, 9);

  // Starts from an empty record, so what is checked below comes from the variables. "+32" shows
  // that an explicit plus sign is accepted.
  auto postgres = DatabaseFromEnvironment({}, MapLookup({
                                                  {"QUORVEL_DB_DRIVER", "postgres"},
                                                  {"QUORVEL_POSTGRES_DSN", " host=db "},
                                                  {"QUORVEL_DB_MAX_OPEN_CONNS", "+32"},
                                                  {"QUORVEL_DB_MAX_IDLE_CONNS", "8"},
                                                  {"QUORVEL_DB_CONN_MAX_LIFETIME_SECONDS", "60"},
                                              }));
  PLUVO_ASSERT_OK(postgres);
  EXPECT_EQ(postgres->dsn, " host=db ");  // not trimmed
  EXPECT_EQ(postgres->max_open_conns, 32);
  EXPECT_EQ(postgres->max_idle_conns, 8);
  EXPECT_EQ(postgres->conn_max_lifetime_seconds, 60);
}

// The first three rows fail while a count is parsed: an empty value, a leading space and a unit
// suffix are all malformed. The last three parse and fail in normalising, among them "-1", which
// is a valid integer but not a valid limit.
TEST(DatabaseFromEnvironmentTest, Failures) {
  // Carries a recognisable password so that the loop can search the error text for it.
  const std::string kSecret = "postgres://user:hunter2@db/app";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The last row has both an unknown driver and a DSN; the expected text fixes that the driver is
  // reported first.
  const Case cases[] = {
      {{{"QUORVEL_DB_MAX_OPEN_CONNS", ""}},
       "QUORVEL_DB_MAX_OPEN_CONNS must be a nonnegative integer"},
      {{{"QUORVEL_DB_MAX_IDLE_CONNS", " 5"}},
       "QUORVEL_DB_MAX_IDLE_CONNS must be a nonnegative integer"},
      {{{"QUORVEL_DB_CONN_MAX_LIFETIME_SECONDS", "1h"}},
       "QUORVEL_DB_CONN_MAX_LIFETIME_SECONDS must be a nonnegative integer"},
      {{{"QUORVEL_DB_MAX_OPEN_CONNS", "-1"}}, "database pool limits must be nonnegative"},
      {{{"QUORVEL_POSTGRES_DSN", kSecret}}, "PostgreSQL DSN requires database driver postgres"},
      {{{"QUORVEL_DB_DRIVER", "mysql"}, {"QUORVEL_POSTGRES_DSN", kSecret}},
       "database driver must be sqlite or postgres"},
  };
  for (const Case& c : cases) {
    auto got = DatabaseFromEnvironment({}, MapLookup(c.env));
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    // Error messages may end up in logs, so the DSN must not be echoed. The check runs for every
    // row, though only the last two set the secret.
    EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos);
  }
}

// The same function is run for both targets, since the defaults and the required fields differ
// between them.
TEST(AssetsFromEnvironmentTest, VariablesReplaceFieldsThenNormaliseForTheTarget) {
  config::assetstorage::Config configured{.backend = "s3", .bucket = "from-file"};
  // Clearing the backend replaces "s3" by "", which becomes "local" for this target. The bucket
  // stays, so normalising does not wipe fields that the local backend was not given by the
  // environment.
  auto local = AssetsFromEnvironment(configured, false, MapLookup({{"QUORVEL_ASSET_STORAGE", ""}}));
  PLUVO_ASSERT_OK(local);
  EXPECT_EQ(local->backend, "local");
  EXPECT_EQ(local->bucket, "from-file");

  // Neither backend nor processor is set, and both come out as "oss". The endpoint loses its
  // trailing slash and the prefix the slashes on both sides, while the secret key passes through
  // unchanged.
  auto web = AssetsFromEnvironment({}, true,
                                   MapLookup({
                                       {"QUORVEL_ASSET_ENDPOINT", "https://oss.example/"},
                                       {"QUORVEL_ASSET_REGION", "r"},
                                       {"QUORVEL_ASSET_BUCKET", "b"},
                                       {"QUORVEL_ASSET_PREFIX", "/tenant/"},
                                       {"QUORVEL_ASSET_ACCESS_KEY_ID", "id"},
                                       {"QUORVEL_ASSET_SECRET_ACCESS_KEY", "secret-value"},
                                   }));
  PLUVO_ASSERT_OK(web);
  EXPECT_EQ(web->backend, "oss");
  EXPECT_EQ(web->processor, "oss");
  EXPECT_EQ(web->endpoint, "https://oss.example");
  EXPECT_EQ(web->prefix, "tenant");
  EXPECT_EQ(web->secret_access_key, "secret-value");

  // With nothing configured, a web target cannot fall back to local storage; the missing endpoint
  // is what gets reported.
  auto missing = AssetsFromEnvironment({}, true, MapLookup({}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "invalid asset storage endpoint");
  // The backend defaults to local here, which the oss processor does not accept.
  auto bad_processor =
      AssetsFromEnvironment({}, false, MapLookup({{"QUORVEL_MEDIA_PROCESSOR", "oss"}}));
  ASSERT_FALSE(bad_processor.ok());
  EXPECT_EQ(bad_processor.error().Message(), "OSS processing requires OSS storage");
}

TEST(InternalAPITest, EnvironmentWinsOverTheFile) {
  // A default-constructed lookup holds no function; it must act like an empty environment.
  EXPECT_EQ(InternalAPIFromLookup(EnvLookup()).url, "");
  InternalAPIConfig env = InternalAPIFromLookup(MapLookup(
      {{"VESK_INTERNAL_API_URL", " http://127.0.0.1:5/ "}, {"VESK_INTERNAL_API_TOKEN", " t "}}));
  EXPECT_EQ(env.url, "http://127.0.0.1:5/");
  EXPECT_EQ(env.token, "t");

  struct Case {
    std::map<std::string, std::string> env;
    std::string file_url, file_token, want_url, want_token;
  };
  // In turn: the environment supplies the URL alone; a blank URL variable falls back to the
  // trimmed file value while the token is overridden; and with nothing but blanks on both sides
  // the results are empty.
  const Case cases[] = {
      {{{"VESK_INTERNAL_API_URL", "http://env"}},
       "http://file",
       "file-token",
       "http://env",
       "file-token"},
      {{{"VESK_INTERNAL_API_URL", "  "}, {"VESK_INTERNAL_API_TOKEN", "env-token"}},
       " http://file ",
       "file-token",
       "http://file",
       "env-token"},
      {{}, " ", "", "", ""},
  };
  for (const Case& c : cases) {
    InternalAPIConfig got = InternalAPIFromConfigLookup(c.file_url, c.file_token, MapLookup(c.env));
    EXPECT_EQ(got.url, c.want_url);
    EXPECT_EQ(got.token, c.want_token);
  }
}

TEST(DocumentMCPFromConfigLookupTest, EachValueFromTheEnvironmentWhenNotBlank) {
  DocumentMCPConfig file{.session_id = "file-session",
                         .run_id = "file-run",
                         .bridge_url = " http://file-bridge ",
                         .bridge_token = "file-token",
                         .role_persona = "writer",
                         .agent_tag = "",
                         .active_document_id = "doc-file",
                         .selection_text = "file selection"};
  // Mixes the cases in one call: set values win, " env-run " is trimmed, the blank bridge token
  // yields to the file, and the unset bridge URL takes the file's value without its spaces. The
  // tag shows an empty file value being filled in.
  DocumentMCPConfig got = DocumentMCPFromConfigLookup(
      file, MapLookup({{"QUORVEL_PLUVO_AGENT_SESSION_ID", "env-session"},
                       {"QUORVEL_PLUVO_AGENT_RUN_ID", " env-run "},
                       {"QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN", "  "},
                       {"QUORVEL_PLUVO_AGENT_TAG", "env-tag"},
                       {"QUORVEL_PLUVO_SELECTION_TEXT", "env selection"}}));
  EXPECT_EQ(got.session_id, "env-session");
  EXPECT_EQ(got.run_id, "env-run");
  EXPECT_EQ(got.bridge_url, "http://file-bridge");
  EXPECT_EQ(got.bridge_token, "file-token");
  EXPECT_EQ(got.role_persona, "writer");
  EXPECT_EQ(got.agent_tag, "env-tag");
  EXPECT_EQ(got.active_document_id, "doc-file");
  EXPECT_EQ(got.selection_text, "env selection");
}

}  // namespace
}  // namespace pluvo::config
