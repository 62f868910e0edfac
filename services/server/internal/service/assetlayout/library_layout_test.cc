/*
 * Tests the layout rules, the JSON text and the file handling of EnsureLibraryLayout. Valid builds
 * a correct layout for a given version, and most tests then break one thing in it and check which
 * error comes back. The file tests run in a temporary directory with the metadata and library
 * directories side by side, writing a layout by hand where they need an earlier state. Where a
 * call must not write, they compare the file's bytes or inode before and after.
 */
#include "services/server/internal/service/assetlayout/library_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/assetlayout/catalog_root.h"

namespace pluvo::service::assetlayout {
namespace {

namespace testutil = platform::fsutil::testutil;

using testutil::InodeOf;
using testutil::ModeOf;
using testutil::Slurp;
using testutil::WriteText;

// One folder per role of the scope, in role order, the inbox first.
std::vector<LibraryLayoutFolder> FoldersFor(std::string_view scope, size_t count, bool with_inbox) {
  std::vector<LibraryLayoutFolder> folders;
  for (const LayoutRole& role : ScopeRoles(scope)) {
    // count is an upper limit, and a skipped inbox does not use it up: for a project, 3 with the
    // inbox gives inbox, characters and scenes, while 3 without it gives characters, scenes and
    // props.
    if (folders.size() == count) break;
    if (!with_inbox && role.role == kRoleInbox) continue;
    LibraryLayoutFolder f;
    f.name = std::string(role.chinese_name);
    f.id = "folder-" + std::string(role.role);
    f.role = std::string(role.role);
    f.path = std::string(role.english_name);
    folders.push_back(f);
  }
  return folders;
}

// Builds a layout that passes Validate for versions 1 to 4. The tests rely on its folder
// positions: version 4 of a project holds characters at index 0 and scenes at index 1, while
// versions 1 to 3 have the inbox at index 0. Any higher version gets a naming policy but no
// folders.
LibraryLayout Valid(int64_t version, std::string_view scope = kScopeProject) {
  LibraryLayout layout;
  layout.schema_version = version;
  layout.scope = std::string(scope);
  size_t roles = ScopeRoles(scope).size();
  if (version == 1) {
    layout.language = "zh-CN";
    layout.folders = FoldersFor(scope, roles, true);
  } else {
    layout.naming_policy = std::string(kNamingPolicyStableEnglish);
    if (version == 2) layout.folders = FoldersFor(scope, roles, true);
    if (version == 3) layout.folders = FoldersFor(scope, 3, true);
    if (version == 4) layout.folders = FoldersFor(scope, 2, false);
  }
  return layout;
}

// kInvalid and kUnsupported stand for the two sentinels that Validate can return.
enum class Want { kOK, kInvalid, kUnsupported };

// mutate receives a fresh Valid(version) and changes it in place; name is printed when the case
// fails, since all cases share one test.
struct ValidateCase {
  std::string name;
  int64_t version;
  std::function<void(LibraryLayout&)> mutate;
  Want want;
};

TEST(LibraryLayoutValidateTest, Rules) {
  const ValidateCase cases[] = {
      {"v1 baseline", 1, [](LibraryLayout&) {}, Want::kOK},
      {"v2 baseline", 2, [](LibraryLayout&) {}, Want::kOK},
      {"v3 baseline", 3, [](LibraryLayout&) {}, Want::kOK},
      {"v4 baseline", 4, [](LibraryLayout&) {}, Want::kOK},
      {"v4 without folders", 4, [](LibraryLayout& l) { l.folders.clear(); }, Want::kOK},
      {"workspace scope", 4, [](LibraryLayout& l) { l = Valid(3, kScopeWorkspace); }, Want::kOK},
      {"v1 english", 1, [](LibraryLayout& l) { l.language = "en"; }, Want::kOK},
      {"newer version wins over every other fault", 5,
       [](LibraryLayout& l) {
         // The unknown scope alone would give kInvalid, so getting kUnsupported shows that the
         // version is checked first.
         l.schema_version = 5;
         l.scope = "nowhere";
       },
       Want::kUnsupported},
      {"unknown scope", 4, [](LibraryLayout& l) { l.scope = "library"; }, Want::kInvalid},
      {"v1 language fr", 1, [](LibraryLayout& l) { l.language = "fr"; }, Want::kInvalid},
      {"v2 with a language", 2, [](LibraryLayout& l) { l.language = "en"; }, Want::kInvalid},
      {"v4 without naming policy", 4, [](LibraryLayout& l) { l.naming_policy.clear(); },
       Want::kInvalid},
      {"version 0", 4, [](LibraryLayout& l) { l.schema_version = 0; }, Want::kInvalid},
      {"v3 without folders", 3, [](LibraryLayout& l) { l.folders.clear(); }, Want::kInvalid},
      {"v2 with fewer folders than roles", 2, [](LibraryLayout& l) { l.folders.pop_back(); },
       Want::kInvalid},
      {"more folders than roles", 4,
       [](LibraryLayout& l) {
         l.folders = FoldersFor(kScopeProject, 8, false);
         l.folders.push_back(l.folders.back());
         l.folders.back().id = "extra";
       },
       Want::kInvalid},
      {"v2 bound folder", 2, [](LibraryLayout& l) { l.folders[1].bound = true; }, Want::kInvalid},
      {"v3 bound folder", 3, [](LibraryLayout& l) { l.folders[1].bound = true; }, Want::kOK},
      {"v3 bound inbox", 3, [](LibraryLayout& l) { l.folders[0].bound = true; }, Want::kInvalid},
      {"reserved id", 4, [](LibraryLayout& l) { l.folders[0].id = "con.folder"; }, Want::kInvalid},
      {"id ending with a dot", 4, [](LibraryLayout& l) { l.folders[0].id = "a."; }, Want::kInvalid},
      {"path climbing out", 4, [](LibraryLayout& l) { l.folders[0].path = "../x"; },
       Want::kInvalid},
      {"hidden path", 4, [](LibraryLayout& l) { l.folders[0].path = "a/.hidden"; }, Want::kInvalid},
      {"absolute path", 4, [](LibraryLayout& l) { l.folders[0].path = "/etc"; }, Want::kInvalid},
      {"nested path", 4, [](LibraryLayout& l) { l.folders[0].path = "01_Characters/Main"; },
       Want::kOK},
      {"role of the other scope", 4, [](LibraryLayout& l) { l.folders[0].role = "licenses"; },
       Want::kInvalid},
      {"repeated role", 4, [](LibraryLayout& l) { l.folders[1].role = l.folders[0].role; },
       Want::kInvalid},
      {"repeated id", 4, [](LibraryLayout& l) { l.folders[1].id = l.folders[0].id; },
       Want::kInvalid},
      {"paths differing in case", 4, [](LibraryLayout& l) { l.folders[1].path = "01_CHARACTERS"; },
       Want::kInvalid},
      {"v3 without inbox", 3,
       [](LibraryLayout& l) { l.folders = FoldersFor(kScopeProject, 3, false); }, Want::kInvalid},
      {"v4 with inbox", 4, [](LibraryLayout& l) { l.folders = FoldersFor(kScopeProject, 3, true); },
       Want::kInvalid},
  };
  for (const ValidateCase& c : cases) {
    // Built anew for each case, so a mutation cannot leak into the next one.
    LibraryLayout layout = Valid(c.version);
    c.mutate(layout);
    Error err = layout.Validate();
    switch (c.want) {
      case Want::kOK:
        PLUVO_EXPECT_OK(err) << c.name << ": " << err.Message();
        break;
      case Want::kInvalid:
        EXPECT_TRUE(Is(err, domain::ErrInvalidCatalogData)) << c.name << ": " << err.Message();
        break;
      case Want::kUnsupported:
        EXPECT_TRUE(Is(err, domain::ErrUnsupportedCatalogVersion))
            << c.name << ": " << err.Message();
        break;
    }
  }
}

// Comparing the whole text pins the format on disk. The empty name, the empty language and the
// false legacyPreset are left out, while "bound": false stays because that field is not marked
// kOmitEmpty.
TEST(LibraryLayoutEncodeTest, KeyOrderAndOmittedKeys) {
  LibraryLayout layout = Valid(4);
  layout.folders.resize(1);
  layout.folders[0].name.clear();
  // Set so that the key shows up at all; a complete layout omits it.
  layout.initializing = true;
  Result<std::string> text = EncodeLibraryLayout(layout);
  PLUVO_ASSERT_OK(text);
  EXPECT_EQ(*text,
            "{\n  \"schemaVersion\": 4,\n  \"scope\": \"project\",\n"
            "  \"namingPolicy\": \"stable-english\",\n  \"folders\": [\n    {\n"
            "      \"id\": \"folder-characters\",\n      \"role\": \"characters\",\n"
            "      \"path\": \"01_Characters\",\n      \"bound\": false\n    }\n  ],\n"
            "  \"initializing\": true\n}\n");
}

class LibraryLayoutFileTest : public testutil::TempDirTest {
 protected:
  std::string Meta() const { return Path("meta"); }
  std::string Library() const { return Path("library"); }
  std::string LayoutPath() const { return Path("meta/library-layout.json"); }

