// Journals and overlays against a real runtime directory and state database: operations are
// ended at each step as a crash would end them, and a fresh open must finish them.
#include "packages/runtime/handle/operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/make_dirs.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/runtime.h"

namespace pluvo::runtime::handle {
namespace {

namespace fs = std::filesystem;

const Context kCtx = Context::Background();

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode is set. The explicit chmod makes the mode exact whatever the umask, and also resets it on a
// file that already existed. An ASSERT that fails here returns from this helper only; the calling
// test carries on, marked as failed.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(MkdirAll(fs::path(path).parent_path().string(), 0755).ok());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A missing file reads as an empty string, so an absent file shows up as a mismatch in the
// caller's comparison and not as an error of its own.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// lstat looks at the entry itself, so a symbolic link counts as present whatever it points to. Any
// lstat failure reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the nine permission bits and drops the file type: a regular file with st_mode 0100640
// gives 0640. Unlike Exists, this follows links.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Only the id and relative_dir vary. relative_dir is what recovery is judged by: a row that still
// says "projects/demo" means an update did not commit, while one naming the candidate tree means
// it did.
store::ProjectRecord Row(const std::string& id, const std::string& relative_dir) {
  return {.id = id,
          .repository = "https://example.invalid/" + id + ".git",
          .revision = "0123abcd",
          .ecosystem = "python",
          .state = "ready",
          .relative_dir = relative_dir,
          .data_relative_dir = "data/" + id,
          .spec_json = "{}",
          .installed_at = Time::FromUnixMilli(1767000000123)};
}

// One open of the runtime handle; Crash lets it go without finishing any journal.
struct Opened {
  // Owns what the three raw pointers below refer to. They are not reset by Crash, so they must not
  // be used after it.
  std::unique_ptr<Runtime> runtime;
  const workspace::Workspace* ws = nullptr;
  store::Store* db = nullptr;
  Operations* ops = nullptr;

  // The journal and its backups stay on disk for the next Open to find. The null check makes a
  // second call harmless.
  void Crash() {
    if (runtime) runtime->Close().Ignore();
    runtime.reset();
  }
};

class OperationsTest : public ::testing::Test {
 protected:
  // A fresh open: everything a journal names is finished before it answers.
  Result<std::unique_ptr<Opened>> Open() {
    auto opened = std::make_unique<Opened>();
    // A journal that cannot be finished surfaces here as a failed open, before the pointers are
    // set; the tests for refused journals read their message from this error.
    PLUVO_ASSIGN_OR_RETURN(opened->runtime, Runtime::Open({.workspace_dir = root_}));
    opened->ws = &opened->runtime->workspace();
    opened->db = &opened->runtime->state();
    opened->ops = &opened->runtime->operations();
    return opened;
  }

  // Built from root_ and not through OperationPath, so it needs no open runtime and also pins
  // where the journal lies on disk.
  std::string Journal(const std::string& id) { return root_ + "/state/operations/" + id + ".json"; }

