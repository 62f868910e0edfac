/*
 * Exercises the transfer store against real temporary directories and checks its results on disk
 * as well as through its own calls. The tests open a store on a directory, act through it, then
 * read journal.json or list the directory with the helpers below. Listing the whole directory is
 * what catches a leftover temporary, which a look at the expected file alone would miss. Journals
 * that Save would not produce are written straight to disk, past the store, before Load or the
 * sweep runs.
 */
#include "services/server/internal/service/browserdownload/transfer_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/write_all.h"
#include "services/server/internal/service/browserdownload/testing_support.h"

namespace pluvo::service::browserdownload {
namespace {

// Names come back sorted because readdir gives no order and the callers compare with ElementsAre,
// which does. Hidden names are kept, so a leftover dot-file temporary fails a test.
std::vector<std::string> StoreFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The stream is a temporary that dies at the end of the statement, so the text is flushed and the
// file closed before the store looks at it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode keeps the bytes as they are, which the exact comparisons with journal text and blob
// bodies need.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BrowserTransferStore, LoadStartsFreshAndSaveRoundTripsCompactSortedJournal) {
  testsupport::TempDir dir;
  // Two levels deep, so opening has to create a parent as well as the directory itself.
  const std::string root = dir.Join("a/desktop-transfers");
  BROWSER_ASSERT_OK_AND_ASSIGN(std::unique_ptr<BrowserTransfers> store, OpenBrowserTransfers(root));
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700);

  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserTransferJournal fresh, store->Load());
  EXPECT_EQ(fresh.version, 1);
  EXPECT_TRUE(fresh.entries.empty());
  EXPECT_TRUE(StoreFiles(root).empty()) << "no journal before the first save";

  BrowserTransferJournal journal;
  // Inserted in the order b, a; the expected text below has a first, so the output follows the ids
  // and not the insertion. It also pins that unset members are left out: the deleted entry has no
  // download key and the other no deleted key.
  journal.entries["bbbbbbbb-0000-0000-0000-000000000000"].deleted = true;
  journal.entries["aaaaaaaa-0000-0000-0000-000000000000"].download =
      BrowserDownload{.id = "aaaaaaaa-0000-0000-0000-000000000000",
                      .status = "pending",
                      .created_at = "t",
                      .updated_at = "t"};
  PLUVO_ASSERT_OK(store->Save(journal));
  EXPECT_EQ(ReadText(root + "/journal.json"),
            R"({"version":1,"entries":{"aaaaaaaa-0000-0000-0000-000000000000":{"download":)"
            R"({"id":"aaaaaaaa-0000-0000-0000-000000000000","status":"pending",)"
            R"("createdAt":"t","updatedAt":"t"}},)"
            R"("bbbbbbbb-0000-0000-0000-000000000000":{"deleted":true}}})");
  ASSERT_EQ(stat((root + "/journal.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(StoreFiles(root), testing::ElementsAre("journal.json"));

  BROWSER_ASSERT_OK_AND_ASSIGN(BrowserTransferJournal back, store->Load());
  // The size is checked first because operator[] on the next line would add a missing entry
  // instead of failing.
  EXPECT_EQ(back.entries.size(), 2u);
  EXPECT_TRUE(back.entries["bbbbbbbb-0000-0000-0000-000000000000"].deleted);
}

TEST(BrowserTransferStore, LoadRefusesBadJournalsAndLeavesThemInPlace) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // empty: loads
  };
  const std::string empty = "{\"version\":1,\"entries\":{}}";
  // Blanks that fill the empty journal up to the cap: 16777216 - 26 = 16777190 of them. Trailing
  // white space is legal, so size alone decides between the last two cases.
  const std::string big(kMaxJournalBytes - empty.size(), ' ');
  std::vector<Case> cases = {
      {"trailing blanks", "{\"version\":1,\"entries\":{}} \n\t", ""},
      {"second value", "{\"version\":1,\"entries\":{}} {}", "invalid transfer journal trailer"},
      {"version 2", "{\"version\":2,\"entries\":{}}", "unsupported transfer journal"},
      {"no entries", "{\"version\":1}", "unsupported transfer journal"},
      {"null entries", "{\"version\":1,\"entries\":null}", "unsupported transfer journal"},
      {"exactly the cap", empty + big, ""},
      {"one byte over", empty + big + " ", "browser transfer journal exceeds supported size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so no journal carries over from the case before.
    testsupport::TempDir dir;
    BROWSER_ASSERT_OK_AND_ASSIGN(std::unique_ptr<BrowserTransfers> store,
                                 OpenBrowserTransfers(dir.path()));
    WriteText(dir.Join("journal.json"), c.content);
    Result<BrowserTransferJournal> loaded = store->Load();
    if (c.message.empty()) {
      PLUVO_EXPECT_OK(loaded);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().Message(), c.message);
    }
    // Checked for accepted and refused journals alike: Load must not repair, truncate or replace
    // what it read.
    EXPECT_EQ(ReadText(dir.Join("journal.json")), c.content);
  }
  testsupport::TempDir dir;
  BROWSER_ASSERT_OK_AND_ASSIGN(std::unique_ptr<BrowserTransfers> store,
                               OpenBrowserTransfers(dir.path()));
  // Kept out of the table because only the refusal is pinned here, not its message.
  WriteText(dir.Join("journal.json"), R"({"version":1,"entries":{},"extra":1})");
  EXPECT_FALSE(store->Load().ok()) << "undeclared keys are refused";
}

