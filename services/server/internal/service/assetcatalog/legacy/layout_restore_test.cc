// Restores of real backup directories written by the tests: a good backup lands in the
// staging directory with its modes, and every fault is found before the first write.
#include "services/server/internal/service/assetcatalog/legacy/layout_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the write statement, so all bytes are on the file
// before chmod runs. Setting the mode by chmod rather than at creation keeps the umask out of it
// and allows set-id bits such as 04755. An existing file is truncated and given the new mode too.
void WriteBytes(const std::string& path, const std::string& data, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// A path that cannot be opened gives an empty string, not a failure, so tests for absence use
// fs::exists instead.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask 07777 keeps the set-id and sticky bits beside the permission bits, so a copy left at
// 04755 would not compare equal to 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Size and digest come from the data argument, not from disk, so an entry can describe a file that
// differs or does not exist. The path is inserted without JSON escaping.
std::string FileEntry(const std::string& path, const std::string& data) {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(data.size()) + R"(,"sha256":")" +
         crypto::Sha256Hex(data) + R"("})";
}

// The path goes in unescaped: a caller who wants one backslash in the decoded path must pass two,
// as the "backslash" case does.
std::string DirEntryJson(const std::string& path) {
  return R"({"path":")" + path + R"(","directory":true,"size":0})";
}

// backup/ manifest.json, workspace.sqlite, files/projects/p1/a.png (0640),
//         files/projects/p1/.quorvel-pluvo/asset-catalog-state.json, files/empty/
class LayoutRestoreTest : public ::testing::Test {
 protected:
  // The umask is fixed so that modes do not depend on the environment. Under 022 a directory made
  // with default permissions would be 0755, which makes the 0700 checks on restored directories
  // meaningful.
  void SetUp() override {
    ::umask(022);
    fs::create_directories(output_);
    WriteBytes(Backup("workspace.sqlite"), "SQLite format 3 db", 0600);
    WriteBytes(Backup("files/projects/p1/a.png"), "png bytes", 0640);
    WriteBytes(Backup("files/projects/p1/.quorvel-pluvo/asset-catalog-state.json"), "{}");
    // No file lies below this directory, so only its own manifest entry can bring it into the
    // output.
    fs::create_directories(Backup("files/empty"));
    // Parents are listed before their children, but "projects/p1/.quorvel-pluvo" has no entry of
    // its own: the restore has to create it as the parent of the state file. The database is left
    // out here because WriteManifest puts it in a separate field.
    entries_ = {DirEntryJson("projects"), DirEntryJson("projects/p1"),
                FileEntry("projects/p1/a.png", "png bytes"),
                FileEntry("projects/p1/.quorvel-pluvo/asset-catalog-state.json", "{}"),
                DirEntryJson("empty")};
    WriteManifest();
  }

  // Rebuilds the manifest from entries_, so a test that edits the list must call this again. The
  // version is inserted as raw JSON. The database digest is taken from the file on disk at this
  // moment, so a test that wants a mismatch must change the database afterwards. The database
  // argument changes only the path that is listed, not the bytes that are hashed.
  void WriteManifest(const std::string& version = "1",
                     const std::string& database = "workspace.sqlite") {
    std::string list;
    for (const std::string& e : entries_) list += (list.empty() ? "" : ",") + e;
    WriteBytes(Backup("manifest.json"),
               R"({"version":)" + version + R"(,"scope":{"kind":"workspace","id":"ws1"},)" +
                   R"("operation":{"id":"op1","stage":"indexed"},"entries":[)" + list +
                   R"(],"database":)" + FileEntry(database, ReadBytes(Backup("workspace.sqlite"))) +
                   "}");
  }

  Error Restore() { return RestoreLayoutBackup(Context::Background(), backup_, output_); }
  // Files whose names start with a dot count as content here. The directory must exist, since
  // fs::is_empty throws for a missing path.
  bool OutputEmpty() const { return fs::is_empty(output_); }
  std::string Backup(const std::string& rel) const { return backup_ + "/" + rel; }
  std::string Output(const std::string& rel) const { return output_ + "/" + rel; }