  // Must stay declared before root_ and catalog_: members are initialised in declaration order,
  // and both call Join on it.
  testsupport::TempDir dir_;
  std::string root_ = dir_.Join("runtime");
  std::string catalog_ = dir_.Join("catalog");
};

// Listed in the order of the steps. Each value implies that all steps before it were done, which
// the nested conditions in the update test rely on.
enum class Crash { kAfterBegin, kAfterFill, kAfterOverlayRecorded, kAfterOverlay, kAfterCommit };

// Every case but the last must end with the old tree, the old row and the user's data; only the
// replaced row turns the outcome around. The overlay both replaces a file and adds one, so rolling
// back has to cover restoring as well as deleting.
TEST_F(OperationsTest, UpdateEndedAtEachStepIsFinishedByTheNextOpen) {
  struct Case {
    Crash crash;
    bool committed;
  };
  const std::vector<Case> cases = {
      {Crash::kAfterBegin, false},           {Crash::kAfterFill, false},
      {Crash::kAfterOverlayRecorded, false}, {Crash::kAfterOverlay, false},
      {Crash::kAfterCommit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.crash));
    // Each case starts from nothing, so that no tree, row or journal of the case before can decide
    // the result.
    fs::remove_all(root_);
    fs::remove_all(catalog_);
    WriteText(catalog_ + "/demo/overlay/data/config.txt", "overlay config");
    WriteText(catalog_ + "/demo/overlay/data/models/added.txt", "overlay addition");
    // Kept outside the block because the name has a random part and is still needed after the
    // first handle is gone.
    std::string candidate;
    {
      Result<std::unique_ptr<Opened>> first = Open();
      PLUVO_ASSERT_OK(first);
      Opened& rt = **first;
      WriteText(rt.ws->ProjectDir("demo") + "/app.txt", "v1");
      // Mode 0640 differs both from the 0600 that the overlay gives its files and from the 0644
      // default of WriteText, so a roll-back that restored the bytes but not the mode would be
      // caught.
      WriteText(rt.ws->DataDir("demo") + "/config.txt", "user config", 0640);
      PLUVO_ASSERT_OK(rt.db->CreateProject(kCtx, Row("demo", "projects/demo")));

      // The update, ended where the case says.
      Result<Operations::Begun> begun = rt.ops->BeginInstall("demo", Row("demo", "projects/demo"));
      PLUVO_ASSERT_OK(begun);
      // A row was passed, so the new tree gets a hidden upgrade name next to the live one and
      // "projects/demo" stays untouched until the commit.
      candidate = begun->journal.candidate;
      EXPECT_TRUE(candidate.starts_with("projects/.demo-upgrade-")) << candidate;
      // The journal has to be there before the caller creates the tree; otherwise a crash while
      // filling it would leave a directory that no record names.
      EXPECT_TRUE(Exists(Journal("demo")));
      if (c.crash != Crash::kAfterBegin) {
        WriteText(begun->tree + "/app.txt", "v2");
        if (c.crash != Crash::kAfterFill) {
          if (c.crash == Crash::kAfterOverlayRecorded) {
            // The hook runs when the journal already lists the overlay files but none has been
            // changed. Its error ends ApplyOverlay and comes back with its message unaltered.
            // Recovery then meets files that still have their old content, or do not exist yet,
            // and must accept both.
            rt.ops->on_overlay_recorded = [] { return Error("crash"); };
          }
          // The spaces and outer slashes are deliberate input: this spelling must find the same
          // subtree as "demo/overlay".
          Error applied = rt.ops->ApplyOverlay(kCtx, begun->journal, catalog_, " /demo/overlay/ ",
                                               rt.ws->DataDir("demo"));
          if (c.crash == Crash::kAfterOverlayRecorded) {
            EXPECT_EQ(applied.Message(), "crash");
          } else {
            PLUVO_ASSERT_OK(applied);
            EXPECT_EQ(ReadText(rt.ws->DataDir("demo") + "/config.txt"), "overlay config");
          }
          // With kAfterOverlay the data has already changed but the row still names
          // "projects/demo", so the next open rolls back. Replacing the row with one that names
          // the candidate is the single step that makes the same state roll forward.
          if (c.crash == Crash::kAfterCommit) {
            PLUVO_ASSERT_OK(rt.db->ReplaceProject(kCtx, Row("demo", candidate)));
          }
        }
      }
      rt.Crash();
    }

    // Nothing calls Recover here: opening alone must have finished the journal by the time it
    // returns.
    Result<std::unique_ptr<Opened>> again = Open();
    PLUVO_ASSERT_OK(again);
    Opened& rt = **again;
    EXPECT_FALSE(Exists(Journal("demo")));
    // The backups go together with the journal, whichever way the operation was finished.
    EXPECT_FALSE(Exists(rt.ops->OperationFiles("demo")));
    Result<store::ProjectRecord> row = rt.db->GetProject(kCtx, "demo");
    PLUVO_ASSERT_OK(row);
    std::string data = rt.ws->DataDir("demo");
    if (c.committed) {
      // Finishing forward removes the old tree but does not rename the new one. The project goes
      // on living under its upgrade name, which is why the row has to carry the path.
      EXPECT_EQ(row->relative_dir, candidate);
      EXPECT_FALSE(Exists(rt.ws->ProjectDir("demo")));
      EXPECT_EQ(ReadText(root_ + "/" + candidate + "/app.txt"), "v2");
      EXPECT_EQ(ReadText(data + "/config.txt"), "overlay config");
      EXPECT_EQ(ReadText(data + "/models/added.txt"), "overlay addition");
      // The catalog file has mode 0644, so this shows that the mode is not taken from the source.
      EXPECT_EQ(ModeOf(data + "/models/added.txt"), 0600u);
    } else {
      EXPECT_EQ(row->relative_dir, "projects/demo");
      EXPECT_EQ(ReadText(rt.ws->ProjectDir("demo") + "/app.txt"), "v1");
      // After kAfterBegin this tree never existed, so the roll-back must also cope with having
      // nothing to delete.
      EXPECT_FALSE(Exists(root_ + "/" + candidate));
      EXPECT_EQ(ReadText(data + "/config.txt"), "user config");
      EXPECT_EQ(ModeOf(data + "/config.txt"), 0640u);
      EXPECT_FALSE(Exists(data + "/models/added.txt"));
    }
    rt.Crash();
  }
}

// Each case plants one entry in the operations directory and expects the open to fail with the
// entry still in place. The tree of the project "other", which two of the journals name, must
// survive as well.
TEST_F(OperationsTest, OpenRefusesJournalsItCannotTrustAndKeepsThem) {
  // A well-formed upgrade name for "demo", so that the case using it fails because of its previous
  // path and not because of its candidate.
  const std::string kUpgrade = "projects/.demo-upgrade-0123456789abcdef";
  struct Case {
    std::string name;      // below the operations directory
    std::string contents;  // empty: a symbolic link
    std::string want;      // the whole message; <journal> stands for the journal's path
  };
  const std::vector<Case> cases = {
      {"notes.txt", "hello", R"(unknown recovery entry "notes.txt"; preserved)"},
      {"demo.json",
       R"({"version":1,"id":"demo","kind":"install","candidate":"projects/demo","extra":1})",
       "read recovery record <journal> (preserved): "},
      {"demo.json", R"({"version":1,"id":"demo","kind":"install","candidate":"projects/demo"} {})",
       "trailing data in recovery record <journal>; preserved"},
      {"demo.json", R"({"version":2,"id":"demo","kind":"install","candidate":"projects/demo"})",
       "unsupported recovery record <journal>; preserved"},
      {"demo.json", R"({"version":1,"id":"other","kind":"install","candidate":"projects/other"})",
       "unsupported recovery record <journal>; preserved"},
      {"demo.json", R"({"version":1,"id":"demo","kind":"rename","candidate":"projects/demo"})",
       "unsupported recovery record <journal>; preserved"},
      {"demo.json",
       R"({"version":1,"id":"demo","kind":"install","previous":"projects/other","candidate":")" +
           kUpgrade + R"("})",
       R"(recover project "demo" using <journal> (files preserved): operation path belongs to )"
       "another project: projects/other"},
      {"demo.json", R"({"version":1,"id":"demo","kind":"install","candidate":"projects/../demo"})",
       R"(recover project "demo" using <journal> (files preserved): invalid operation project )"
       R"(path "projects/../demo")"},
      {"-demo.json", "{}", R"(invalid recovery project "-demo")"},
      {"link.json", "", "recovery entry is a symbolic link: link.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.contents);
    fs::remove_all(root_);
    {
      // This open only lays out the runtime directory. It must be let go before the bad entry is
      // planted, since it is the second open that has to meet it.
      Result<std::unique_ptr<Opened>> first = Open();
      PLUVO_ASSERT_OK(first);
      WriteText((*first)->ws->ProjectDir("other") + "/keep.txt", "other project");
      (*first)->Crash();
    }
    std::string path = root_ + "/state/operations/" + c.name;
    if (c.contents.empty()) {
      WriteText(root_ + "/state/elsewhere.json", "{}");
      // symlink creates no parent directories; in the other branch WriteText takes care of that.
      ASSERT_TRUE(MkdirAll(root_ + "/state/operations", 0700).ok());
      // The target is resolved from the operations directory and lands on state/elsewhere.json,
      // which exists and holds valid JSON. The refusal is therefore due to the link itself and not
      // to a dangling target.
      ASSERT_EQ(::symlink("../elsewhere.json", path.c_str()), 0);
    } else {
      WriteText(path, c.contents, 0600);
    }
    Result<std::unique_ptr<Opened>> again = Open();
    ASSERT_FALSE(again.ok());
    std::string want = c.want;
    if (size_t at = want.find("<journal>"); at != std::string::npos) {
      want.replace(at, 9, path);
    }
    // Only as many characters as want holds are compared, because the message for the unknown
    // field goes on with the JSON parser's own text after "(preserved): ".
    EXPECT_EQ(again.error().Message().substr(0, want.size()), want);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadText(root_ + "/projects/other/keep.txt"), "other project");
  }
}

