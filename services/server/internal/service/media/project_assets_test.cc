// The project reference asset records over real rows, and the file rules against a
// temporary project directory with symbolic links in and out of it.
#include "services/server/internal/service/media/project_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::service::media {
namespace {

namespace fs = std::filesystem;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Missing parent directories are made first, because an ofstream creates only the file itself and
// would fail without a word. Binary mode writes the bytes as given.
void WriteProjectAssetFile(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// Runs each test once per database engine. The project "demo" is registered with a real directory,
// so a relative rel_path in a row can lead to a real file.
class ProjectAssetsTest : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it is
    // checked here before the database members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    project_dir_ = dir_.path() + "/projects/demo";
    media_dir_ = dir_.path() + "/media";
    fs::create_directories(project_dir_);
    repository::projects::WorkspaceProjectModel row;
    row.id = "demo";
    row.name = "demo";
    row.relative_dir = "demo";
    row.project_dir = project_dir_;
    row.storage_mode = "legacy-files";
    // The row has to be stored through repo_ first: assets_ gets its own WorkspaceRepository over
    // the same database and finds the directory of "demo" there.
    PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));
    assets_ = ProjectAssets::NewProjectAssetsFromRepository(
        std::make_shared<repository::media::ProjectAssetRepository>(db_), media_dir_,
        std::make_shared<repository::projects::WorkspaceRepository>(db_), Error());
  }

  // A library asset and the project's reference to it.
  void Reference(const std::string& ref, const std::string& asset, const std::string& kind,
                 const std::string& mime, const std::string& rel_path, int sort_order = 0) {
    // The asset goes in before the reference that names it. The values are pasted into the SQL
    // unescaped, so no argument may hold a single quote. Some columns are fixed on purpose: the
    // parent id has blanks around it, the height is 0, the update time has half a second, and the
    // size is 3 whatever file the test writes.
    ExecAll(
        {"INSERT INTO library_assets (id, project_id, kind, filename, mime_type, size_bytes, "
         "rel_path, width, height, storage_status, created_at, updated_at) VALUES ('" +
             asset + "', 'demo', '" + kind + "', '" + asset + ".bin', '" + mime + "', 3, '" +
             rel_path + "', 64, 0, 'ready', '2026-01-02 03:04:05', '2026-01-02 03:04:05')",
         "INSERT INTO project_reference_assets (id, project_id, asset_id, parent_id, "
         "sort_order, created_at, updated_at) VALUES ('" +
             ref + "', 'demo', '" + asset + "', ' p-1 ', " + std::to_string(sort_order) +
             ", '2026-01-02 03:04:05', '2026-01-02 03:04:06.5')"});
  }

  Result<FoundProjectAsset> Get(const std::string& ref) { return assets_->Get(ctx_, "demo", ref); }

  std::string project_dir_;
  std::string media_dir_;
  std::shared_ptr<ProjectAssets> assets_;
};

// One untidy row shows what a record cleans up. No file is written for it, so listing has to work
// from the row alone.
TEST_P(ProjectAssetsTest, RecordsCarryEscapedContentURLsAndNormalisedTypes) {
  // The blank in the reference id has to come out as %20 in the content URL, and "IMAGE/JPG; q=1"
  // has to lose its parameter, its capitals and the jpg spelling.
  Reference("a b", "asset-1", "image", "IMAGE/JPG; q=1", "refs/a.jpg");
  // Blanks around the project id are dropped before the lookup, so " demo " finds the rows of
  // "demo".
  auto list = assets_->List(ctx_, " demo ");
  PLUVO_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  const ProjectAssetRecord& r = list->front();
  EXPECT_EQ(r.url, "/api/v1/projects/demo/assets/a%20b/content");
  EXPECT_EQ(r.mime_type, "image/jpeg");
  EXPECT_EQ(r.parent_id, "p-1");
  EXPECT_EQ(r.width, 64);
  // A relative rel_path is joined to the project's registered directory.
  EXPECT_EQ(r.file_path, project_dir_ + "/refs/a.jpg");
  // The stored "2026-01-02 03:04:06.5" becomes a UTC time with T and Z, its fraction kept.
  EXPECT_EQ(r.updated_at, "2026-01-02T03:04:06.5Z");

  const std::string json = json::Marshal(*list);
  EXPECT_NE(json.find(R"("sizeBytes":3)"), std::string::npos) << json;
  EXPECT_EQ(json.find("height"), std::string::npos) << json;  // zero values are left out
  EXPECT_EQ(json.find("folderId"), std::string::npos) << json;

  // An unknown reference is an answer with found false, not an error, so callers have to look at
  // both.
  auto missing = Get("nope");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->found);
}

