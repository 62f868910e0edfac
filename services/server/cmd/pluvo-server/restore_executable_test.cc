// restore-asset-layout through the real executable: the usage line, a damaged backup, a
// destination that is not empty and a good backup extracted into a staging directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

namespace fs = std::filesystem;

// Runs the restore-asset-layout subcommand as a child process and checks its exit code and both
// output streams. The fixture builds a fresh backup whose manifest matches its files, plus an
// empty destination; each test then drops a flag, spoils one side or leaves both alone before
// calling RunRestore. Refusals must exit 1 with text on stderr only, success 0 with text on stdout
// only.
struct RestoreResult {
  int status = -1;
  std::string out;
  std::string err;
};

RestoreResult RunRestore(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"restore-asset-layout"};
  args.insert(args.end(), flags.begin(), flags.end());
  pluvo::cmd::testing::Child child(args, {"PATH=/usr/bin:/bin"});
  child.CloseStdin();
  std::optional<int> status = child.Wait(std::chrono::seconds(20));
  // A child that yields no status within 20 seconds is reported as -1, which equals neither
  // expected code, so a hang fails the test.
  return {status ? pluvo::cmd::testing::ExitCode(*status) : -1, child.Stdout(), child.Stderr()};
}

// Replaces an existing file; the temporary stream closes at the end of the statement, so the bytes
// are written out before a child starts.
void WriteBytes(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Size and digest both come from data, so "clip" gives size 4. The path is inserted unescaped and
// must need no JSON escaping.
std::string Entry(const std::string& path, const std::string& data) {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(data.size()) + R"(,"sha256":")" +
         pluvo::crypto::Sha256Hex(data) + R"("})";
}

// backup/ manifest.json, workspace.sqlite, files/projects/p1/clip.mp4
class RestoreExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(output_);
    WriteBytes(backup_ + "/workspace.sqlite", "database");
    WriteBytes(backup_ + "/files/projects/p1/clip.mp4", "clip");
    // Entry paths are relative to files/, while the database sits beside the manifest.
    WriteBytes(backup_ + "/manifest.json",
               R"({"version":1,"scope":{"kind":"project","id":"p1"},"entries":[)"
               R"({"path":"projects","directory":true,"size":0},)" +
                   Entry("projects/p1/clip.mp4", "clip") + R"(],"database":)" +
                   Entry("workspace.sqlite", "database") + "}");
  }

  // Must stay declared before the two paths, whose initialisers call it.
  pluvo::testsupport::TempDir dir_;
  std::string backup_ = dir_.Join("backup");
  std::string output_ = dir_.Join("output");
};

TEST_F(RestoreExecutableTest, BackupAloneIsTheUsageLine) {
  RestoreResult got = RunRestore({"--backup", backup_});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err,
            "usage: pluvo-server restore-asset-layout --backup <backup-directory> --output "
            "<empty-directory>\n");
  EXPECT_EQ(got.out, "");
}

TEST_F(RestoreExecutableTest, FailuresPrintTheCatalogMessageAndNoSuccessLine) {
  WriteBytes(output_ + "/.keep", "");
  RestoreResult not_empty = RunRestore({"--backup", backup_, "--output", output_});
  EXPECT_EQ(not_empty.status, 1);
  EXPECT_EQ(not_empty.err, "catalog conflict: restore destination is not empty\n");
  EXPECT_EQ(not_empty.out, "");

  // Without this the second run would stop at the same not-empty refusal.
  fs::remove(output_ + "/.keep");
  WriteBytes(backup_ + "/files/projects/p1/clip.mp4", "clİp");
  RestoreResult damaged = RunRestore({"--backup", backup_, "--output", output_});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "catalog conflict: backup checksum mismatch for projects/p1/clip.mp4\n");
  EXPECT_EQ(damaged.out, "");
  // A refused restore must leave nothing behind in the destination.
  EXPECT_TRUE(fs::is_empty(output_));
}

TEST_F(RestoreExecutableTest, GoodBackupIsExtractedWithTheDatabaseOnTop) {
  RestoreResult got = RunRestore({"--backup", backup_, "--output", output_});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Backup verified and extracted. The live workspace has not been replaced.\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(fs::is_regular_file(output_ + "/workspace.sqlite"));
  EXPECT_TRUE(fs::is_regular_file(output_ + "/projects/p1/clip.mp4"));
  struct stat st {};
  ASSERT_EQ(::stat((output_ + "/projects/p1").c_str(), &st), 0);
  // The mask drops the file type bits, leaving exactly owner-only access to compare.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