TEST_F(OperationsTest, OpenPassesOverTemporaryFilesAndBackupDirectories) {
  {
    Result<std::unique_ptr<Opened>> first = Open();
    PLUVO_ASSERT_OK(first);
    (*first)->Crash();
  }
  // The content is not valid JSON, so a successful open shows that the file was not read as a
  // journal. The backup directory below has no journal beside it and must not stop the open
  // either.
  WriteText(root_ + "/state/operations/.atomic-123456", "{half");
  WriteText(root_ + "/state/operations/demo/old/0", "backup");
  Result<std::unique_ptr<Opened>> again = Open();
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(Exists(root_ + "/state/operations/.atomic-123456"));
}

TEST_F(OperationsTest, DataEditedDuringTheOverlayIsNeverOverwritten) {
  WriteText(catalog_ + "/demo/overlay/data/added.txt", "overlay addition");
  WriteText(catalog_ + "/demo/overlay/data/config.txt", "overlay config");
  Result<std::unique_ptr<Opened>> opened = Open();
  PLUVO_ASSERT_OK(opened);
  Opened& rt = **opened;
  std::string config = rt.ws->DataDir("demo") + "/config.txt";
  WriteText(config, "user config", 0640);
  // Without a row the new tree takes the project's own name, as there is no live tree to keep
  // apart from it.
  Result<Operations::Begun> begun = rt.ops->BeginInstall("demo", std::nullopt);
  PLUVO_ASSERT_OK(begun);
  EXPECT_EQ(begun->journal.candidate, "projects/demo");
  WriteText(begun->tree + "/app.txt", "v1");
  // By now the hash of "user config" is recorded as the old content. The edit matches neither that
  // nor the overlay's hash, so both applying and rolling back have to stop at this file.
  rt.ops->on_overlay_recorded = [&] {
    WriteText(config, "edited meanwhile");
    return Error();
  };
  Error applied =
      rt.ops->ApplyOverlay(kCtx, begun->journal, catalog_, "demo/overlay", rt.ws->DataDir("demo"));
  EXPECT_EQ(applied.Message(), "overlay target changed before replacement: " + config);

  // Recovery must fail as a whole and leave everything for another try: the journal, the new tree
  // and the edited file are all checked below.
  Error recovered = rt.ops->Recover("demo");
  EXPECT_EQ(recovered.Message(), "recover project \"demo\" using " + Journal("demo") +
                                     " (files preserved): overlay target changed outside the "
                                     "operation; preserved: " +
                                     config);
  EXPECT_TRUE(Exists(Journal("demo")));
  EXPECT_TRUE(Exists(begun->tree + "/app.txt"));
  EXPECT_EQ(ReadText(config), "edited meanwhile");

  // Once a person puts the file back, the roll-back goes through.
  WriteText(config, "user config", 0640);
  // The content matches the recorded old hash again, so the same journal now completes. No row
  // names the project, so its tree is deleted, and added.txt, which had no original, must be gone
  // too.
  PLUVO_ASSERT_OK(rt.ops->Recover("demo"));
  EXPECT_FALSE(Exists(Journal("demo")));
  EXPECT_FALSE(Exists(begun->tree));
  EXPECT_FALSE(Exists(rt.ws->DataDir("demo") + "/added.txt"));
  EXPECT_EQ(ReadText(config), "user config");
  EXPECT_EQ(ModeOf(config), 0640u);
}

