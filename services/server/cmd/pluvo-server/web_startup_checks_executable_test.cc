// The web target's start checks through the real executable: a setting that would surface
// only to users (an origin, the account service's address, the secrets key, the bucket and
// its credentials, the database login) ends the start with one line naming the variable to
// fix, and the process exits non-zero instead of serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/url.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace pluvo::cmd::web_startup_checks {
namespace {

using namespace std::chrono_literals;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCode;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;

const std::string kKeyOne(64, '1');
const std::string kKeyTwo(64, '2');

class WebStartupChecksTest : public ServeTest {
 protected:
  // Runs the web target with extra until it exits and gives its error stream, which must be
  // one line, and checks that it never served.
  std::string Refusal(const std::string& workspace, const std::vector<std::string>& extra) {
    Child child({"--workspace", workspace}, Env(WebTargetEnv(extra)));
    std::optional<int> status = child.Wait(60s);
    if (!status.has_value()) {
      ADD_FAILURE() << "still running; stdout: " << child.Stdout();
      return "";
    }
    EXPECT_EQ(ExitCode(*status), 1) << child.Stderr();
    EXPECT_EQ(child.Stdout().find("Serving workspace"), std::string::npos) << child.Stdout();
    const std::string err = child.Stderr();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
    return err;
  }
};

TEST_F(WebStartupChecksTest, AWrongSettingEndsTheStartWithOneLineNamingIt) {
  testsupport::RefusingPort nobody;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* variable;
  };
  const Case cases[] = {
      {"no web origin", {"QUORVEL_WEB_ORIGIN="}, "QUORVEL_WEB_ORIGIN"},
      {"an origin with a path",
       {"QUORVEL_WEB_ORIGIN=https://studio.example/app"},
       "QUORVEL_WEB_ORIGIN"},
      {"no account address", {"QUORVEL_KOLVANE_API_BASE_URL="}, "QUORVEL_KOLVANE_API_BASE_URL"},
      {"no secrets key", {"QUORVEL_SECRETS_KEY="}, "QUORVEL_SECRETS_KEY"},
      {"a 16-byte secrets key",
       {"QUORVEL_SECRETS_KEY=" + std::string(32, 'a')},
       "QUORVEL_SECRETS_KEY"},
      {"an unknown access key id",
       {"QUORVEL_ASSET_ACCESS_KEY_ID=NOBODY"},
       "QUORVEL_ASSET_ACCESS_KEY_ID"},
      {"a missing bucket", {"QUORVEL_ASSET_BUCKET=no-such-bucket"}, "QUORVEL_ASSET_BUCKET"},
      {"an endpoint nobody answers",
       {"QUORVEL_ASSET_ENDPOINT=" + nobody.Origin()},
       "QUORVEL_ASSET_ENDPOINT"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = Refusal(Workspace() + "-" + std::to_string(n++), c.extra);
    EXPECT_NE(err.find(c.variable), std::string::npos) << err;
    // The secret values never reach the line.
    EXPECT_EQ(err.find(std::string(64, '7')), std::string::npos) << err;
    EXPECT_EQ(err.find("S3RVER"), std::string::npos) << err;
  }
}

class WebStartupOnPostgresTest : public WebStartupChecksTest {
 protected:
  void SetUp() override {
    WebStartupChecksTest::SetUp();
    PLUVO_POSTGRES_TEST_SETUP(pg_);
  }
  std::vector<std::string> OnPostgres(const std::string& dsn, const std::string& key) const {
    return {"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + dsn,
            "QUORVEL_SECRETS_KEY=" + key};
  }

  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
};

TEST_F(WebStartupOnPostgresTest, AnInstanceWithAnotherSecretsKeyIsRefused) {
  Child first({"--workspace", Workspace() + "-one"},
              Env(WebTargetEnv(OnPostgres(pg_->url(), kKeyOne))));
  const int port = BannerPort(first);
  ASSERT_GT(port, 0);
  ASSERT_EQ(Health(port)["data"]["ready"], true) << first.Stderr();

  const std::string err = Refusal(Workspace() + "-two", OnPostgres(pg_->url(), kKeyTwo));
  EXPECT_NE(err.find("QUORVEL_SECRETS_KEY"), std::string::npos) << err;
  EXPECT_EQ(err.find(kKeyOne), std::string::npos) << err;
  EXPECT_EQ(err.find(kKeyTwo), std::string::npos) << err;

  // The refused instance changed nothing: the deployment's key still starts, beside the first.
  Child again({"--workspace", Workspace() + "-three"},
              Env(WebTargetEnv(OnPostgres(pg_->url(), kKeyOne))));
  const int again_port = BannerPort(again);
  ASSERT_GT(again_port, 0);
  EXPECT_EQ(Health(again_port)["data"]["ready"], true) << again.Stderr();
  EXPECT_EQ(Health(port)["data"]["ready"], true);
  EXPECT_EQ(ExitCodeAfterSignal(again, SIGINT, 20s), 0) << again.Stderr();
  EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
}

TEST_F(WebStartupOnPostgresTest, AWrongDatabasePasswordNamesTheRoleAndTheHost) {
  Result<URL> url = ParseURL(pg_->url());
  PLUVO_ASSERT_OK(url);
  ASSERT_TRUE(url->user.has_value());
  const std::string role = url->user->username;
  const std::string host = url->host;
  url->user->password = "not-the-password";
  const std::string err = Refusal(Workspace(), OnPostgres(url->String(), kKeyOne));
  EXPECT_NE(err.find("\"" + role + "\""), std::string::npos) << err;
  EXPECT_NE(err.find(host), std::string::npos) << err;
  EXPECT_NE(err.find("PGPASSWORD"), std::string::npos) << err;
  EXPECT_EQ(err.find("not-the-password"), std::string::npos) << err;
}

// A start that fails for what no setting names (a role that may not create the schema) ends
// the process non-zero, for whatever runs it to start it again, instead of leaving it behind
// its port answering that it is not ready.
TEST_F(WebStartupOnPostgresTest, AStartThatCannotCompleteEndsTheProcessNonZero) {
  Result<URL> url = ParseURL(pg_->url());
  PLUVO_ASSERT_OK(url);
  ASSERT_TRUE(url->user.has_value());
  auto admin = sqldb::testing::PostgresTestDatabase::Connect(pg_->url());
  PLUVO_ASSERT_OK(admin);
  const std::string role = "pluvo_no_schema_" + std::to_string(::getpid());
  PLUVO_ASSERT_OK(
      (*admin)
          ->Exec(Context::Background(), "CREATE ROLE " + role + " LOGIN PASSWORD 'pw-only'")
          .error());
  url->user->username = role;
  url->user->password = "pw-only";
  {
    Child child({"--workspace", Workspace()},
                Env(WebTargetEnv(OnPostgres(url->String(), kKeyOne))));
    const std::optional<int> status = child.Wait(60s);
    EXPECT_TRUE(status.has_value()) << "still running: " << child.Stderr().substr(0, 2000);
    if (status) EXPECT_NE(ExitCode(*status), 0) << child.Stderr();
  }
  (*admin)->Exec(Context::Background(), "DROP OWNED BY " + role).error().Ignore();
  (*admin)->Exec(Context::Background(), "DROP ROLE " + role).error().Ignore();
  PLUVO_EXPECT_OK((*admin)->Close());
}

}  // namespace
}  // namespace pluvo::cmd::web_startup_checks