// An id of nothing but slashes counts as no project id, just like a blank one.
TEST_P(ProjectAssetsTest, IdsAreRequired) {
  struct Case {
    std::string project, asset, want;
  } cases[] = {{" ", "a", "project id is required"},
               {"///", "a", "project id is required"},
               {"demo", "  ", "asset id is required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + "|" + c.asset);
    auto got = assets_->Get(ctx_, c.project, c.asset);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(assets_->List(ctx_, "").error().Message(), "project id is required");
}

TEST_P(ProjectAssetsTest, FilesAreServedOnlyFromTheMediaOrProjectDirectory) {
  // This file exists and is readable, so the cases leading to it can fail only because of where it
  // lies.
  const std::string outside = dir_.path() + "/outside/secret.png";
  WriteProjectAssetFile(outside, "top");
  WriteProjectAssetFile(project_dir_ + "/refs/in.png", "png");
  WriteProjectAssetFile(media_dir_ + "/m/in-media.png", "abc");
  fs::create_directories(project_dir_ + "/links");
  fs::create_symlink(outside, project_dir_ + "/links/escape.png");
  // This link stays within the project. It shows that links are judged by where they end and are
  // not refused as such.
  fs::create_symlink(project_dir_ + "/refs/in.png", project_dir_ + "/links/inside.png");

  Reference("in", "a-in", "image", "image/png", "refs/in.png");
  Reference("media", "a-media", "image", "image/png", media_dir_ + "/m/in-media.png");
  Reference("escape", "a-escape", "image", "image/png", "links/escape.png");
  Reference("inside", "a-inside", "image", "image/png", "links/inside.png");
  Reference("abs-out", "a-abs", "image", "image/png", outside);
  // From projects/demo two steps up is the temporary directory, so this path reaches the existing
  // outside file without any link.
  Reference("dotdot", "a-dotdot", "image", "image/png", "../../outside/secret.png");
  Reference("gone", "a-gone", "image", "image/png", "refs/missing.png");
  Reference("none", "a-none", "image", "image/png", "");

  struct Case {
    std::string ref, path, error;
  } cases[] = {
      {"in", project_dir_ + "/refs/in.png", ""},
      {"media", media_dir_ + "/m/in-media.png", ""},
      {"inside", project_dir_ + "/refs/in.png", ""},
      {"escape", "", "project asset escape path is outside allowed roots"},
      {"abs-out", "", "project asset abs-out path is outside allowed roots"},
      {"dotdot", "", "project asset dotdot path is outside allowed roots"},
      {"gone", "", "resolving project asset file: "},
      {"none", "", "project asset none has no file path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = Get(c.ref);
    PLUVO_ASSERT_OK(got);
    ASSERT_TRUE(got->found);
    auto path = assets_->ServeFilePath(got->record);
    if (c.error.empty()) {
      PLUVO_ASSERT_OK(path);
      // The expected path is made canonical as well, since the temporary directory may itself lie
      // behind a link.
      EXPECT_EQ(*path, fs::canonical(c.path).string());
    } else {
      ASSERT_FALSE(path.ok());
      // Only the start is compared, because the message for the missing file goes on with the
      // reason the lookup failed.
      EXPECT_TRUE(path.error().Message().starts_with(c.error)) << path.error().Message();
    }
  }

  // A project directory that is gone is skipped as a root; the media directory still counts.
  fs::remove_all(project_dir_);
  auto media = Get("media");
  PLUVO_ASSERT_OK(media);
  PLUVO_EXPECT_OK(assets_->ServeFilePath(media->record));
}

TEST_P(ProjectAssetsTest, DataURIsUseTheNormalisedTypeAndRefusalsChangeNothing) {
  // The three bytes "abc" encode to YWJj without padding; the two bytes of the next file encode to
  // AQI=, so both endings are covered.
  WriteProjectAssetFile(project_dir_ + "/refs/a.jpg", "abc");
  WriteProjectAssetFile(project_dir_ + "/refs/blob", "\x01\x02");
  Reference("jpg", "a-jpg", "image", "IMAGE/JPG; q=1", "refs/a.jpg");
  // With no type in the row and a kind that suggests none, the data URI falls back to
  // application/octet-stream.
  Reference("blob", "a-blob", "binary", "", "refs/blob");
  auto jpg = Get("jpg");
  PLUVO_ASSERT_OK(jpg);
  EXPECT_THAT(assets_->DataURIValue(jpg->record),
              testsupport::IsOkAndHolds(std::string("data:image/jpeg;base64,YWJj")));
  auto blob = Get("blob");
  PLUVO_ASSERT_OK(blob);
  EXPECT_THAT(assets_->DataURIValue(blob->record),
              testsupport::IsOkAndHolds(std::string("data:application/octet-stream;base64,AQI=")));

  auto update = assets_->Update("demo", "jpg", {.filename = "x.jpg"});
  ASSERT_FALSE(update.ok());
  EXPECT_TRUE(Is(update.error(), domain::ErrAssetLibraryReadOnly));
  auto removed = assets_->Delete("demo", "jpg");
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(Is(removed.error(), domain::ErrAssetLibraryReadOnly));
  // Both references are still listed after the refused update and delete.
  auto list = assets_->List(ctx_, "demo");
  PLUVO_ASSERT_OK(list);
  EXPECT_EQ(list->size(), 2u);
}

// The factory hands out an object even when its setup fails. The error is kept and comes back from
// the reads, so a caller learns of it only there.
TEST_P(ProjectAssetsTest, ConstructionFailuresAreReturnedByEveryRead) {
  auto without_repo =
      ProjectAssets::NewProjectAssetsFromRepository(nullptr, media_dir_, nullptr, Error());
  EXPECT_EQ(without_repo->List(ctx_, "demo").error().Message(), "project asset repository is nil");
  // A plain file stands where a parent directory is needed, so creating the media directory below
  // it fails whatever rights the test runs with.
  WriteProjectAssetFile(dir_.path() + "/plain-file", "x");
  auto bad_dir = ProjectAssets::NewProjectAssetsFromRepository(
      std::make_shared<repository::media::ProjectAssetRepository>(db_),
      dir_.path() + "/plain-file/assets", nullptr, Error());
  auto got = bad_dir->Get(ctx_, "demo", "a");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("creating project asset directory: "))
      << got.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectAssetsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::media