  // EncodeLibraryLayout does not validate, so this helper can also put a faulty layout on disk.
  void WriteLayout(const LibraryLayout& layout) {
    Result<std::string> text = EncodeLibraryLayout(layout);
    PLUVO_ASSERT_OK(text);
    WriteText(LayoutPath(), *text);
  }
};

// Puts four states at the same path in turn: a link, a directory, cut-off JSON and nothing. The
// last must keep its not-exist error, because EnsureLibraryLayout creates a new layout only on
// that one.
TEST_F(LibraryLayoutFileTest, ReadRefusesWhatIsNotARegularJSONFile) {
  std::filesystem::create_directories(Meta());
  Result<std::string> valid = EncodeLibraryLayout(Valid(4));
  PLUVO_ASSERT_OK(valid);
  WriteText(Path("real.json"), *valid);
  // The link's target is a valid layout, so a refusal can only come from the link itself.
  std::filesystem::create_symlink(Path("real.json"), LayoutPath());
  Result<ConfinedRoot> root = OpenCatalogRoot(Meta());
  PLUVO_ASSERT_OK(root);

  LibraryLayout out;
  Error err = ReadLibraryLayoutRoot(*root, kLayoutFileName, &out);
  EXPECT_EQ(err.Message(), "invalid catalog data: layout is not a regular file");

  std::filesystem::remove(LayoutPath());
  std::filesystem::create_directory(LayoutPath());
  err = ReadLibraryLayoutRoot(*root, kLayoutFileName, &out);
  EXPECT_EQ(err.Message(), "invalid catalog data: layout is not a regular file");

  std::filesystem::remove(LayoutPath());
  WriteText(LayoutPath(), "{\"schemaVersion\": ");
  err = ReadLibraryLayoutRoot(*root, kLayoutFileName, &out);
  EXPECT_TRUE(Is(err, domain::ErrInvalidCatalogData));
  // rfind with position 0 returns 0 only when the message starts with this prefix; the parser's
  // own wording after it is left open.
  EXPECT_EQ(err.Message().rfind("invalid catalog data: decoding layout: ", 0), 0u) << err.Message();

  std::filesystem::remove(LayoutPath());
  err = ReadLibraryLayoutRoot(*root, kLayoutFileName, &out);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
}

TEST_F(LibraryLayoutFileTest, ReadGivesTheLayoutBesideItsValidationError) {
  LibraryLayout layout = Valid(4);
  // The inbox role is known to the scope and still unique here, so decoding works and only the
  // version 4 ban on an inbox fails.
  layout.folders[0].role = "inbox";
  WriteLayout(layout);
  Result<ConfinedRoot> root = OpenCatalogRoot(Meta());
  PLUVO_ASSERT_OK(root);
  LibraryLayout out;
  Error err = ReadLibraryLayoutRoot(*root, kLayoutFileName, &out);
  EXPECT_TRUE(Is(err, domain::ErrInvalidCatalogData));
  // The faulty layout is still handed over, because it is moved into out before Validate runs.
  EXPECT_EQ(out, layout);

  // Keys a newer build may add are not a fault.
  WriteText(LayoutPath(),
            R"({"schemaVersion":4,"scope":"workspace","namingPolicy":"stable-english",)"
            R"("folders":[],"color":"blue"})");
  // "color" matches no entry of kJsonFields and passes because unknown fields are allowed. The
  // changed scope shows that out was overwritten by this second read.
  PLUVO_EXPECT_OK(ReadLibraryLayoutRoot(*root, kLayoutFileName, &out));
  EXPECT_EQ(out.scope, "workspace");
}

TEST_F(LibraryLayoutFileTest, EnsureCreatesANewLibrary) {
  Result<LibraryLayout> layout = EnsureLibraryLayout(Library(), Meta(), kScopeProject);
  PLUVO_ASSERT_OK(layout);
  EXPECT_EQ(layout->schema_version, 4);
  EXPECT_EQ(layout->scope, "project");
  EXPECT_FALSE(layout->initializing);

  EXPECT_EQ(Slurp(LayoutPath()),
            "{\n  \"schemaVersion\": 4,\n  \"scope\": \"project\",\n"
            "  \"namingPolicy\": \"stable-english\",\n  \"folders\": []\n}\n");
  // The directory modes are the ones EnsureLibraryLayout passes to MkdirAll; the file's mode comes
  // from the catalog write.
  EXPECT_EQ(ModeOf(LayoutPath()), 0600u);
  EXPECT_EQ(ModeOf(Meta()), 0700u);
  EXPECT_EQ(ModeOf(Library()), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(Library()));
}

TEST_F(LibraryLayoutFileTest, CompleteLayoutIsReturnedWithoutWritingOrLocking) {
  PLUVO_ASSERT_OK(EnsureLibraryLayout(Library(), Meta(), kScopeWorkspace));
  // Publishing goes through a temporary file, so a rewrite would put a new inode at this path. An
  // unchanged inode therefore shows that nothing was written.
  ino_t before = InodeOf(LayoutPath());

  // Someone else holds the catalog lock: the fast path does not need it.
  Result<ConfinedRoot> root = OpenCatalogRoot(Meta());
  PLUVO_ASSERT_OK(root);
  Result<CatalogLock> held = LockCatalogRoot(*root);
  PLUVO_ASSERT_OK(held);

  // Had this call tried to take the lock, it would have failed as busy, as
  // LockHeldElsewhereStopsCreation shows.
  Result<LibraryLayout> again = EnsureLibraryLayout(Library(), Meta(), kScopeWorkspace);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(InodeOf(LayoutPath()), before);
}

TEST_F(LibraryLayoutFileTest, ForeignOrInvalidLayoutIsNeverRewritten) {
  WriteLayout(Valid(4, kScopeProject));
  std::string original = Slurp(LayoutPath());
  // The file is valid, but it belongs to a project while a workspace is asked for, which is a
  // conflict and not invalid data.
  Result<LibraryLayout> foreign = EnsureLibraryLayout(Library(), Meta(), kScopeWorkspace);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "catalog conflict");
  EXPECT_EQ(Slurp(LayoutPath()), original);