// For a removal the deleted row is the commit. As long as the row exists both trees must come
// home; once it is gone the staged trees are deleted, and the data only if the journal says so.
TEST_F(OperationsTest, RemovalEndedBeforeOrAfterTheRowWentIsFinishedByTheNextOpen) {
  const std::string kStaged = "projects/.demo-remove-0123456789abcdef";
  struct Case {
    std::string label;
    bool moved;      // the trees had moved to their staged names
    bool committed;  // the row was deleted
    bool delete_data;
  };
  // The second case sets delete_data without a commit: the data must survive although the journal
  // asks for its deletion. The last two differ in that flag alone.
  const std::vector<Case> cases = {
      {"journalled only", false, false, false},
      {"moved", true, false, true},
      {"committed", true, true, false},
      {"committed with data", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    {
      Result<std::unique_ptr<Opened>> first = Open();
      PLUVO_ASSERT_OK(first);
      Opened& rt = **first;
      WriteText(rt.ws->ProjectDir("demo") + "/app.txt", "v1");
      WriteText(rt.ws->ProjectCacheDir("demo") + "/wheel", "cached");
      WriteText(rt.ws->DataDir("demo") + "/config.txt", "user config");
      PLUVO_ASSERT_OK(rt.db->CreateProject(kCtx, Row("demo", "projects/demo")));
      // One staged name serves both trees without a clash, because staged is relative to the
      // runtime root and cache_staged to the cache directory.
      ProjectOperation op{.id = "demo",
                          .kind = "remove",
                          .previous = "projects/demo",
                          .staged = kStaged,
                          .cache_staged = kStaged,
                          .had_project = true,
                          .had_cache = true,
                          .delete_data = c.delete_data};
      // Saved before the renames below; a tree moved earlier would have a staged name that no
      // record mentions.
      PLUVO_ASSERT_OK(rt.ops->Save(op));
      if (c.moved) {
        fs::rename(rt.ws->ProjectDir("demo"), root_ + "/" + kStaged);
        fs::rename(rt.ws->ProjectCacheDir("demo"), rt.ws->cache() + "/" + kStaged);
      }
      if (c.committed) {
        PLUVO_ASSERT_OK(rt.db->DeleteProject(kCtx, "demo"));
      }
      rt.Crash();
    }
    Result<std::unique_ptr<Opened>> again = Open();
    PLUVO_ASSERT_OK(again);
    Opened& rt = **again;
    EXPECT_FALSE(Exists(Journal("demo")));
    EXPECT_FALSE(Exists(root_ + "/" + kStaged));
    EXPECT_FALSE(Exists(rt.ws->cache() + "/" + kStaged));
    EXPECT_EQ(Exists(rt.ws->ProjectDir("demo") + "/app.txt"), !c.committed);
    EXPECT_EQ(Exists(rt.ws->ProjectCacheDir("demo") + "/wheel"), !c.committed);
    // Data goes only when both flags are set. For "moved" this is !(false && true), so the file
    // must still be there; for "committed with data" it is !(true && true), so it must not.
    EXPECT_EQ(Exists(rt.ws->DataDir("demo") + "/config.txt"), !(c.committed && c.delete_data));
    rt.Crash();
  }
}

// A staged directory alone is moved home, and a home alone means that nothing had moved. With
// neither, success depends on whether the directory existed at all. With both, neither copy can be
// preferred, so the call fails and leaves the choice open.
TEST(RestoreRemovedDirectoryTest, PutsBackWhatMovedAndRefusesToGuess) {
  testsupport::TempDir dir;
  struct Case {
    std::string label;
    // staged and home say which directories are on disk; existed is what the caller claims about
    // the time before the removal.
    bool staged, home, existed;
    std::string want;  // empty: success; <home> stands for the home path
  };
  const std::vector<Case> cases = {
      {"nothing moved yet", false, true, true, ""},
      {"never existed", false, false, false, ""},
      {"lost", false, false, true, "cannot locate removed directory or its backup: <home>"},
      {"moved", true, false, true, ""},
      {"both present", true, true, true,
       "restore target already exists or cannot be inspected: <home>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string staged = dir.Join(c.label + "-staged");
    std::string home = dir.Join(c.label + "-home");
    if (c.staged) WriteText(staged + "/file", "staged");
    if (c.home) WriteText(home + "/file", "home");
    std::string want = c.want;
    if (size_t at = want.find("<home>"); at != std::string::npos) want.replace(at, 6, home);
    EXPECT_EQ(RestoreRemovedDirectory(staged, home, c.existed).Message(), want);
    if (c.staged && !c.home) {
      EXPECT_EQ(ReadText(home + "/file"), "staged");
      EXPECT_FALSE(Exists(staged));
    }
  }
}

// Each case must be refused while the data directory is still as it was, since the journal can
// only undo files it could record and back up in full.
TEST_F(OperationsTest, OverlayRefusesWhatItCouldNotUndoBeforeTouchingData) {
  struct Case {
    std::string label;
    // Runs after the open, when the data directory exists and the overlay already holds
    // config.txt.
    std::function<void(const std::string& source, const std::string& data)> arrange;
    std::string want;  // <source> and <data> stand for the two directories
  };
  const std::vector<Case> cases = {
      {"link in the source",
       [](const std::string& source, const std::string&) {
         ASSERT_EQ(::symlink("/etc/hostname", (source + "/link.txt").c_str()), 0);
       },
       "overlay source is not a regular file: <source>/link.txt"},
      {"target is a directory",
       [](const std::string&, const std::string& data) {
         ASSERT_TRUE(MkdirAll(data + "/config.txt", 0700).ok());
       },
       "overlay target is not a regular file: <data>/config.txt"},
      {"target below a link",
       [](const std::string& source, const std::string& data) {
         WriteText(source + "/models/m.bin", "weights");
         // The link's target lies beside the data directory, so following it would write outside.
         // The expected message names the link, not the file below it.
         ASSERT_TRUE(MkdirAll(data + "/../elsewhere", 0700).ok());
         ASSERT_EQ(::symlink("../elsewhere", (data + "/models").c_str()), 0);
       },
       "path contains a symbolic link: <data>/models"},
      {"previous contents too large",
       [](const std::string& source, const std::string& data) {
         // The overlay is 16777216 + 14 = 16777230 bytes, within the batch limit, and the old
         // big.bin is exactly at the limit for one file. Old contents come to 33554432 + 16777216
         // = 50331648, and together with the overlay to 67108878: 14 bytes over the backup limit
         // of 67108864. Smaller files would no longer reach this check.
         WriteText(source + "/big.bin", std::string(16777216, 'n'));
         WriteText(data + "/big.bin", std::string(33554432, 'o'));
         WriteText(data + "/config.txt", std::string(16777216, 'o'));
       },
       "overlay backups exceed limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    fs::remove_all(catalog_);
    std::string source = catalog_ + "/demo/overlay/data";
    WriteText(source + "/config.txt", "overlay config");
    Result<std::unique_ptr<Opened>> opened = Open();
    PLUVO_ASSERT_OK(opened);
    Opened& rt = **opened;
    std::string data = rt.ws->DataDir("demo");
    ASSERT_TRUE(MkdirAll(data, 0700).ok());
    c.arrange(source, data);
    std::vector<std::string> before;
    // Lists paths, so a leftover temporary file or a new directory would show as a difference. The
    // iterator does not descend into linked directories by default.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      before.push_back(entry.path().string());
    }
    Result<Operations::Begun> begun = rt.ops->BeginInstall("demo", std::nullopt);
    PLUVO_ASSERT_OK(begun);
    std::string want = c.want;
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"<source>", source}, {"<data>", data}}) {
      if (size_t at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    EXPECT_EQ(rt.ops->ApplyOverlay(kCtx, begun->journal, catalog_, "demo/overlay", data).Message(),
              want);
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      after.push_back(entry.path().string());
    }
    EXPECT_EQ(after, before);
    rt.Crash();
  }
}

