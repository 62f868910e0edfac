// Asset analysis and library covers over the real ffmpeg, ffprobe and libvips, on files
// made in the run, and the library's metadata queue with the facade as its preparation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetcatalog/metadata_worker.h"
#include "services/server/internal/service/imagepreview/palette.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/video_fixtures_testing.h"

namespace pluvo::service::media {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened reads
// as an empty string, so a comparison with known content fails rather than passes.
std::string SlurpAnalysisFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a facade and a library that refer to each other: the library calls the facade to
// prepare covers, and the facade reads records and files through the library.
class AssetAnalysisTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the base's members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    thumbnails_ = dir_.path() + "/thumbnails";
    // The facade comes first because the library's cover hook captures it. It has no library until
    // SetLibrary below, so nothing may be stored or analysed before that call.
    media_ = Facade({.image_previews = imagepreview::NewService(thumbnails_, 960, 80)});
    assetcatalog::LibraryOptions options = Options();
    std::shared_ptr<const MediaAssets> media = media_;
    // The hook holds its own shared pointer to the facade, not the fixture, so it stays valid
    // wherever the library runs it.
    options.cover = [media](const Context& ctx, const std::string& source, const std::string& kind,
                            const std::string& cover) {
      return media->PrepareLibraryCover(ctx, source, kind, cover);
    };
    library_shared_ = std::make_shared<assetcatalog::Library>(std::move(options));
    media_->SetLibrary(library_shared_);
    fixtures_ = dir_.path() + "/fixtures";
    fs::create_directories(fixtures_);
    covers_ = dir_.path() + "/covers";
    fs::create_directories(covers_);
  }

  // A facade over the test's database with these tools, on the library once it is made.
  std::shared_ptr<MediaAssets> Facade(MediaTools tools) {
    auto facade = std::make_shared<MediaAssets>(MediaAssets::NewMediaAssetsFromRepository(
        std::make_shared<repository::media::MediaAssetRepository>(db_), root_ + "/library", root_,
        std::make_shared<repository::projects::WorkspaceRepository>(db_), Error(),
        std::move(tools)));
    // False only for the facade SetUp makes, which is given its library afterwards. Facades made
    // inside a test share the fixture's library and database and differ only in their tools.
    if (library_shared_) facade->SetLibrary(library_shared_);
    return facade;
  }

  // Returns a value, so it cannot use ASSERT: a failed save is recorded as a test failure and an
  // empty MediaAsset comes back.
  MediaAsset Store(const std::string& bytes, const std::string& name, const std::string& mime) {
    Result<MediaAsset> saved = media_->SaveBytesForProject(bytes, name, mime, "", "", "upload");
    EXPECT_TRUE(saved.ok()) << saved.error().Message();
    return saved.ok() ? *saved : MediaAsset{};
  }
  std::string Fixture(const std::string& name) {
    // The name picks the maker: "tone.m4a" gives audio, and any other name gives a two-second
    // video. The duration checks below rely on that length.
    const std::string path = name == "tone.m4a"
                                 ? testing::MakeAudioFixture(fixtures_, name)
                                 : testing::MakeVideoFixture(fixtures_, name, {.seconds = 2});
    EXPECT_FALSE(path.empty());
    return path;
  }
  // The library's generic cover doubles as the sample image. The tests expect it to be 320 by 240,
  // and get an empty string if it cannot be made.
  static std::string Jpeg() {
    Result<std::string> jpeg = assetcatalog::GenericCover();
    return jpeg.ok() ? *jpeg : "";
  }

  std::shared_ptr<MediaAssets> media_;
  std::shared_ptr<assetcatalog::Library> library_shared_;
  std::string thumbnails_, fixtures_, covers_;
};