  LibraryLayout invalid = Valid(4);
  // Roles and ids stay unique, so only the repeated path breaks a rule.
  invalid.folders[1].path = invalid.folders[0].path;
  WriteLayout(invalid);
  original = Slurp(LayoutPath());
  Result<LibraryLayout> refused = EnsureLibraryLayout(Library(), Meta(), kScopeProject);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid catalog data");
  EXPECT_EQ(Slurp(LayoutPath()), original);

  LibraryLayout newer = Valid(4);
  // 9 is above kLatestLayoutVersion, so Validate stops at its first check. Like the two cases
  // before it, this ends at the read made without the lock.
  newer.schema_version = 9;
  WriteLayout(newer);
  Result<LibraryLayout> unsupported = EnsureLibraryLayout(Library(), Meta(), kScopeProject);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Message(), "unsupported catalog version");
}

TEST_F(LibraryLayoutFileTest, UnknownScopeIsRefusedBeforeAnythingIsCreated) {
  Result<LibraryLayout> layout = EnsureLibraryLayout(Library(), Meta(), "team");
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().Message(), "invalid catalog data");
  // No metadata directory means the scope was refused before the first MkdirAll.
  EXPECT_FALSE(std::filesystem::exists(Meta()));
}

TEST_F(LibraryLayoutFileTest, InterruptedInitialisationIsCompleted) {
  LibraryLayout layout = Valid(4);
  // Together with the initializing flag, this is the state of a run that stopped after publishing
  // its layout but before making its folders.
  layout.folders[0].bound = true;  // 01_Characters
  layout.initializing = true;
  WriteLayout(layout);
  // The library directory is made by hand because completing an existing layout creates only the
  // bound folders inside it.
  std::filesystem::create_directories(Library());

  Result<LibraryLayout> done = EnsureLibraryLayout(Library(), Meta(), kScopeProject);
  PLUVO_ASSERT_OK(done);
  EXPECT_FALSE(done->initializing);
  EXPECT_TRUE(std::filesystem::is_directory(Library() + "/01_Characters"));
  EXPECT_EQ(ModeOf(Library() + "/01_Characters"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(Library() + "/02_Scenes"));  // not bound

  // Completion may change the one flag and nothing else: the folder stays bound, and the
  // "initializing" key disappears from the text.
  LibraryLayout expected = layout;
  expected.initializing = false;
  Result<std::string> text = EncodeLibraryLayout(expected);
  PLUVO_ASSERT_OK(text);
  EXPECT_EQ(Slurp(LayoutPath()), *text);
}

TEST_F(LibraryLayoutFileTest, BoundFolderBlockedByAFileOrLinkStaysInitialising) {
  LibraryLayout layout = Valid(4);
  layout.folders[0].bound = true;
  layout.initializing = true;
  WriteLayout(layout);
  std::string original = Slurp(LayoutPath());

  // A regular file under the folder's name keeps the directory from being made. The error must
  // leave the stored flag set, or a later call would take the fast path and the folder would stay
  // missing.
  WriteText(Library() + "/01_Characters", "not a folder");
  Result<LibraryLayout> blocked = EnsureLibraryLayout(Library(), Meta(), kScopeProject);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), "invalid catalog data");
  EXPECT_EQ(Slurp(LayoutPath()), original);

  std::filesystem::remove(Library() + "/01_Characters");
  std::filesystem::create_directories(Path("elsewhere"));
  // This link leads to a real directory, so a check that followed links would accept it.
  std::filesystem::create_directory_symlink(Path("elsewhere"), Library() + "/01_Characters");
  Result<LibraryLayout> linked = EnsureLibraryLayout(Library(), Meta(), kScopeProject);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(Is(linked.error(), domain::ErrInvalidCatalogData)) << linked.error().Message();
  EXPECT_EQ(Slurp(LayoutPath()), original);

  // Once the way is clear the next call completes it.
  std::filesystem::remove(Library() + "/01_Characters");
  // The file still says initialising after both failures, which is what makes this call try the
  // folder again.
  PLUVO_ASSERT_OK(EnsureLibraryLayout(Library(), Meta(), kScopeProject));
  EXPECT_TRUE(std::filesystem::is_directory(Library() + "/01_Characters"));
}

