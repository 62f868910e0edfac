// Reading the manifest of a directory that is to be reopened: only a complete project
// directory without links gives its manifest.
#include "services/server/internal/service/projects/existing_manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::service::projects {
namespace {

using platform::fsutil::testutil::TempDirTest;
using platform::fsutil::testutil::WriteText;

// The two raw literals join into one JSON text. "extra" is a key the manifest type does not have,
// so reading this text also shows that unknown keys are accepted.
constexpr char kManifest[] =
    R"({"schemaVersion":2,"projectId":"night-market","name":"夜市","description":"d",)"
    R"("createdAt":"2025-03-14T09:30:15Z","extra":true})";

class ExistingManifestTest : public TempDirTest {
 protected:
  // Lays out the least that passes the entry checks: the manifest file and the two directories.
  // Tests then change one part or pass another manifest.
  void Complete(const std::string& dir, const std::string& manifest = kManifest) {
    WriteText(dir + "/project.media.json", manifest);
    std::filesystem::create_directories(dir + "/work");
    std::filesystem::create_directories(dir + "/library");
  }
  // A failure to open the directory comes back in the same Result, so tests check one value for
  // both steps.
  Result<ProjectManifestFile> Read(const std::string& dir) {
    Result<ConfinedRoot> root = ConfinedRoot::Open(dir);
    if (!root.ok()) return root.error();
    return ReadExistingManifest(*root);
  }
};

TEST_F(ExistingManifestTest, ReadsACompleteDirectory) {
  Complete(Path("p"));
  Result<ProjectManifestFile> m = Read(Path("p"));
  PLUVO_ASSERT_OK(m);
  EXPECT_EQ(m->project_id, "night-market");
  EXPECT_EQ(m->name, "夜市");
  EXPECT_EQ(m->created_at, "2025-03-14T09:30:15Z");
}

// Each case starts from a complete directory and spoils a single thing, so the error can have only
// that cause.
TEST_F(ExistingManifestTest, RefusesIncompleteOrLinkedDirectories) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::string want;  // the exact text, or a prefix ending in ": "
  };
  const std::string manifest_of = R"({"schemaVersion":2,"projectId":"%s","name":"%s"})";
  // Fills the first placeholder with the id and the second with the name. Both searches start at
  // the front, so the id must not contain the placeholder itself.
  auto with = [&](const std::string& id, const std::string& name) {
    std::string text = manifest_of;
    text.replace(text.find("%s"), 2, id);
    text.replace(text.find("%s"), 2, name);
    return text;
  };
  const std::vector<Case> cases = {
      {"work is a link",
       [&](const std::string& d) {
         std::filesystem::remove_all(d + "/work");
         // The link's target is never created. The refusal has to come from the entry being a
         // link, not from what lies behind it.
         ASSERT_EQ(::symlink(Path("elsewhere").c_str(), (d + "/work").c_str()), 0);
       },
       "invalid catalog data"},
      {"manifest is a link",
       [&](const std::string& d) {
         // The linked file holds a valid manifest, so following the link would succeed. Only the
         // link itself can cause the refusal.
         WriteText(Path("outside.json"), kManifest);
         std::filesystem::remove(d + "/project.media.json");
         ASSERT_EQ(::symlink(Path("outside.json").c_str(), (d + "/project.media.json").c_str()), 0);
       },
       "invalid catalog data"},
      {"manifest is a directory",
       [&](const std::string& d) {
         std::filesystem::remove(d + "/project.media.json");
         std::filesystem::create_directories(d + "/project.media.json");
       },
       "invalid catalog data"},
      {"library is a file",
       [&](const std::string& d) {
         std::filesystem::remove_all(d + "/library");
         WriteText(d + "/library", "");
       },
       "invalid catalog data"},
      {"library missing",
       [&](const std::string& d) { std::filesystem::remove_all(d + "/library"); },
       "checking complete project library: "},
      {"schema version 1",
       [&](const std::string& d) {
         WriteText(d + "/project.media.json", R"({"schemaVersion":1,"projectId":"a","name":"n"})");
       },
       "unsupported catalog version"},
      {"invalid id",
       [&](const std::string& d) { WriteText(d + "/project.media.json", with("../x", "n")); },
       "invalid catalog data"},
      {"blank name",
       [&](const std::string& d) { WriteText(d + "/project.media.json", with("a", "  ")); },
       "invalid catalog data"},
  };
  for (const Case& c : cases) {
    // Four letters of the name plus the case's index give each case its own directory. "library is
    // a file" and "library missing" share their letters but become libr3 and libr4.
    const std::string dir = Path(c.name.substr(0, 4) + std::to_string(&c - cases.data()));
    Complete(dir);
    c.spoil(dir);
    Result<ProjectManifestFile> m = Read(dir);
    ASSERT_FALSE(m.ok()) << c.name;
    // A wanted text ending in ": " is only a prefix, because what follows is the wrapped system
    // error. The other texts must match in full.
    if (strings::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(strings::HasPrefix(m.error().Message(), c.want))
          << c.name << ": " << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.want) << c.name;
    }
  }
}

// Callers tell the two refusals apart with Is and not by message, so each sentinel must survive
// the way out through the Result.
TEST_F(ExistingManifestTest, SentinelsAreTestableByIdentity) {
  Complete(Path("old"), R"({"schemaVersion":1,"projectId":"a","name":"n"})");
  EXPECT_TRUE(Is(Read(Path("old")).error(), domain::ErrUnsupportedCatalogVersion));
  Complete(Path("bad"), R"({"schemaVersion":2,"projectId":"","name":"n"})");
  EXPECT_TRUE(Is(Read(Path("bad")).error(), domain::ErrInvalidCatalogData));
}

}  // namespace
}  // namespace pluvo::service::projects