// Runs each kind through the same call and checks two things apart: the facts returned about the
// source, and the cover file written to the given path.
TEST_P(AssetAnalysisTest, CoversAndFactsOfEachKind) {
  const std::string text = fixtures_ + "/notes.txt";
  std::ofstream(text) << "plain words";
  const std::string image = fixtures_ + "/still.jpg";
  std::ofstream(image, std::ios::binary) << Jpeg();
  // The flags say which facts a kind has. Audio has a duration but no size or palette, an image
  // has a size and palette but no duration, and text has none of them.
  struct Case {
    std::string kind;
    std::string source;
    int64_t width, height;
    bool duration, palette;
  } cases[] = {
      {"image", image, 320, 240, false, true},
      {"video", Fixture("clip.mp4"), 320, 240, true, true},
      {"audio", Fixture("tone.m4a"), 0, 0, true, false},
      {"text", text, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string cover = covers_ + "/" + c.kind + ".jpg";
    Result<domain::CatalogMediaInfo> info =
        media_->PrepareLibraryCover(ctx_, c.source, c.kind, cover);
    PLUVO_ASSERT_OK(info);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    // Compares two booleans, so a kind without a duration must report at most 0.5 seconds and one
    // with a duration must report more.
    EXPECT_EQ(info->duration_seconds > 0.5, c.duration) << info->duration_seconds;
    EXPECT_EQ(info->palette_version, c.palette ? 2 : 0);
    EXPECT_EQ(imagepreview::ValidPaletteColor(info->palette_color), c.palette);
    // Preparation leaves the status empty. The values "ready" and "failed" show up only after the
    // library's queue has processed an asset, as the last test checks.
    EXPECT_EQ(info->metadata_status, "");
    // Analysing the cover also proves that it decodes as a picture, whichever kind it was made
    // for.
    Result<imagepreview::Palette> picture = imagepreview::AnalyzePaletteFile(cover);
    PLUVO_ASSERT_OK(picture);
    EXPECT_LE(picture->width, 640);
    if (!c.palette) {
      // The generic cover, byte for byte.
      EXPECT_EQ(SlurpAnalysisFile(cover), Jpeg());
    }
    struct stat st {};
    ASSERT_EQ(::stat(cover.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: readable and writable by the
    // owner alone. Video covers are left out of this check.
    if (c.kind != "video") {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_P(AssetAnalysisTest, CoverPreparationFailuresLeaveNoCover) {
  // The name says video but the content is text, so preparation has to fail on what the file
  // holds.
  const std::string broken = fixtures_ + "/broken.mp4";
  std::ofstream(broken) << "not a video";
  const std::string clip = Fixture("clip.mp4");
  const std::string taken = covers_ + "/taken.jpg";
  std::ofstream(taken) << "someone else's";

  Result<domain::CatalogMediaInfo> video =
      media_->PrepareLibraryCover(ctx_, broken, "video", covers_ + "/broken.jpg");
  EXPECT_FALSE(video.ok());
  EXPECT_FALSE(fs::exists(covers_ + "/broken.jpg"));
  // An existing cover is never overwritten, nor removed by the failure.
  EXPECT_FALSE(media_->PrepareLibraryCover(ctx_, clip, "video", taken).ok());
  EXPECT_EQ(SlurpAnalysisFile(taken), "someone else's");
  // Text takes the generic cover instead of a video frame, and that route must refuse an occupied
  // path as well.
  EXPECT_FALSE(media_->PrepareLibraryCover(ctx_, clip, "text", taken).ok());

  // A facade made with no tools has no image preview service, so an image cover cannot be rendered
  // and the error has to say so.
  Result<domain::CatalogMediaInfo> image =
      Facade({})->PrepareLibraryCover(ctx_, clip, "image", covers_ + "/image.jpg");
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().Message(), "image metadata processor is unavailable");
}

// Shows the cache from both sides: the same record is analysed again without rendering, and a new
// modification time on its file forces a fresh analysis.
TEST_P(AssetAnalysisTest, AnUnchangedFileIsAnalysedOnceAndAChangedOneAgain) {
  const MediaAsset image = Store(Jpeg(), "still.jpg", "image/jpeg");
  Result<domain::CatalogRecord> record = library_shared_->Read(ctx_, "", image.id);
  PLUVO_ASSERT_OK(record);

  Result<AssetAnalysis> first = media_->AnalyzeCatalogAsset(ctx_, *record);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->width, 320);
  EXPECT_EQ(first->height, 240);
  EXPECT_FALSE(first->colors.empty());
  EXPECT_LE(first->colors.size(), 8u);
  EXPECT_EQ(first->duration_seconds, 0);
  EXPECT_FALSE(first->modified_at.empty());
  EXPECT_EQ(first->modified_at.back(), 'Z');

  // A cached answer renders no thumbnail.
  fs::remove_all(thumbnails_);
  EXPECT_THAT(media_->AnalyzeCatalogAsset(ctx_, *record), testsupport::IsOkAndHolds(*first));
  // Rendering brings the directory back, as the check after the time change shows, so its absence
  // here means the stored answer was used.
  EXPECT_FALSE(fs::exists(thumbnails_));

  // The last argument is the poster flag: false asks for the asset's own file, whose time is
  // changed next, and not for its cover.
  Result<std::string> path = library_shared_->File(ctx_, "", image.id, false);
  PLUVO_ASSERT_OK(path);
  // The access time is left alone and the modification time moves a minute ahead. The bytes stay
  // the same, so only the time can make the earlier answer stale.
  struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), later, 0), 0);
  Result<AssetAnalysis> again = media_->AnalyzeCatalogAsset(ctx_, *record);
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(fs::exists(thumbnails_));
  EXPECT_NE(again->modified_at, first->modified_at);
  // The content did not change, so a fresh analysis must find the same colours even though
  // modified_at differs.
  EXPECT_EQ(again->colors, first->colors);
}

TEST_P(AssetAnalysisTest, AudioAndVideoFactsAndRefusedRecords) {
  const MediaAsset audio = Store(SlurpAnalysisFile(Fixture("tone.m4a")), "tone.m4a", "audio/mp4");
  Result<domain::CatalogRecord> record = library_shared_->Read(ctx_, "", audio.id);
  PLUVO_ASSERT_OK(record);
  Result<AssetAnalysis> sound = media_->AnalyzeCatalogAsset(ctx_, *record);
  PLUVO_ASSERT_OK(sound);
  EXPECT_GT(sound->duration_seconds, 0.5);
  EXPECT_TRUE(sound->colors.empty());
  EXPECT_EQ(sound->width, 0);

  const MediaAsset video = Store(SlurpAnalysisFile(Fixture("clip.mp4")), "clip.mp4", "video/mp4");
  Result<domain::CatalogRecord> clip = library_shared_->Read(ctx_, "", video.id);
  PLUVO_ASSERT_OK(clip);
  Result<AssetAnalysis> moving = media_->AnalyzeCatalogAsset(ctx_, *clip);
  PLUVO_ASSERT_OK(moving);
  EXPECT_EQ(moving->width, 320);
  // The clip is two seconds long, and the bound leaves room for the container reporting slightly
  // less.
  EXPECT_GT(moving->duration_seconds, 1.5);
  EXPECT_FALSE(moving->colors.empty());

  // Each case alters one field of a record that was analysed successfully above, so the refusal
  // can only come from that field.
  struct Refusal {
    std::string name;
    std::function<void(domain::CatalogRecord&)> change;
    Error want;
  } refusals[] = {
      {"trashed", [](domain::CatalogRecord& r) { r.status = "trashed"; },
       domain::ErrCatalogConflict},
      {"remote", [](domain::CatalogRecord& r) { r.storage_kind = "remote"; },
       domain::ErrCatalogConflict},
      {"another project's scope",
       [](domain::CatalogRecord& r) {
         r.scope = {"project", "other-db"};
       },
       domain::ErrCatalogConflict},
      {"unknown id", [](domain::CatalogRecord& r) { r.id = "0123456789abcdef0123456789abcdef"; },
       domain::ErrCatalogRecordNotFound},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one alteration from carrying over into the next.
    domain::CatalogRecord changed = *record;
    c.change(changed);
    Result<AssetAnalysis> refused = media_->AnalyzeCatalogAsset(ctx_, changed);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), c.want)) << refused.error().Message();
  }
}