TEST(BrowserTransferStore, SaveOverTheCapWritesNothing) {
  testsupport::TempDir dir;
  BROWSER_ASSERT_OK_AND_ASSIGN(std::unique_ptr<BrowserTransfers> store,
                               OpenBrowserTransfers(dir.path()));
  BrowserTransferJournal small;
  PLUVO_ASSERT_OK(store->Save(small));
  const std::string before = ReadText(dir.Join("journal.json"));
  BrowserTransferJournal huge;
  // The id alone is as long as the cap, so the quotes, keys and braces around it push the encoding
  // past the limit.
  huge.last_project_id = std::string(kMaxJournalBytes, 'p');
  Error err = store->Save(huge);
  EXPECT_TRUE(Is(err, ErrTransferHistoryFull)) << err.Message();
  EXPECT_EQ(ReadText(dir.Join("journal.json")), before);
  // The refused save must leave no temporary beside the old journal.
  EXPECT_THAT(StoreFiles(dir.path()), testing::ElementsAre("journal.json"));
}

TEST(BrowserTransferStore, AStagingFileBecomesTheBlobOnlyWhenPublished) {
  testsupport::TempDir dir;
  BROWSER_ASSERT_OK_AND_ASSIGN(std::unique_ptr<BrowserTransfers> store,
                               OpenBrowserTransfers(dir.path()));
  const std::string blob = dir.Join("aaaaaaaa-0000-0000-0000-000000000000.blob");
  // The first pass creates the blob and the second publishes over it, which covers replacement.
  for (std::string body : {std::string("abcd"), std::string("replaced")}) {
    SCOPED_TRACE(body);
    BROWSER_ASSERT_OK_AND_ASSIGN(TransferStaging staging, store->NewStaging());
    ASSERT_EQ(WriteAll(staging.fd.get(), body), 0);
    EXPECT_EQ(staging.name, "") << "the test's file system makes nameless files";
    // False on the first pass, where no blob exists yet; true on the second, where the one holding
    // "abcd" is still in place until the publish.
    EXPECT_EQ(std::ifstream(blob).good(), body != "abcd") << "nothing is named before publishing";
    PLUVO_ASSERT_OK(store->PublishStaged(staging.fd.get(), staging.name,
                                         "aaaaaaaa-0000-0000-0000-000000000000"));
    EXPECT_EQ(ReadText(blob), body);
    EXPECT_THAT(StoreFiles(dir.path()),
                testing::ElementsAre("aaaaaaaa-0000-0000-0000-000000000000.blob"));
  }
  {
    // The scope closes the descriptor without publishing, and for a nameless file that is the
    // whole cleanup.
    BROWSER_ASSERT_OK_AND_ASSIGN(TransferStaging dropped, store->NewStaging());
    ASSERT_EQ(WriteAll(dropped.fd.get(), "partial"), 0);
  }
  EXPECT_THAT(StoreFiles(dir.path()),
              testing::ElementsAre("aaaaaaaa-0000-0000-0000-000000000000.blob"))
      << "a staging file dropped unpublished leaves nothing";

  PLUVO_EXPECT_OK(store->RemoveFile("aaaaaaaa-0000-0000-0000-000000000000"));
  // The blob is already gone by this second call, which must succeed all the same.
  PLUVO_EXPECT_OK(store->RemoveFile("aaaaaaaa-0000-0000-0000-000000000000"));
  EXPECT_TRUE(StoreFiles(dir.path()).empty());

  // What a killed process leaves behind is swept; other files stay.
  WriteText(dir.Join(".transfer-ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "partial");
  WriteText(dir.Join(".journal-ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "{");
  WriteText(dir.Join("journal.json"), "{}");
  // Nothing in this test is staged or being saved at this point, as the sweep requires.
  store->SweepTemporaries();
  EXPECT_THAT(StoreFiles(dir.path()), testing::ElementsAre("journal.json"));
}

}  // namespace
}  // namespace pluvo::service::browserdownload
