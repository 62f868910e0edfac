/*
 * Runs the preview service against real files: the fixture tests write source images into a
 * private temporary directory, call the service, and check its result, the decoded thumbnail or
 * the files left in the cache. Sources with known sizes and colours come from the testimages
 * helpers, so the expected pixels can be worked out by hand. The remaining tests need no fixture
 * and check the shared render slots, the option defaults and the palette functions directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/platform/previewwork/previewwork.h"
#include "services/server/internal/service/imagepreview/cache_entry.h"
#include "services/server/internal/service/imagepreview/errors.h"
#include "services/server/internal/service/imagepreview/image_decoder.h"
#include "services/server/internal/service/imagepreview/imagepreview_test_util.h"
#include "services/server/internal/service/imagepreview/palette.h"
#include "services/server/internal/service/imagepreview/service.h"

namespace pluvo::service::imagepreview {
namespace {

using testimages::Rgba;

// A file that cannot be opened reads as an empty string, so the caller sees a failed comparison
// rather than an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses the service's own decoder, so the pixels come back upright in 8-bit sRGB. The checks are
// EXPECTs because ASSERT works only in functions returning void. A failed decode yields a 0 x 0
// Pixels with no data, and Pixels::At checks no bounds, so assert the size or band count before
// reading samples.
internal::Pixels DecodeFile(const std::string& path) {
  pluvo::Result<internal::ImageSource> source = internal::ImageSource::OpenFile(path);
  EXPECT_TRUE(source.ok());
  pluvo::Result<internal::Pixels> px = internal::DecodePreviewImage(*source);
  EXPECT_TRUE(px.ok()) << px.error().Message();
  return px.ok() ? *px : internal::Pixels{};
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty cache directory
// and its own service.
class ImagePreviewTest : public ::testing::Test {
 protected:
  // Returns the full path to hand to the service; reusing a name overwrites the earlier file.
  std::string Put(const std::string& name, std::string_view bytes) {
    std::string path = dir_.Join(name);
    testimages::WriteFile(path, bytes);
    return path;
  }
  // Must name the same directory as the service_ initializer, or the tests would look for entries
  // in the wrong place.
  std::string cache_dir() const { return dir_.Join("cache/image-thumbnails"); }

  // Declared before service_, whose initializer calls dir_.Join: members are initialized in
  // declaration order and destroyed in reverse.
  testsupport::TempDir dir_{"imagepreview"};
  // 960 is the longest side and 80 the JPEG quality; the expected sizes and the expected cache key
  // below depend on them.
  std::shared_ptr<Service> service_ = NewService(dir_.Join("cache/image-thumbnails"), 960, 80);
};

// The longer side is brought down to 960 and the other follows in proportion: 4000 x 3000 scales
// by 0.24 to 960 x 720. 500 x 300 already fits and keeps its size. 10000 x 1 would scale to a
// height of 0.096, so the expected 1 shows that a side never reaches zero.
TEST_F(ImagePreviewTest, RendersWithinTheLongestSideAndNeverEnlarges) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {4000, 3000, 960, 720},
      {3000, 4000, 720, 960},
      {500, 300, 500, 300},
      {10000, 1, 960, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    std::string src = Put("src-" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg",
                          testimages::SolidJpeg(c.w, c.h));
    pluvo::Result<Result> got = service_->Generate(src);
    PLUVO_ASSERT_OK(got);
    EXPECT_FALSE(got->cache_hit);
    // The result carries the size of the source; the size of the thumbnail is read from the
    // decoded file below.
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
    EXPECT_EQ(got->mime_type, "image/jpeg");
    internal::Pixels thumb = DecodeFile(got->file_path);
    EXPECT_EQ(thumb.width, c.want_w);
    EXPECT_EQ(thumb.height, c.want_h);
  }
}

TEST_F(ImagePreviewTest, DecodesEveryAcceptedFormat) {
  Rgba c{200, 30, 30, 255};
  // Equal halves make one solid colour, and with 3 bands the alpha is not written.
  std::vector<uint8_t> px = testimages::Halves(40, 30, 3, c, c);
  // Encode has no BMP branch, so that source is assembled byte by byte in SolidBmp.
  struct Case {
    std::string format;
    std::string bytes;
  } cases[] = {
      {"jpeg", testimages::Encode(px, 40, 30, 3, "jpeg")},
      {"png", testimages::Encode(px, 40, 30, 3, "png")},
      {"gif", testimages::Encode(px, 40, 30, 3, "gif")},
      {"webp", testimages::Encode(px, 40, 30, 3, "webp")},
      {"tiff", testimages::Encode(px, 40, 30, 3, "tiff")},
      {"bmp", testimages::SolidBmp(40, 30, c)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.format);
    // Encode returns no bytes on failure, so a libvips without one of these savers stops the test
    // here instead of looking like a decoding error.
    ASSERT_FALSE(k.bytes.empty());
    pluvo::Result<Result> got = service_->Generate(Put("f." + k.format, k.bytes));
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->width, 40);
    EXPECT_EQ(got->height, 30);
    internal::Pixels thumb = DecodeFile(got->file_path);
    ASSERT_EQ(thumb.width, 40);
    // Samples the centre of an image small enough not to be scaled. The margin of 12 absorbs the
    // loss of the JPEG thumbnail and, for some formats, of the source encoding.
    EXPECT_NEAR(thumb.At(20, 15)[0], 200, 12);
    EXPECT_NEAR(thumb.At(20, 15)[1], 30, 12);
  }
}

TEST_F(ImagePreviewTest, CacheEntryLayoutModesAndSidecar) {
  std::string src = Put(
      "a.png",
      testimages::Encode(testimages::Halves(40, 20, 3, {0, 0, 0}, {0, 0, 0}), 40, 20, 3, "png"));
  pluvo::Result<Result> got = service_->Generate(src);
  PLUVO_ASSERT_OK(got);
  // The etag is the 64-character key with one character on each side, 66 in all. The first two
  // characters of the key name the subdirectory and the whole key names the file.
  std::string key = got->etag.substr(1, 64);
  EXPECT_EQ(got->etag.size(), 66u);
  EXPECT_EQ(got->file_path, cache_dir() + "/" + key.substr(0, 2) + "/" + key + ".jpg");
  struct stat st {};
  ASSERT_EQ(::stat(got->file_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat source_st {};
  ASSERT_EQ(::stat(src.c_str(), &source_st), 0);
  // The thumbnail is dated like its source.
  EXPECT_EQ(st.st_mtim.tv_sec, source_st.st_mtim.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, source_st.st_mtim.tv_nsec);
  // From here st describes the subdirectory, so checks on the thumbnail's own mode and time have
  // to stay above this line.
  ASSERT_EQ(::stat((cache_dir() + "/" + key.substr(0, 2)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Compared byte for byte, so even a change of field order or spacing in the sidecar fails here.
  EXPECT_EQ(ReadFile(got->file_path + ".palette.json"),
            R"({"color":"#000000","version":2,"width":40,"height":20})");
  EXPECT_EQ(::access((got->file_path + ".used").c_str(), F_OK), 0);
  EXPECT_EQ(::access((cache_dir() + "/.use.lock").c_str(), F_OK), 0);
  EXPECT_EQ(got->palette_color, "#000000");
  EXPECT_EQ(got->palette_version, 2);

  // The key is computed from the source path, its size, its modification time in nanoseconds, the
  // longest side and the quality. Seconds are widened to 64 bits before the multiplication so that
  // the product fits.
  std::string expected_key = internal::CacheKey(
      src, source_st.st_size,
      static_cast<int64_t>(source_st.st_mtim.tv_sec) * 1000000000 + source_st.st_mtim.tv_nsec, 960,
      80);
  EXPECT_EQ(key, expected_key);
}

TEST_F(ImagePreviewTest, ExifOrientationSixReportsSwappedSizeAndRendersUpright) {
  // Stored 400 x 300 with the left half red; turned a quarter clockwise the red half is on
  // top.
  std::string stored = testimages::Encode(
      testimages::Halves(400, 300, 3, {220, 20, 20}, {20, 20, 220}), 400, 300, 3, "jpeg");
  std::string src = Put("rotated.jpg", testimages::WithOrientation(stored, 6));
  pluvo::Result<Result> got = service_->Generate(src);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->width, 300);
  EXPECT_EQ(got->height, 400);
  internal::Pixels thumb = DecodeFile(got->file_path);
  ASSERT_EQ(thumb.width, 300);
  ASSERT_EQ(thumb.height, 400);
  // Upright, red fills rows 0 to 199 and blue rows 200 to 399. Rows 20 and 380 lie far from that
  // border, and the limits of 150 and 100 leave room around the stored 220 and 20 for two rounds
  // of JPEG loss.
  const uint8_t* top = thumb.At(150, 20);
  const uint8_t* bottom = thumb.At(150, 380);
  EXPECT_GT(top[0], 150);
  EXPECT_LT(top[2], 100);
  EXPECT_GT(bottom[2], 150);
  EXPECT_LT(bottom[0], 100);
}

// The source pixels are transparent black, so a renderer that merely dropped the alpha would
// produce black. Composited over white they come out near 255, and the limit of 250 allows for
// JPEG loss. The palette also starts from white, while the swatches of such an image are empty
// though its size is still reported.
TEST_F(ImagePreviewTest, TransparentPngRendersWhiteWithTheDarkenedWhitePalette) {
  std::string src =
      Put("clear.png", testimages::Encode(testimages::Halves(64, 48, 4, {0, 0, 0, 0}, {0, 0, 0, 0}),
                                          64, 48, 4, "png"));
  pluvo::Result<Result> got = service_->Generate(src);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->palette_color, "#696969");
  internal::Pixels thumb = DecodeFile(got->file_path);
  ASSERT_EQ(thumb.bands, 3);
  EXPECT_GE(thumb.At(10, 10)[0], 250);

  pluvo::Result<Swatches> swatches = AnalyzeSwatchesFile(src);
  PLUVO_ASSERT_OK(swatches);
  EXPECT_TRUE(swatches->colors.empty());
  EXPECT_EQ(swatches->width, 64);
  EXPECT_EQ(swatches->height, 48);
}

TEST_F(ImagePreviewTest, OversizedImageFailsFromItsHeader) {
  // 8001 x 8000 is 64,008,000 pixels, 8,000 over kMaxImagePixels. The error names the dimensions
  // rather than the truncated data, which shows that the limit is applied first.
  std::string big = Put("big.png", testimages::PngHeaderOnly(8001, 8000));
  pluvo::Result<Result> got = service_->Generate(big);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrInvalidImage));
  EXPECT_EQ(got.error().Message(), "invalid image: png dimensions 8001x8000 exceed the safe limit");

  // The same check passes 64 million pixels exactly; the missing pixels fail only later.
  pluvo::Result<internal::ImageSource> limit =
      internal::ImageSource::OpenFile(Put("limit.png", testimages::PngHeaderOnly(8000, 8000)));
  PLUVO_ASSERT_OK(limit);
  // Calls the header step alone, because Generate would go on to the pixels, which this file does
  // not have.
  pluvo::Result<internal::ImageHeader> header = internal::DecodePreviewConfig(*limit);
  PLUVO_ASSERT_OK(header);
  EXPECT_EQ(header->width, 8000);
}

TEST_F(ImagePreviewTest, SvgIsNeverDecoded) {
  std::string svg =
      Put("drawing.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)"
                         R"(<rect width="10" height="10" fill="red"/></svg>)");
  pluvo::Result<Result> got = service_->Generate(svg);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrInvalidImage));
  EXPECT_NE(got.error().Message().find("unsupported or corrupt image"), std::string::npos);
  // Nor can anything else in the process reach the SVG loader through libvips' own guess.
  VipsImage* guessed = vips_image_new_from_file(svg.c_str(), nullptr);
  // vips_image_new_from_file picks a loader from the file itself, so a null image means that no
  // loader took the SVG.
  EXPECT_EQ(guessed, nullptr);
  if (guessed != nullptr) g_object_unref(guessed);
  // libvips gathers its messages in one process-wide buffer; clearing it keeps this expected
  // failure out of later error texts.
  vips_error_clear();
}

TEST_F(ImagePreviewTest, SourceErrors) {
  ::mkdir(dir_.Join("folder").c_str(), 0700);
  // The exact text is compared only for rows that give one. corrupt.png has a valid PNG signature
  // and fails after it, so just its sentinel is checked. The not-found message carries the file
  // name without its directory.
  struct Case {
    std::string path;
    const Error* sentinel;
    std::string message;
  } cases[] = {
      {"  ", &ErrInvalidImageSource, "invalid image source: path is required"},
      {dir_.Join("folder"), &ErrInvalidImageSource,
       "invalid image source: source is not a regular file"},
      {dir_.Join("gone.png"), &ErrImageSourceNotFound, "image source not found: gone.png"},
      {Put("corrupt.png", "\x89PNG\r\n\x1A\nnot really"), &ErrInvalidImage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    pluvo::Result<Result> got = service_->Generate(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), *c.sentinel)) << got.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
  // A failure leaves no thumbnail and no temporary file behind.
  std::vector<std::string> left;
  std::error_code ec;
  // If the cache directory was never created, ec is set and the loop does not run, which counts as
  // nothing left behind.
  for (auto it = std::filesystem::recursive_directory_iterator(cache_dir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The lock file belongs to the cache directory as a whole and not to an entry, so it may
    // remain.
    if (it->is_regular_file() && it->path().filename() != ".use.lock") {
      left.push_back(it->path().string());
    }
  }
  EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
}

TEST_F(ImagePreviewTest, RepeatsHitTheCacheAndRepairTheSidecarWithoutRendering) {
  std::string src = Put("hit.jpg", testimages::SolidJpeg(1200, 900));
  pluvo::Result<Result> first = service_->Generate(src);
  PLUVO_ASSERT_OK(first);
  struct stat before {};
  // The inode recorded here is compared after each repair; a newly written replacement file would
  // have a different one.
  ASSERT_EQ(::stat(first->file_path.c_str(), &before), 0);

  pluvo::Result<Result> hit = service_->Generate(src);
  PLUVO_ASSERT_OK(hit);
  EXPECT_TRUE(hit->cache_hit);
  EXPECT_EQ(hit->etag, first->etag);
  EXPECT_EQ(hit->palette_color, first->palette_color);
  EXPECT_EQ(hit->width, 1200);

  std::string sidecar = first->file_path + ".palette.json";
  // The damages are applied in turn, each to the sidecar that the previous round repaired. The
  // outdated one is well-formed JSON with version 1 and size 1 x 1, so getting 1200 x 900 back
  // shows that its values were discarded.
  struct Damage {
    const char* name;
    std::function<void()> apply;
  } damages[] = {
      {"removed", [&] { ::unlink(sidecar.c_str()); }},
      {"outdated",
       [&] {
         testimages::WriteFile(sidecar, R"({"color":"#000000","version":1,"width":1,"height":1})");
       }},
      {"garbage", [&] { testimages::WriteFile(sidecar, "{"); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply();
    pluvo::Result<Result> repaired = service_->Generate(src);
    PLUVO_ASSERT_OK(repaired);
    EXPECT_TRUE(repaired->cache_hit);
    EXPECT_EQ(repaired->palette_version, 2);
    EXPECT_EQ(repaired->width, 1200);
    EXPECT_EQ(repaired->height, 900);
    struct stat after {};
    ASSERT_EQ(::stat(first->file_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the JPEG was not rendered again
    EXPECT_NE(ReadFile(sidecar).find("\"version\":2"), std::string::npos);
  }
}

TEST_F(ImagePreviewTest, ChangedSourceGetsANewEntry) {
  std::string src = Put("changing.jpg", testimages::SolidJpeg(300, 200));
  pluvo::Result<Result> first = service_->Generate(src);
  PLUVO_ASSERT_OK(first);
  // The first entry is the access time, set to now; the second is the modification time. Content
  // and size stay the same, so the new key can come only from the modification time.
  struct timespec times[2] = {{0, UTIME_NOW}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  pluvo::Result<Result> second = service_->Generate(src);
  PLUVO_ASSERT_OK(second);
  EXPECT_FALSE(second->cache_hit);
  EXPECT_NE(second->etag, first->etag);
  EXPECT_NE(second->file_path, first->file_path);
  // The trailing 5 nanoseconds would be lost if the time were rounded to microseconds anywhere on
  // the way.
  EXPECT_EQ(second->mod_time.UnixNano(), 1700000000LL * 1000000000 + 5);
}

// Of the 12 callers exactly one may report a miss; the other 11 must find the entry that it wrote.
TEST_F(ImagePreviewTest, ConcurrentRequestsForOneKeyRenderOnce) {
  std::string src = Put("shared.jpg", testimages::SolidJpeg(2000, 1500));
  constexpr int kCallers = 12;
  std::atomic<int> renders{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      pluvo::Result<Leased> got = service_->GenerateLeased(Context::Background(), src);
      if (!got.ok()) {
        // The threads only count, and the totals are checked after the joins.
        ++failures;
        return;
      }
      if (!got->result.cache_hit) ++renders;
      got->release();
    });
  }
  // The threads use src and the counters by reference, so they must end before those locals go out
  // of scope.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(renders.load(), 1);
}

TEST_F(ImagePreviewTest, EndedContextStopsTheWaitAndHoldsNothing) {
  std::string src = Put("late.jpg", testimages::SolidJpeg(100, 100));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the outcome independent of timing.
  cancel();
  pluvo::Result<Leased> got = service_->GenerateLeased(ctx, src);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));
  // The borrow was given back: a cleanup may take the directory.
  EXPECT_TRUE(platform::filecache::TryCleanup(cache_dir()).ok());
}

TEST(ImagePreviewServiceTest, SharedSlotsRenderAsManyAtOnceAsTheMachineAllows) {
  const int slots = platform::previewwork::MachineForegroundSlots();
  std::vector<platform::previewwork::Release> held;
  for (int i = 0; i < slots; ++i) {
    // The five-second limit turns a missing slot into a failed assertion instead of a hang.
    auto [ctx, stop] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    pluvo::Result<platform::previewwork::Release> got = SharedSlots().Acquire(ctx);
    // Comes before the assertion, which returns from the test on failure, so the timer is stopped
    // either way.
    stop();
    PLUVO_ASSERT_OK(got) << "slot " << i << " of " << slots;
    held.push_back(*got);
  }
  // One more waits: the pool stays bounded.
  auto [ctx, stop] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // With all foreground slots held, the wait can end only through the 50 ms deadline.
  pluvo::Result<platform::previewwork::Release> extra = SharedSlots().Acquire(ctx);
  stop();
  EXPECT_TRUE(!extra.ok() && Is(extra.error(), ErrDeadlineExceeded()));
  // Background work has its own slot meanwhile.
  pluvo::Result<platform::previewwork::Release> background =
      SharedSlots().Acquire(platform::previewwork::Background(Context::Background()));
  PLUVO_ASSERT_OK(background);
  (*background)();
  // Slots of the shared pool have to go back, or later callers in this process would wait for
  // them.
  for (platform::previewwork::Release& release : held) release();
}

// A longest side of 0 or less falls back to 960, and a quality of 0 to 80. A quality of 101 is
// instead clamped to 100. Blanks around the directory are removed.
TEST(ImagePreviewServiceTest, NewServiceDefaultsAndTrims) {
  struct Case {
    int max, quality, want_max, want_quality;
  } cases[] = {{0, 0, 960, 80}, {-5, 101, 960, 100}, {2048, 95, 2048, 95}};
  for (const Case& c : cases) {
    std::shared_ptr<Service> s = NewService("  /tmp/x  ", c.max, c.quality);
    EXPECT_EQ(s->cache_dir(), "/tmp/x");
    EXPECT_EQ(s->options().max_dimension, c.want_max);
    EXPECT_EQ(s->options().jpeg_quality, c.want_quality);
  }
  // A directory of blanks still yields a service; the error appears only when Generate is called.
  pluvo::Result<Result> got = NewService(" ", 960, 80)->Generate("/tmp/x.png");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "image preview cache is unavailable");
}

TEST(ImagePaletteTest, PaletteOfBytesAndFiles) {
  pluvo::Result<Palette> empty = AnalyzePaletteBytes("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "invalid image: image is empty");

  // A dark colour keeps its value; a light one is darkened to luminance 0.14 with its hue.
  std::string dark = testimages::Encode(testimages::Halves(50, 40, 3, {28, 34, 43}, {28, 34, 43}),
                                        50, 40, 3, "png");
  // 28, 34 and 43 are 1C, 22 and 2B in hexadecimal, so this colour comes back unchanged.
  EXPECT_THAT(AnalyzePaletteBytes(dark),
              testsupport::IsOkAndHolds(::testing::Field(&Palette::color, "#1C222B")));
  std::string white = testimages::Encode(
      testimages::Halves(50, 40, 3, {255, 255, 255}, {255, 255, 255}), 50, 40, 3, "png");
  pluvo::Result<Palette> p = AnalyzePaletteBytes(white);
  PLUVO_ASSERT_OK(p);
  // 0x69 is 105, whose linear sRGB value is about 0.141, close to the 0.14 target; equal channels
  // keep the result grey.
  EXPECT_EQ(p->color, "#696969");
  EXPECT_EQ(p->version, 2);
  EXPECT_EQ(p->width, 50);
  EXPECT_EQ(p->height, 40);

  pluvo::Result<Palette> missing = AnalyzePaletteFile("/nonexistent/x.png");
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 tests for a prefix, leaving the system's own error text after it
  // unchecked.
  EXPECT_EQ(missing.error().Message().rfind("opening palette image: ", 0), 0u);
}

TEST(ImagePaletteTest, SwatchesMostFrequentFirst) {
  testsupport::TempDir dir("swatches");
  // Three quarters red, one quarter blue.
  std::vector<uint8_t> px = testimages::Halves(96, 96, 3, {200, 10, 10}, {200, 10, 10});
  // Repaints columns 72 to 95, 24 of 96. Green keeps its 10, so the pixels become 10, 10, 200,
  // which is #0A0AC8.
  for (int y = 0; y < 96; ++y) {
    for (int x = 72; x < 96; ++x) {
      uint8_t* p = px.data() + (static_cast<size_t>(y) * 96 + x) * 3;
      p[0] = 10;
      p[2] = 200;
    }
  }
  std::string path = dir.Join("s.png");
  testimages::WriteFile(path, testimages::Encode(px, 96, 96, 3, "png"));
  pluvo::Result<Swatches> got = AnalyzeSwatchesFile(path);
  PLUVO_ASSERT_OK(got);
  // The vectors are compared in order, so the more frequent red must come first.
  EXPECT_EQ(got->colors, (std::vector<std::string>{"#C80A0A", "#0A0AC8"}));
}

// Upper and lower case digits may be mixed. The rejected values include five and seven digits, a
// missing hash sign and the non-hexadecimal G.
TEST(ImagePaletteTest, ValidPaletteColor) {
  EXPECT_TRUE(ValidPaletteColor("#1c222B"));
  for (const char* bad : {"", "#12345", "#1234567", "123456", "#12345G"}) {
    EXPECT_FALSE(ValidPaletteColor(bad)) << bad;
  }
}

}  // namespace
}  // namespace pluvo::service::imagepreview