TEST_P(AssetAnalysisTest, AFileThatChangesWhileAnalysedIsReported) {
  // Audio is enough here, since the facade made below has no image preview service.
  const MediaAsset audio = Store(SlurpAnalysisFile(Fixture("tone.m4a")), "tone.m4a", "audio/mp4");
  Result<domain::CatalogRecord> record = library_shared_->Read(ctx_, "", audio.id);
  PLUVO_ASSERT_OK(record);
  // An ffprobe that appends to the file it is asked about, then probes it for real.
  const std::string tools = dir_.path() + "/tools";
  fs::create_directories(tools);
  // The empty loop leaves the last argument, the probed file, in "last". One byte is appended to
  // it, and exec then looks ffprobe up through PATH and passes the arguments on unchanged.
  std::ofstream(tools + "/ffprobe") << "#!/bin/sh\nfor last; do :; done\n"
                                    << "printf x >> \"$last\"\nexec ffprobe \"$@\"\n";
  // A file written through a stream is not executable, so the script needs the owner's execute bit
  // before it can be run.
  fs::permissions(tools + "/ffprobe", fs::perms::owner_all);
  Result<AssetAnalysis> changed = Facade({.ffmpeg_dir = tools})->AnalyzeCatalogAsset(ctx_, *record);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(Is(changed.error(), domain::ErrCatalogConflict));
  EXPECT_EQ(changed.error().Message(), "catalog conflict: file changed during analysis");
}

