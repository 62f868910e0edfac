// A PostgreSQL database of its own for one test, on the throwaway server that
// scripts/test starts (scripts/pg-test-cluster). The server's superuser URL comes in
// PLUVO_TEST_POSTGRES_URL; each test creates a database with a random name and drops it
// afterwards, so tests run in parallel. Without the variable the tests skip.
//
//   class StoreTest : public ::testing::Test {
//     void SetUp() override { PLUVO_POSTGRES_TEST_SETUP(db_); }
//     std::unique_ptr<sqldb::testing::PostgresTestDatabase> db_;
//   };
//   ... db_->url() ...   // "postgres://postgres:...@127.0.0.1:port/pluvo_test_1f2e..."
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/result.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/url.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/postgres_driver.h"

namespace pluvo::sqldb::testing {

inline constexpr char kPostgresURLVariable[] = "PLUVO_TEST_POSTGRES_URL";

class PostgresTestDatabase {
 public:
  // The test server's superuser URL, when one is configured.
  static std::optional<std::string> ServerURL() {
    const char* url = std::getenv(kPostgresURLVariable);
    if (url == nullptr || *url == '\0') return std::nullopt;
    return std::string(url);
  }

  // A pool on the database a URL names (a small one: tests share the server).
  static Result<std::shared_ptr<DB>> Connect(const std::string& url) {
    PLUVO_ASSIGN_OR_RETURN(PostgresConnParams params, ParsePostgresConnString(url));
    params.Set("connect_timeout", "10");
    PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Driver> driver, NewPostgresDriver(std::move(params)));
    return DB::Open(std::move(driver), {.max_open = 4, .max_idle = 2});
  }

  static Result<std::unique_ptr<PostgresTestDatabase>> Create() {
    std::optional<std::string> server = ServerURL();
    if (!server) return Errorf("%s is not set", kPostgresURLVariable);
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
    std::string name = "pluvo_test_" + suffix;
    PLUVO_ASSIGN_OR_RETURN(URL url, ParseURL(*server));
    url.path = "/" + name;
    url.raw_path.clear();
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<DB> admin, Connect(*server));
    // The name is ours (hexadecimal digits), never outside text.
    Error err = admin->Exec(Context(), "CREATE DATABASE " + name).error();
    admin->Close().Ignore();
    if (err) return Errorf("creating test database: %w", err);
    return std::unique_ptr<PostgresTestDatabase>(
        new PostgresTestDatabase(std::move(*server), name, url.String()));
  }

  ~PostgresTestDatabase() { Drop(name_).Ignore(); }

  PostgresTestDatabase(const PostgresTestDatabase&) = delete;
  PostgresTestDatabase& operator=(const PostgresTestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A superuser URL for this database.
  const std::string& url() const { return url_; }
  const std::string& server_url() const { return server_; }

  // Another empty database on the same server, dropped with this one.
  Result<std::string> CreateSibling(const std::string& suffix) {
    std::string name = name_ + "_" + suffix;
    PLUVO_ASSIGN_OR_RETURN(URL url, ParseURL(server_));
    url.path = "/" + name;
    url.raw_path.clear();
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<DB> admin, Connect(server_));
    Error err = admin->Exec(Context(), "CREATE DATABASE " + name).error();
    admin->Close().Ignore();
    if (err) return Errorf("creating test database: %w", err);
    siblings_.push_back(name);
    return url.String();
  }

 private:
  PostgresTestDatabase(std::string server, std::string name, std::string url)
      : server_(std::move(server)), name_(std::move(name)), url_(std::move(url)) {}

  Error Drop(const std::string& name) {
    Result<std::shared_ptr<DB>> admin = Connect(server_);
    if (!admin.ok()) return admin.error();
    std::vector<Error> errs;
    for (const std::string& sibling : siblings_) {
      errs.push_back((*admin)
                         ->Exec(Context(), "DROP DATABASE IF EXISTS " + sibling + " WITH (FORCE)")
                         .error());
    }
    errs.push_back(
        (*admin)->Exec(Context(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").error());
    errs.push_back((*admin)->Close());
    return Join(errs);
  }

  std::string server_;
  std::string name_;
  std::string url_;
  std::vector<std::string> siblings_;
};

}  // namespace pluvo::sqldb::testing

// In a fixture's SetUp (or a test body): skips without a test server, fails when the
// database cannot be created, and otherwise stores it in `var`.
#define PLUVO_POSTGRES_TEST_SETUP(var)                                           \
  do {                                                                           \
    if (!::pluvo::sqldb::testing::PostgresTestDatabase::ServerURL()) {           \
      GTEST_SKIP() << "no PostgreSQL test server: set "                          \
                   << ::pluvo::sqldb::testing::kPostgresURLVariable              \
                   << " (scripts/test starts one with scripts/pg-test-cluster)"; \
    }                                                                            \
    auto pluvo_pg_db_ = ::pluvo::sqldb::testing::PostgresTestDatabase::Create(); \
    PLUVO_ASSERT_OK(pluvo_pg_db_);                                               \
    var = std::move(*pluvo_pg_db_);                                              \
  } while (0)