  // Must stay declared before backup_ and output_, whose initializers call dir_.Join; members are
  // initialized in declaration order.
  testsupport::TempDir dir_;
  std::string backup_ = dir_.Join("backup");
  std::string output_ = dir_.Join("output");
  std::vector<std::string> entries_;
};

TEST_F(LayoutRestoreTest, GoodBackupLandsWithDatabaseOnTopAndModesKept) {
  PLUVO_ASSERT_OK(Restore());
  EXPECT_EQ(ReadBytes(Output("workspace.sqlite")), ReadBytes(Backup("workspace.sqlite")));
  EXPECT_EQ(ReadBytes(Output("projects/p1/a.png")), "png bytes");
  EXPECT_EQ(ReadBytes(Output("projects/p1/.quorvel-pluvo/asset-catalog-state.json")), "{}");
  EXPECT_EQ(ModeOf(Output("projects/p1/a.png")), 0640);
  EXPECT_EQ(ModeOf(Output("workspace.sqlite")), 0600);
  // The list includes the metadata directory that the manifest never names, so implicitly created
  // parents are held to the same 0700 as listed ones.
  for (const char* d : {"projects", "projects/p1", "projects/p1/.quorvel-pluvo", "empty"}) {
    EXPECT_EQ(ModeOf(Output(d)), 0700) << d;
  }
  // The "files/" prefix belongs to the backup only: files/projects/p1/a.png lands at
  // projects/p1/a.png.
  EXPECT_FALSE(fs::exists(Output("files")));
  EXPECT_FALSE(fs::exists(Output("manifest.json")));
}

TEST_F(LayoutRestoreTest, ChangedByteAnywhereNamesTheEntryAndWritesNothing) {
  struct Case {
    std::string file, entry;
  };
  for (const Case& c : {Case{"files/projects/p1/a.png", "projects/p1/a.png"},
                        Case{"workspace.sqlite", "workspace.sqlite"}}) {
    SCOPED_TRACE(c.file);
    std::string original = ReadBytes(Backup(c.file));
    std::string changed = original;
    // Flipping the lowest bit turns "png bytes" into "qng bytes": the size stays 9, so a size
    // comparison cannot notice it and only the checksum can. The manifest is deliberately not
    // rewritten.
    changed[0] ^= 1;
    WriteBytes(Backup(c.file), changed);
    Error err = Restore();
    EXPECT_TRUE(Is(err, domain::ErrCatalogConflict)) << err.Message();
    EXPECT_EQ(err.Message(), "catalog conflict: backup checksum mismatch for " + c.entry);
    EXPECT_TRUE(OutputEmpty());
    // Puts the good bytes back so that the next case has exactly one damaged file.
    WriteBytes(Backup(c.file), original);
  }
}

TEST_F(LayoutRestoreTest, BadManifestsAreInvalidBeforeAnyWrite) {
  // The defaults are the valid values, so a case states only the part of the manifest it spoils.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string version = "1";
    std::string database = "workspace.sqlite";
  };
  // "empty" already stands in the base list, so adding it once more makes the duplicate. The
  // negative size uses the new name "empty2" so that it is not refused as a repeated path.
  const std::vector<Case> cases = {
      {"database listed among the entries", {FileEntry("workspace.sqlite", "x")}},
      {"backslash", {DirEntryJson(R"(projects\\p2)")}},
      {"dot element", {DirEntryJson("projects/./p1")}},
      {"dot dot element", {DirEntryJson("projects/../x")}},
      {"leading slash", {DirEntryJson("/projects")}},
      {"trailing slash", {DirEntryJson("projects/")}},
      {"empty element", {DirEntryJson("projects//p1")}},
      {"repeated path", {DirEntryJson("empty")}},
      {"negative size", {R"({"path":"empty2","directory":true,"size":-1})"}},
      {"version 2", {}, "2"},
      {"other database path", {}, "1", "db.sqlite"},
  };
  const std::vector<std::string> base = entries_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the good list keeps the extra entries of one case from causing the
    // failure of the next.
    entries_ = base;
    entries_.insert(entries_.end(), c.extra.begin(), c.extra.end());
    WriteManifest(c.version, c.database);
    Error err = Restore();
    EXPECT_TRUE(Is(err, domain::ErrInvalidCatalogData)) << err.Message();
    EXPECT_TRUE(OutputEmpty());
  }
}