TEST_F(OperationsTest, RollBackRefusesAForeignManagedDataRoot) {
  Result<std::unique_ptr<Opened>> opened = Open();
  PLUVO_ASSERT_OK(opened);
  Opened& rt = **opened;
  // The id is "demo" but the data root belongs to "other". The operation is never saved;
  // RestoreOverlay is called on it directly and must refuse the root before it looks at any file.
  ProjectOperation op{.id = "demo",
                      .kind = "install",
                      .candidate = "projects/demo",
                      .data_root = "data/other",
                      .overlay = {{.path = "config.txt", .new_hash = OverlayHash("x")}}};
  EXPECT_EQ(rt.ops->RestoreOverlay(op).Message(), "invalid managed overlay root");
}

TEST(CatalogOverlayTest, CopiesASubtreePlainlyAndRefusesWhatIsNotAFile) {
  testsupport::TempDir dir;
  std::string catalog = dir.Join("catalog");
  WriteText(catalog + "/demo/overlay/source/app/config.yaml", "overlay config");
  // An ordinary file name that merely begins with two dots. A check that took every such prefix
  // for a step to the parent directory would reject it.
  WriteText(catalog + "/demo/overlay/source/..notes", "two dots stay inside");
  ASSERT_TRUE(MkdirAll(catalog + "/demo/overlay/source/empty", 0755).ok());
  std::string dest = dir.Join("tree");
  WriteText(dest + "/app/config.yaml", "old config");

  PLUVO_ASSERT_OK(ApplyCatalogOverlayTarget(catalog, " /demo/overlay/ ", "source", dest));
  EXPECT_EQ(ReadText(dest + "/app/config.yaml"), "overlay config");
  EXPECT_EQ(ModeOf(dest + "/app/config.yaml"), 0600u);
  EXPECT_EQ(ReadText(dest + "/..notes"), "two dots stay inside");
  EXPECT_TRUE(Exists(dest + "/empty"));
  // The whole tree is searched, because a temporary file could be left in any directory that
  // received a file.
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".runtime-overlay-"));
  }

  struct Case {
    std::string root, target, want;
  };
  const std::vector<Case> cases = {
      {"demo/overlay", "data", ""},  // no such subtree
      {"", "source", ""},
      {"demo/overlay", "bin", R"(unsupported catalog overlay target "bin")"},
      {"linked/overlay", "source", R"(catalog overlay path "app/link" is not a regular file)"},
  };
  WriteText(catalog + "/linked/overlay/source/app/a.txt", "a");
  // The link points to a regular file beside it, so it is refused for being a link, not for what
  // it leads to. The message gives the path relative to the copied subtree.
  ASSERT_EQ(::symlink("a.txt", (catalog + "/linked/overlay/source/app/link").c_str()), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyCatalogOverlayTarget(catalog, c.root, c.target, dir.Join("other")).Message(),
              c.want)
        << c.root << " " << c.target;
  }
}