TEST_F(LibraryLayoutFileTest, LockHeldElsewhereStopsCreation) {
  std::filesystem::create_directories(Meta());
  Result<ConfinedRoot> root = OpenCatalogRoot(Meta());
  PLUVO_ASSERT_OK(root);
  // The test holds the lock in its own process through a separate root, so the lock also keeps out
  // a second holder within one process.
  Result<CatalogLock> held = LockCatalogRoot(*root);
  PLUVO_ASSERT_OK(held);

  Result<LibraryLayout> layout = EnsureLibraryLayout(Library(), Meta(), kScopeWorkspace);
  ASSERT_FALSE(layout.ok());
  EXPECT_TRUE(Is(layout.error(), domain::ErrCatalogMetadataBusy)) << layout.error().Message();
  // The layout is published only under the lock, so a busy lock leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(LayoutPath()));

  PLUVO_ASSERT_OK(held->Release());
  // The same call succeeds once the lock is free, so the failed attempt left nothing in the way.
  PLUVO_EXPECT_OK(EnsureLibraryLayout(Library(), Meta(), kScopeWorkspace));
}

TEST_F(LibraryLayoutFileTest, MetadataDirectoryThatIsALinkIsRefused) {
  std::filesystem::create_directories(Path("real-meta"));
  std::filesystem::create_directory_symlink(Path("real-meta"), Meta());
  Result<LibraryLayout> layout = EnsureLibraryLayout(Library(), Meta(), kScopeWorkspace);
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().Message(), "invalid catalog data: metadata root is not a directory");
  // An empty target shows that neither a lock file nor a layout was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(Path("real-meta")));
}

}  // namespace
}  // namespace pluvo::service::assetlayout