TEST_P(AssetAnalysisTest, TheQueueTurnsUploadsIntoFactsAndCoversWithTheRealTools) {
  const MediaAsset image = Store(Jpeg(), "still.jpg", "image/jpeg");
  const MediaAsset video = Store(SlurpAnalysisFile(Fixture("clip.mp4")), "clip.mp4", "video/mp4");
  // The upload itself is accepted, since Store checks that it succeeds. The bad content only shows
  // once the queue processes it.
  const MediaAsset broken = Store("not a video at all", "broken.mp4", "video/mp4");
  PLUVO_ASSERT_OK(library_shared_->QueueIncompleteMetadata(ctx_, 2));
  // The count includes the broken upload: an asset whose preparation fails is still processed, and
  // ends with the status "failed".
  EXPECT_THAT(library_shared_->ProcessMetadata(ctx_, 8), testsupport::IsOkAndHolds(3));

  struct Want {
    // Points at the assets above, which outlive the table.
    const MediaAsset* asset;
    std::string status;
    int64_t width;
  } wants[] = {{&image, "ready", 320}, {&video, "ready", 320}, {&broken, "failed", 0}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.asset->filename);
    Result<assetcatalog::AssetAnalysis> facts = library_shared_->Analysis(ctx_, "", w.asset->id);
    PLUVO_ASSERT_OK(facts);
    EXPECT_EQ(facts->metadata_status, w.status);
    EXPECT_EQ(facts->width, w.width);
    // The failed asset has facts to read, with width 0, but its palette and cover are not checked.
    if (w.status != "ready") continue;
    EXPECT_EQ(facts->palette_version, 2);
    Result<std::string> cover = library_shared_->File(ctx_, "", w.asset->id, /*poster=*/true);
    PLUVO_ASSERT_OK(cover);
    // These three bytes open a JPEG file, so the poster is a real picture for the image and the
    // video alike.
    EXPECT_EQ(SlurpAnalysisFile(*cover).substr(0, 3), "\xFF\xD8\xFF");
  }
}

// Runs every test above once for each database engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, AssetAnalysisTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::media
