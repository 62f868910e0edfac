#include "services/server/internal/repository/postgres/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/unique_fd.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/postgres/process.h"

namespace pluvo::repository {
namespace {

using namespace std::chrono_literals;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

TEST(StripPostgresPasswordTest, RemovesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* dsn;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"postgres://app:s3cret@db.example:5432/pluvo?sslmode=require&application_name=web",
       "postgres://app@db.example:5432/pluvo?application_name=web&sslmode=require"},
      {"postgresql://app@db.example/pluvo?password=s3cret&connect_timeout=3",
       "postgresql://app@db.example/pluvo?connect_timeout=3"},
      // libpq reads "+" as itself and "%20" as a blank: both survive the rewrite.
      {"postgres://app:pw@h/db?options=-c%20search_path%3Dx+y",
       "postgres://app@h/db?options=-c%20search_path%3Dx%2By"},
      {"postgres://h/db?sslpassword=", "postgres://h/db?sslpassword="},
      // The pair and the blank before it become one blank; the blank after it stays.
      {"host=db user=app password=s3cret dbname=pluvo", "host=db user=app  dbname=pluvo"},
      {"password=s3cret host=db", "  host=db"},
      {"host=db password = 's3 c\\'ret' dbname=pluvo", "host=db  dbname=pluvo"},
      {"host=db password=s3\\ cret", "host=db "},
      // A quoted value of another keyword that looks like a pair stays untouched.
      {"host=db application_name='x password=y' password=z",
       "host=db application_name='x password=y' "},
  };
  for (const Case& c : cases) {
    auto got = internal::StripPostgresPassword(c.dsn);
    PLUVO_ASSERT_OK(got) << c.dsn << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.dsn;
  }
}

TEST(StripPostgresPasswordTest, RefusesEncryptedClientKeysAndMalformedStrings) {
  struct Case {
    const char* dsn;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"postgres://app:pw@h/db?sslpassword=k3y",
       "encrypted client-key passwords require an operator-managed PostgreSQL backup"},
      {"host=h sslpassword=k3y password=pw",
       "encrypted client-key passwords require an operator-managed PostgreSQL backup"},
      {"host=h password='unterminated", "invalid PostgreSQL connection configuration"},
      {"postgres://app:pw@h/db?bogus=1", "invalid PostgreSQL connection configuration"},
  };
  for (const Case& c : cases) {
    auto got = internal::StripPostgresPassword(c.dsn);
    ASSERT_FALSE(got.ok()) << c.dsn;
    EXPECT_EQ(got.error().Message(), c.want) << c.dsn;
  }
}

TEST(FindPostgresToolTest, SearchPathFirstThenTheNewestVersionDirectory) {
  sqldb::testing::TempDir dir;
  std::string path_dir = dir.path() + "/bin";
  std::string root = dir.path() + "/versions";
  for (const std::string& d : {path_dir, root, root + "/9.6", root + "/9.6/bin", root + "/13",
                               root + "/13/bin", root + "/15", root + "/notes"}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  }
  WriteExecutable(root + "/9.6/bin/pg_dump", "#!/bin/sh\n");
  WriteExecutable(root + "/13/bin/pg_dump", "#!/bin/sh\n");
  std::ofstream(path_dir + "/pg_restore") << "not executable";

  // Version 15 has no pg_dump: the next newer one that has it wins, 13 over 9.6.
  EXPECT_EQ(internal::FindPostgresTool("pg_dump", path_dir, root), root + "/13/bin/pg_dump");
  EXPECT_EQ(internal::FindPostgresTool("pg_restore", path_dir, root), std::nullopt);
  WriteExecutable(path_dir + "/pg_dump", "#!/bin/sh\n");
  EXPECT_EQ(internal::FindPostgresTool("pg_dump", "relative:" + path_dir, root),
            path_dir + "/pg_dump");
  EXPECT_EQ(internal::FindPostgresTool("pg_dump", "", dir.path() + "/missing"), std::nullopt);
}

TEST(PostgresToolEnvTest, KeepsOnlyAllowedNamesAndReplacesThePassword) {
  std::vector<std::string> env = internal::PostgresToolEnv(
      {"PATH=/usr/bin", "HOME=/home/u", "LC_ALL=C.UTF-8", "PGHOST=db", "PGPASSFILE=/p",
       "PGPASSWORD=old", "QUORVEL_POSTGRES_DSN=postgres://u:pw@h/d",
       "VESK_INTERNAL_API_TOKEN=t0ken", "AWS_SECRET_ACCESS_KEY=k", "NOEQUALS"},
      "new");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "LC_ALL=C.UTF-8",
                                           "PGHOST=db", "PGPASSFILE=/p", "PGPASSWORD=new"}));
}