// Directories alone are accepted at any depth, and a data overlay does not matter here. A single
// file below source is enough to fail, and the message gives its path relative to the catalog.
TEST(CatalogOverlayTest, ExternalProjectsTakeOnlyAnEmptySourceOverlay) {
  testsupport::TempDir dir;
  std::string catalog = dir.Join("catalog");
  ASSERT_TRUE(MkdirAll(catalog + "/empty/overlay/source/a/b", 0755).ok());
  WriteText(catalog + "/full/overlay/source/a/file.txt", "x");
  WriteText(catalog + "/dataonly/overlay/data/file.txt", "x");
  struct Case {
    std::string root, want;
  };
  const std::vector<Case> cases = {
      {"empty/overlay", ""},
      {"dataonly/overlay", ""},
      {"full/overlay",
       R"(external catalog projects cannot apply source overlay "full/overlay/source/a/file.txt")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RejectExternalCatalogSourceOverlay(catalog, c.root).Message(), c.want) << c.root;
  }
}

struct LimitCase {
  std::string label;
  std::vector<size_t> sizes;  // one overlay file each
  std::string want;           // empty: applies
};

class OverlayLimitsTest : public OperationsTest {
 protected:
  // Applies one overlay per case to an empty data directory. A refusal must leave nothing behind,
  // so the limits have to be enforced before the first file is written and not while writing.
  void Check(const std::vector<LimitCase>& cases) {
    for (const LimitCase& c : cases) {
      SCOPED_TRACE(c.label);
      fs::remove_all(root_);
      fs::remove_all(catalog_);
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        char name[32];
        // The leading slash joins the name to the directory, and the padding gives every file a
        // distinct name of equal length, from /f00000 on.
        std::snprintf(name, sizeof name, "/f%05zu", i);
        WriteText(catalog_ + "/demo/overlay/data" + name, std::string(c.sizes[i], 'x'));
      }
      Result<std::unique_ptr<Opened>> opened = Open();
      PLUVO_ASSERT_OK(opened);
      Opened& rt = **opened;
      std::string data = rt.ws->DataDir("demo");
      ASSERT_TRUE(MkdirAll(data, 0700).ok());
      Result<Operations::Begun> begun = rt.ops->BeginInstall("demo", std::nullopt);
      PLUVO_ASSERT_OK(begun);
      Error applied = rt.ops->ApplyOverlay(kCtx, begun->journal, catalog_, "demo/overlay", data);
      EXPECT_EQ(applied.Message(), c.want);
      size_t written = 0;
      for (const auto& entry : fs::directory_iterator(data)) {
        (void)entry;
        ++written;
      }
      // On success there is exactly one entry per overlay file, so a leftover temporary file would
      // also break the count; on refusal there must be none.
      EXPECT_EQ(written, c.want.empty() ? c.sizes.size() : 0u);
      rt.Crash();
    }
  }
};