TEST_F(LayoutRestoreTest, MissingSourceAndUnusableOutputAreRefused) {
  entries_.push_back(DirEntryJson("gone"));
  WriteManifest();
  Error missing = Restore();
  EXPECT_TRUE(missing) << "a directory entry without its files/ counterpart";
  EXPECT_TRUE(OutputEmpty());

  // The bad entry is removed first, so the refusals below can come only from the output directory.
  entries_.pop_back();
  WriteManifest();
  // An empty dot file is the least visible content a directory can have, and it must still count
  // as "not empty".
  WriteBytes(Output(".hidden"), "");
  Error not_empty = Restore();
  EXPECT_TRUE(Is(not_empty, domain::ErrCatalogConflict));
  EXPECT_EQ(not_empty.Message(), "catalog conflict: restore destination is not empty");
  EXPECT_EQ(fs::directory_entry(Output(".hidden")).file_size(), 0u);

  // fs::remove deletes a directory only when it is empty, so the dot file has to go first.
  fs::remove(Output(".hidden"));
  fs::remove(output_);
  EXPECT_TRUE(Restore()) << "a missing output directory";
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(LayoutRestoreTest, CopyRefusesSpecialFilesAndExistingDestinations) {
  Result<ConfinedRoot> backup_root = ConfinedRoot::Open(backup_);
  Result<ConfinedRoot> output_root = ConfinedRoot::Open(output_);
  PLUVO_ASSERT_OK(backup_root.error());
  PLUVO_ASSERT_OK(output_root.error());
  const ConfinedRoot& backup = *backup_root;
  const ConfinedRoot& output = *output_root;
  // This file is in no manifest; CopyLayoutFile is called directly and works without one.
  WriteBytes(Backup("files/tool"), "#!/bin/sh", 04755);
  auto tool = CopyLayoutFile(Context::Background(), backup, "files/tool", output, "tool");
  PLUVO_ASSERT_OK(tool.error());
  EXPECT_EQ(ModeOf(Output("tool")), 0755) << "no set-id bit from a backup";
  // A plain blocking open of a FIFO for reading waits until a writer appears. There is none here,
  // so the copy has to refuse the pipe without waiting on it.
  ASSERT_EQ(::mkfifo(Backup("files/pipe").c_str(), 0600), 0);
  EXPECT_TRUE(
      Is(CopyLayoutFile(Context::Background(), backup, "files/pipe", output, "pipe").error(),
         domain::ErrInvalidCatalogData));

  // Neither "deep" nor "deep/er" exists yet, so the copy has to create both parents.
  auto copied = CopyLayoutFile(Context::Background(), backup, "files/projects/p1/a.png", output,
                               "deep/er/a.png");
  PLUVO_ASSERT_OK(copied.error());
  EXPECT_EQ(copied->sha256, crypto::Sha256Hex("png bytes"));
  EXPECT_EQ(copied->size, 9);
  EXPECT_EQ(ModeOf(Output("deep/er")), 0700);
  EXPECT_TRUE(CopyLayoutFile(Context::Background(), backup, "files/projects/p1/a.png", output,
                             "deep/er/a.png")
                  .error())
      << "the destination is created exclusively";
}

}  // namespace
}  // namespace pluvo::service::assetcatalog::legacy