TEST(PostgresToolTest, PasswordTravelsOnlyInTheEnvironment) {
  ::setenv("QUORVEL_POSTGRES_DSN", "postgres://app:s3cret@h/db", 1);
  ::setenv("VESK_INTERNAL_API_TOKEN", "t0ken", 1);
  config::DatabaseConfig cfg{.driver = "postgres", .dsn = "postgres://app:s3cret@h/db"};
  auto cmd = PostgresTool(cfg, "pg_dump", {"--format=custom"});
  PLUVO_ASSERT_OK(cmd);
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"--no-password", "--dbname=postgres://app@h/db",
                                                 "--format=custom"}));
  EXPECT_TRUE(Contains(cmd->env, "PGPASSWORD=s3cret"));
  for (const std::string& entry : cmd->env) {
    EXPECT_EQ(entry.find("QUORVEL_"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("VESK_"), std::string::npos) << entry;
  }

  // Without a password in the string, the server's PGPASSWORD is what libpq would use.
  ::setenv("PGPASSWORD", "from-env", 1);
  cmd = PostgresTool({.driver = "postgres", .dsn = "host=h user=app"}, "pg_restore", {});
  PLUVO_ASSERT_OK(cmd);
  EXPECT_TRUE(Contains(cmd->env, "PGPASSWORD=from-env"));
  EXPECT_EQ(cmd->args[1], "--dbname=host=h user=app");
}

TEST(PostgresToolTest, MissingToolNamesItself) {
  ::setenv("PATH", "/nonexistent", 1);
  auto cmd = PostgresTool({.driver = "postgres", .dsn = "host=h"}, "pg_nonexistent_tool", {});
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().Message(),
            "pg_nonexistent_tool is required for PostgreSQL backup and restore");
}

TEST(ChildProcessTest, ExactEnvironmentAndRedirectedStreams) {
  sqldb::testing::TempDir dir;
  std::string in_path = dir.path() + "/in";
  std::string out_path = dir.path() + "/out";
  std::ofstream(in_path) << "line one\nline two\n";
  UniqueFd in(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(in && out);
  ChildProcess cat{.path = "/bin/sh",
                   .args = {"-c", "cat; env | sort; echo to-stderr >&2; exit 3"},
                   .env = {"ONLY=this", "PATH=/usr/bin:/bin"}};
  cat.stdin_fd = in.get();
  cat.stdout_fd = out.get();
  auto status = RunChildProcess(Context(), cat);
  PLUVO_ASSERT_OK(status);
  EXPECT_EQ(*status, 3);
  std::string text = ReadWholeFile(out_path);
  EXPECT_NE(text.find("line one\nline two\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ONLY=this"), std::string::npos) << text;
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
  EXPECT_EQ(text.find("to-stderr"), std::string::npos) << text;
}

// Dead, or a zombie waiting for whoever adopted it.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren, 3, ") Z") == 0;
}

TEST(ChildProcessTest, ContextEndKillsTheWholeGroup) {
  testsupport::TempDir dir;
  const std::string pid_file = dir.Join("grandchild.pid");
  // The shell's own child would outlive a kill of the shell alone.
  ChildProcess shell{
      .path = "/bin/sh",
      .args = {"-c", "(sleep 60; touch " + dir.Join("survived") + ") & echo $! > " + pid_file +
                         ".tmp && mv " + pid_file + ".tmp " + pid_file + "; wait"},
      .env = {"PATH=/usr/bin:/bin"}};
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&, cancel = cancel] {
    PLUVO_EXPECT_EVENTUALLY(std::filesystem::exists(pid_file));  // the grandchild runs
    cancel();
  });
  auto start = Clock::now();
  auto status = RunChildProcess(ctx, shell);
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(Is(status.error(), ErrCanceled())) << status.error().Message();
  EXPECT_LT(Clock::now() - start, 30s);
  canceller.join();

  const pid_t grandchild = std::stoi(ReadWholeFile(pid_file));
  PLUVO_EXPECT_EVENTUALLY(ProcessGone(grandchild)) << "a process of the group survived";
  EXPECT_FALSE(std::filesystem::exists(dir.Join("survived")));

  auto missing = RunChildProcess(Context(), {.path = dir.Join("no-such-program")});
  EXPECT_FALSE(missing.ok());
}

TEST(ChildProcessTest, DeadlineEndsTheChildWithTheDeadlineError) {
  ChildProcess shell{.path = "/bin/sh", .args = {"-c", "sleep 60"}, .env = {"PATH=/usr/bin:/bin"}};
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto start = Clock::now();
  auto status = RunChildProcess(ctx, shell);
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(Is(status.error(), ErrDeadlineExceeded())) << status.error().Message();
  EXPECT_LT(Clock::now() - start, 30s);  // not the child's minute
}

}  // namespace
}  // namespace pluvo::repository
