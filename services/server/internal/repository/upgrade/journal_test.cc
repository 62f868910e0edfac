/*
 * Tests journal writing, validation, selection and cleanup on real files below a temporary
 * directory. The fixture builds a journal that passes validation, and tests alter one property of
 * it to reach a particular refusal or choice. Publish sends it through the production writer, so
 * the reading tests depend on the writing path too. Messages are compared in full, because several
 * refusals would otherwise look alike.
 */
#include "services/server/internal/repository/upgrade/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/upgrade/plan.h"

namespace pluvo::repository::upgrade {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which is why the caller asserts that the
// text is not empty before using back().
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Creates the migrations directory but not app.db itself; the functions under test use the
// database path only to derive other paths.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() + "/app.db";
    migrations_ = db_ + ".migrations";
    fs::create_directories(migrations_);
  }
  // The digest of 64 letters satisfies the length check without belonging to any file. The plan is
  // the current one, which DiscardUnpublishedMigrationCopies requires for a match.
  MigrationJournal Journal(std::string phase = kPhasePrepared) {
    return MigrationJournal{.plan = MigrationPlanDigest(),
                            .target = 25,
                            .phase = std::move(phase),
                            .entries = {{.path = db_,
                                         .role = "workspace",
                                         .version = 24,
                                         .backup = "0.db",
                                         .digest = std::string(64, 'a')}}};
  }
  // The name has to begin with "upgrade-": the directory scan skips other names and
  // ReadMigrationJournal refuses them.
  std::string Publish(const std::string& name, const MigrationJournal& j) {
    std::string dir = migrations_ + "/" + name;
    fs::create_directories(dir);
    PLUVO_EXPECT_OK(WriteMigrationJSON(dir + "/journal.json", JournalJSON(j)));
    return dir + "/journal.json";
  }

  sqldb::testing::TempDir dir_;
  std::string db_, migrations_;
};

TEST_F(JournalTest, WriteIsCompactOrderedWithLineFeedAndLeavesNoTemporary) {
  std::string path = Publish("upgrade-a", Journal());
  std::string text = ReadText(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // rfind with position 0 can match only at the start, so this is a prefix test for the key order.
  EXPECT_EQ(text.rfind("{\"format\":1,\"plan\":", 0), 0u) << text;
  EXPECT_NE(text.find("\"version\":24,\"backup\":\"0.db\",\"digest\":"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The atomic write goes through a temporary file, so anything besides journal.json here would be
  // a leftover.
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    EXPECT_EQ(e.path().filename().string(), "journal.json") << "a temporary file is left";
  }
  Result<MigrationJournal> back = ReadMigrationJournal(path);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->entries[0].digest, std::string(64, 'a'));
}

TEST_F(JournalTest, VersionZeroEntryOmitsBackup) {
  MigrationJournal j = Journal();
  j.entries.push_back({.path = dir_.path() + "/settings.db", .role = "settings", .version = 0});
  std::string text = JournalJSON(j);
  // The closing brace directly after the 0 shows that neither backup nor digest was written. The
  // next line shows that such an entry is still accepted on reading, although an empty backup is
  // refused for other versions.
  EXPECT_NE(text.find("\"role\":\"settings\",\"version\":0}"), std::string::npos) << text;
  PLUVO_EXPECT_OK(ReadMigrationJournal(Publish("upgrade-b", j)));
}

TEST_F(JournalTest, RefusesJournalsOutsideTheirPlaceOrWithBadBackups) {
  const std::string outside = "upgrade journal is outside its managed directory; data preserved";
  const std::string identity = "invalid backup identity; data preserved";
  std::string good = Publish("upgrade-a", Journal());

  // Both copies have valid content and fail on place alone: the first is not below
  // app.db.migrations, the second is in the right directory under the wrong file name.
  fs::create_directories(dir_.path() + "/elsewhere/upgrade-a");
  fs::copy_file(good, dir_.path() + "/elsewhere/upgrade-a/journal.json");
  EXPECT_EQ(
      ReadMigrationJournal(dir_.path() + "/elsewhere/upgrade-a/journal.json").error().Message(),
      outside);
  fs::copy_file(good, fs::path(good).parent_path() / "other.json");
  EXPECT_EQ(ReadMigrationJournal((fs::path(good).parent_path() / "other.json").string())
                .error()
                .Message(),
            outside);

  struct Case {
    std::string backup, digest;
  };
  // Each row breaks one rule and keeps the other field valid: no name, a name with a slash, the
  // directory itself, and a digest one character short.
  const Case bad[] = {{"", std::string(64, 'a')},
                      {"x/0.db", std::string(64, 'a')},
                      {".", std::string(64, 'a')},
                      {"0.db", std::string(63, 'a')}};
  int i = 0;
  for (const Case& c : bad) {
    MigrationJournal j = Journal();
    j.entries[0].backup = c.backup;
    j.entries[0].digest = c.digest;
    // The counter gives each case its own directory, so no case overwrites the journal of another.
    std::string path = Publish(Sprintf("upgrade-bad%d", i++), j);
    EXPECT_EQ(ReadMigrationJournal(path).error().Message(), identity) << c.backup;
  }
}

TEST_F(JournalTest, SelectionAcrossReceiptsAndDirectories) {
  // The version can stay at 0 because the search uses only the path of an entry.
  std::vector<MigrationEntry> entries = {{.path = db_, .role = "workspace"}};
  Result<FoundJournal> none = LoadMigrationJournal(entries);
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->journal);

  Publish("upgrade-done", Journal(kPhaseBusinessWrites));
  std::string open = Publish("upgrade-open", Journal(kPhasePrepared));
  Result<FoundJournal> found = LoadMigrationJournal(entries);
  PLUVO_ASSERT_OK(found);
  // The finished journal sorts first and is selected first, then the unfinished one replaces it.
  EXPECT_EQ(found->path, open);

  // The phases differ, but prepared and validated both count as unfinished, so two upgrades are
  // now open and neither may be chosen.
  Publish("upgrade-open2", Journal(kPhaseValidated));
  EXPECT_EQ(LoadMigrationJournal(entries).error().Message(),
            "workspace databases reference different unfinished upgrades; data preserved");
}