// The file and batch limits are the same number, so the second case also shows that the file's own
// limit is reported. In the third, each file is about half the limit, but 16777216 + 16777217 =
// 33554433 is one byte too many for the batch.
TEST_F(OverlayLimitsTest, FileAndBatchSizes) {
  Check({
      {"one file at the limit", {33554432}, ""},
      {"one byte over", {33554433}, "overlay file exceeds 33554432 bytes"},
      {"batch over", {16777216, 16777217}, "overlay batch exceeds 33554432 bytes"},
  });
}

// Apart, since creating files right after deleting thousands is slow on ext4.
TEST_F(OverlayLimitsTest, FileCountAtTheLimit) {
  // The parentheses matter: they build 4096 elements of value 1, where braces would build the two
  // elements 4096 and 1. One byte per file keeps the sizes far below the other limits.
  Check({{"4096 files", std::vector<size_t>(4096, 1), ""}});
}

// Refused from the walk: no backup of the first 4,096 files is written.
TEST_F(OverlayLimitsTest, FileCountOverTheLimit) {
  Check({{"4097 files", std::vector<size_t>(4097, 1), "too many overlay files"}});
  // Check clears root_ only at the start of a case, so the directory of the refused operation can
  // still be inspected here.
  EXPECT_FALSE(Exists(root_ + "/state/operations/demo/new/0"));
}

}  // namespace
}  // namespace pluvo::runtime::handle