TEST_F(JournalTest, FinishedJournalsWithSameTargetAndOtherPlanConflict) {
  std::vector<MigrationEntry> entries = {{.path = db_, .role = "workspace"}};
  Publish("upgrade-1", Journal(kPhaseBusinessWrites));
  MigrationJournal other = Journal(kPhaseBusinessWrites);
  // Target and phase stay equal, leaving the plan as the only difference; with a higher target one
  // journal would simply win.
  other.plan = std::string(64, 'f');
  Publish("upgrade-2", other);
  EXPECT_EQ(LoadMigrationJournal(entries).error().Message(),
            "workspace databases reference different migration contracts; data preserved");
}

TEST_F(JournalTest, ReceiptsMustNameAnAbsoluteJournal) {
  std::vector<MigrationEntry> entries = {{.path = db_, .role = "workspace"}};
  PLUVO_ASSERT_OK(WriteMigrationJSON(db_ + ".upgrade.json", ReceiptJSON("relative/journal.json")));
  EXPECT_EQ(LoadMigrationJournal(entries).error().Message(),
            "invalid upgrade receipt; data preserved");
  // This replaces the first receipt. The path is absolute and passes the receipt check, but no
  // journal is there, and that must be an error rather than an empty result.
  PLUVO_ASSERT_OK(
      WriteMigrationJSON(db_ + ".upgrade.json", ReceiptJSON(db_ + ".gone/journal.json")));
  EXPECT_FALSE(LoadMigrationJournal(entries).ok());
}

TEST_F(JournalTest, DiscardsOnlyMatchingUnpublishedDirectories) {
  std::vector<MigrationEntry> entries = {{.path = db_, .role = "workspace", .version = 24}};
  MigrationJournal preparing = Journal();
  // Imitates a record written before any backup was made; it must still match, since only path,
  // role and version are compared.
  preparing.entries[0].backup.clear();
  preparing.entries[0].digest.clear();
  auto make = [&](const std::string& name, const MigrationJournal& j) {
    fs::create_directories(migrations_ + "/" + name);
    PLUVO_ASSERT_OK(
        WriteMigrationJSON(migrations_ + "/" + name + "/preparing.json", JournalJSON(j)));
  };
  make("upgrade-same", preparing);
  MigrationJournal older = preparing;
  older.entries[0].version = 23;
  make("upgrade-other-version", older);
  std::string published = Publish("upgrade-published", Journal());
  // The published directory gets a preparing.json that would match, so journal.json is the only
  // thing that keeps it from being deleted.
  fs::copy_file(migrations_ + "/upgrade-same/preparing.json",
                fs::path(published).parent_path() / "preparing.json");
  // Without a preparing.json nothing tells whose directory this is, so it has to survive.
  fs::create_directories(migrations_ + "/upgrade-empty");

  PLUVO_ASSERT_OK(DiscardUnpublishedMigrationCopies(migrations_, entries));
  EXPECT_FALSE(fs::exists(migrations_ + "/upgrade-same"));
  EXPECT_TRUE(fs::exists(migrations_ + "/upgrade-other-version"));
  EXPECT_TRUE(fs::exists(published));
  EXPECT_TRUE(fs::exists(migrations_ + "/upgrade-empty"));
  // A database that was never upgraded has no migrations directory, and cleanup treats that as
  // nothing to do.
  PLUVO_EXPECT_OK(DiscardUnpublishedMigrationCopies(dir_.path() + "/absent", entries));
}

}  // namespace
}  // namespace pluvo::repository::upgrade
