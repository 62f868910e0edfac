// Video facts, posters and frames with the real ffmpeg and ffprobe over fixtures made in
// the run, plus stub programs where a test needs a tool that counts its runs or hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/platform/previewwork/previewwork.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/media_assets_testing.h"
#include "services/server/internal/service/media/video_fixtures_testing.h"
#include "services/server/internal/service/media/video_frames.h"
#include "services/server/internal/service/media/video_probe.h"
#include "services/server/internal/service/media/video_tools.h"

namespace pluvo::service::media {
namespace {

using testing::MakeAudioFixture;
using testing::MakeVideoFixture;

// A file that is missing gives "" and no failure. The polling loops below rely on this while they
// wait for a stub to write its first line.
std::string SlurpVideoTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, closed at the end of its statement, so the script is complete and no
// longer open for writing when it is run. An existing stub of the same path is replaced.
std::string WriteToolStub(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The counting stubs append one line per run, so this is the number of runs so far, and 0 while
// the log does not exist yet.
int CountLines(const std::string& path) {
  std::string text = SlurpVideoTestFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(VideoFramesTest, FFmpegArgumentsFollowThePosition) {
  struct Case {
    const char* position;
    double duration;
    double t;
    std::vector<std::string> middle;  // between the common head and tail
  };
  // The span read for "last" is the smaller of the duration and one second, hence -0.400 and
  // -1.000. A timestamp at the very end is moved back by a millisecond, from 12.5 to 12.499.
  const Case cases[] = {
      {"first", 2, 0, {"-i", "in.mp4"}},
      {"last", 0.4, 0, {"-sseof", "-0.400", "-i", "in.mp4", "-vf", "reverse"}},
      {"last", 12.5, 0, {"-sseof", "-1.000", "-i", "in.mp4", "-vf", "reverse"}},
      {"timestamp", 12.5, 12.5, {"-i", "in.mp4", "-ss", "12.499"}},
      {"timestamp", 12.5, 0, {"-i", "in.mp4", "-ss", "0.000"}},
      {"timestamp", 10, 3.25, {"-i", "in.mp4", "-ss", "3.250"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.position) + " " + std::to_string(c.t));
    std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-y"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {"-frames:v", "1", "-an", "-c:v", "png", "out.png"});
    EXPECT_THAT(VideoFrameFFmpegArgs("in.mp4", "out.png", c.position, c.duration, c.t),
                testsupport::IsOkAndHolds(want));
  }

  struct Refusal {
    const char* position;
    double duration;
    double t;
    const char* message;
  };
  // The duration is checked before the position is looked at, so even "first", which needs no
  // duration, is refused without a usable one.
  const Refusal refusals[] = {
      {"timestamp", 12.5, 12.6,
       "invalid video frame request: timestamp is outside the video duration"},
      {"timestamp", 12.5, -0.1,
       "invalid video frame request: timestamp is outside the video duration"},
      {"first", 0, 0, "invalid video frame request: video duration is unavailable"},
      {"first", std::numeric_limits<double>::infinity(), 0,
       "invalid video frame request: video duration is unavailable"},
      {"middle", 5, 0, "invalid video frame request: unsupported position \"middle\""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    Result<std::vector<std::string>> args =
        VideoFrameFFmpegArgs("in.mp4", "out.png", r.position, r.duration, r.t);
    ASSERT_FALSE(args.ok());
    // The detail is wrapped around the sentinel, so callers can still match the kind of error
    // while the message names the cause.
    EXPECT_TRUE(Is(args.error(), ErrInvalidVideoFrameRequest));
    EXPECT_EQ(args.error().Message(), r.message);
  }
}

TEST(VideoFramesTest, FileNamesAndSourceKeys) {
  struct Case {
    const char* video;
    const char* position;
    double t;
    const char* name;
    const char* key;
  };
  // The cases show the edges: only the last extension goes ("a.b.mp4" keeps "a.b"), an empty name
  // becomes "video", minutes run past 59 (3725.5 seconds are 62 minutes and 5.5 seconds), and -3
  // is clamped to zero. An unknown position gets the label of the first frame but keeps its own
  // word as the key.
  const Case cases[] = {
      {"clip.mp4", "first", 0, "clip_首帧.png", "first"},
      {"", "last", 0, "video_尾帧.png", "last"},
      {"clip.mp4", "timestamp", 65.25, "clip_01-05-250.png", "timestamp:65.250"},
      {"long.mov", "timestamp", 3725.5, "long_62-05-500.png", "timestamp:3725.500"},
      {"a.b.mp4", "timestamp", -3, "a.b_00-00-000.png", "timestamp:0.000"},
      {"noext", "other", 0, "noext_首帧.png", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VideoFrameFilename(c.video, c.position, c.t), c.name);
    EXPECT_EQ(VideoFrameSourceKey(c.position, c.t), c.key);
  }
}

TEST(VideoProbeTest, PayloadFactsTakeTheFirstVideoStreamAndItsRotation) {
  struct Case {
    const char* name;
    const char* payload;
    int64_t width;
    int64_t height;
    double duration;
  };
  // A quarter turn swaps the sides, a half turn does not. In the first case the audio stream's 9
  // seconds do not count, the padded " video " is still recognised, and -90 in the side data beats
  // the tag's 0. In the third, the stream's 2.25 seconds beat the format's 1. Unreadable values
  // count as absent: a duration of "x" gives 0 and a rotate tag of "nope" gives no turn.
  const Case cases[] = {
      {"side data -90 over the tag",
       R"({"format":{"duration":"3.5"},"streams":[{"codec_type":"audio","duration":"9"},
           {"codec_type":" video ","width":1920,"height":1080,"tags":{"rotate":"0"},
            "side_data_list":[{"side_data_type":"x"},{"rotation":-90}]}]})",
       1080, 1920, 3.5},
      {"rotation 180 keeps the size",
       R"({"format":{"duration":"1"},"streams":[{"codec_type":"video","width":1920,
           "height":1080,"side_data_list":[{"rotation":180}]}]})",
       1920, 1080, 1},
      {"rotate tag alone, stream longer than format",
       R"({"format":{"duration":"1"},"streams":[{"codec_type":"video","width":640,
           "height":480,"duration":"2.25","tags":{"rotate":"270"}}]})",
       480, 640, 2.25},
      {"null rotation falls back to the tag",
       R"({"format":{},"streams":[{"codec_type":"video","width":10,"height":20,
           "duration":"x","tags":{"rotate":"nope"},"side_data_list":[{"rotation":null}]}]})",
       10, 20, 0},
      {"audio only", R"({"format":{"duration":" 4.0 "},"streams":[{"codec_type":"audio"}]})", 0, 0,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VideoMetadata> facts = MetadataFromFFprobePayload(c.payload);
    PLUVO_ASSERT_OK(facts);
    EXPECT_EQ(facts->width, c.width);
    EXPECT_EQ(facts->height, c.height);
    EXPECT_DOUBLE_EQ(facts->duration_seconds, c.duration);
  }
  EXPECT_FALSE(MetadataFromFFprobePayload("not json").ok());
  EXPECT_EQ(ParsePositiveFloat("-2"), 0);
  // 1e400 is beyond the range of a double, and such a value counts as unknown, like a negative
  // one.
  EXPECT_EQ(ParsePositiveFloat("1e400"), 0);
}

TEST(VideoProbeTest, RealFilesGiveTheirDisplaySizeAndDuration) {
  testsupport::TempDir dir;
  const std::string clip = MakeVideoFixture(dir.path(), "clip.mp4", {});
  // The frames are stored 1920 by 1080 with a rotate tag of 270, so the size expected below is the
  // upright 1080 by 1920.
  const std::string phone = MakeVideoFixture(
      dir.path(), "phone.mp4",
      {.seconds = 0.5, .width = 1920, .height = 1080, .audio = false, .rotate = 270});
  const std::string audio = MakeAudioFixture(dir.path(), "tone.m4a");
  ASSERT_FALSE(clip.empty() || phone.empty() || audio.empty());

  // An empty tool directory means that ffprobe is looked up on the PATH.
  Result<VideoMetadata> facts = ProbeVideoMetadata(Context::Background(), "", clip);
  PLUVO_ASSERT_OK(facts);
  EXPECT_EQ(facts->width, 320);
  EXPECT_EQ(facts->height, 240);
  // A container's duration seldom matches the requested length exactly, hence the tolerance.
  EXPECT_NEAR(facts->duration_seconds, 2, 0.1);

  facts = ProbeVideoMetadata(Context::Background(), "", phone);
  PLUVO_ASSERT_OK(facts);
  EXPECT_EQ(facts->width, 1080);
  EXPECT_EQ(facts->height, 1920);

  facts = ProbeVideoMetadata(Context::Background(), "", audio);
  PLUVO_ASSERT_OK(facts);
  // A file with sound only is no failure: it has a duration and a size of zero by zero.
  EXPECT_EQ(facts->width, 0);
  EXPECT_EQ(facts->height, 0);
  EXPECT_NEAR(facts->duration_seconds, 1, 0.1);

  // ffprobe's own complaint reaches the error.
  const std::string text = dir.path() + "/notes.mp4";
  std::ofstream(text) << "not a video";
  facts = ProbeVideoMetadata(Context::Background(), "", text);
  ASSERT_FALSE(facts.ok());
  EXPECT_TRUE(
      strings::HasPrefix(facts.error().Message(), "probing video metadata: exit status 1: "))
      << facts.error().Message();
  EXPECT_NE(facts.error().Message().find("notes.mp4"), std::string::npos);
  // This mark says that the tool ran and could not use the file. The poster tests below show that
  // such a failure is remembered.
  EXPECT_TRUE(Is(facts.error(), ErrUnusableMediaFile));
  // A probe that never ran says nothing about the file.
  facts = ProbeVideoMetadata(Context::Background(), dir.path(), clip);
  // The directory given here holds no ffprobe. Nothing was learnt about the clip, so the error
  // must not carry the mark of an unusable file.
  ASSERT_FALSE(facts.ok());
  EXPECT_EQ(facts.error().Message(), "ffprobe binary was not found in " + dir.path());
  EXPECT_FALSE(Is(facts.error(), ErrUnusableMediaFile));
}

TEST(VideoProbeTest, AnAnswerIsReusedForTheSameFileVersionOnly) {
  testsupport::TempDir dir;
  // Counts its runs, then is the real ffprobe.
  const std::string runs = dir.path() + "/probe-runs";
  // The inner ffprobe is found on the PATH, where the test's directory is not, so the stub does
  // not call itself.
  WriteToolStub(dir.path() + "/ffprobe", "echo run >> '" + runs + "'\nexec ffprobe \"$@\"\n");
  const std::string clip = MakeVideoFixture(dir.path(), "clip.mp4", {.seconds = 2});
  ASSERT_FALSE(clip.empty());
  const std::string copy = dir.path() + "/copy.mp4";
  std::filesystem::copy_file(clip, copy);
  const std::string broken = dir.path() + "/broken.mp4";
  std::ofstream(broken) << "not a video";

  // The steps build on each other and have to stay in this order: want_runs is the total since the
  // start of the test, not the runs of one step.
  struct Step {
    const char* name;
    std::function<void()> change;  // done before the probe
    std::string path;
    int want_runs;
    int64_t want_width;  // 0: the probe fails
    double want_seconds;
  };
  // The total goes 1, 1, 2, 3, 3, 4, 5, 6. It stays the same only when path and file version are
  // both known and the earlier probe succeeded; a copy with equal bytes costs a run of its own.
  const Step steps[] = {
      {"first probe", nullptr, clip, 1, 320, 2},
      {"same version", nullptr, clip, 1, 320, 2},
      {"same bytes at another path", nullptr, copy, 2, 320, 2},
      {"rewritten in place",
       [&] {
         // The new clip differs in size and length, so an old answer given again would show in the
         // width and the seconds as well as in the count.
         MakeVideoFixture(dir.path(), "clip.mp4", {.seconds = 3, .width = 160, .height = 120});
       },
       clip, 3, 160, 3},
      {"rewritten version again", nullptr, clip, 3, 160, 3},
      {"only its time changed",
       [&] {
         // Only the modification time moves, a minute ahead; the access time is left alone and the
         // bytes are the same. That alone makes it a new version.
         struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
         ::utimensat(AT_FDCWD, clip.c_str(), later, 0);
       },
       clip, 4, 160, 3},
      {"a failure", nullptr, broken, 5, 0, 0},
      {"the failure is not remembered", nullptr, broken, 6, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) step.change();
    Result<VideoMetadata> facts = ProbeVideoMetadata(Context::Background(), dir.path(), step.path);
    // Counted before the result is looked at, since a failed probe has to be counted too.
    EXPECT_EQ(CountLines(runs), step.want_runs);
    if (step.want_width == 0) {
      EXPECT_FALSE(facts.ok());
      continue;
    }
    PLUVO_ASSERT_OK(facts);
    EXPECT_EQ(facts->width, step.want_width);
    EXPECT_NEAR(facts->duration_seconds, step.want_seconds, 0.1);
  }
}

TEST(VideoProbeTest, CallersOfOneVersionShareTheRunningProbeButNotItsFailure) {
  testsupport::TempDir dir;
  // Counts its runs, waits until the gate file exists, then is the real ffprobe.
  const std::string runs = dir.path() + "/probe-runs";
  const std::string gate = dir.path() + "/gate";
  // No probe can finish until the gate file exists, so the test decides who is running and who is
  // waiting at each point.
  WriteToolStub(dir.path() + "/ffprobe", "echo run >> '" + runs + "'\nwhile [ ! -e '" + gate +
                                             "' ]; do sleep 0.01; done\nexec ffprobe \"$@\"\n");
  const std::string clip = MakeVideoFixture(dir.path(), "clip.mp4", {.seconds = 2});
  ASSERT_FALSE(clip.empty());
  // Waits up to 30 seconds (6000 times 5 ms), then asks for exactly n runs, so one probe too many
  // fails as well as one too few. The ASSERT leaves only this lambda, not the test.
  auto wait_runs = [&](int n) {
    for (int i = 0; i < 6000 && CountLines(runs) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(CountLines(runs), n);
  };

  // The first caller is stopped while it probes: the waiter probes itself, and a waiter
  // whose own context ends leaves without an answer.
  auto [first_ctx, cancel_first] = WithCancel(Context::Background());
  // The placeholder error makes a thread that never stored its answer show up as a failure.
  Result<VideoMetadata> first = Error("not run");
  std::thread leader([&, ctx = first_ctx] { first = ProbeVideoMetadata(ctx, dir.path(), clip); });
  // The first run has to be in the log before anyone else calls, or another caller could become
  // the one that probes.
  wait_runs(1);
  auto [gone_ctx, cancel_gone] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // The gate is still closed, so this call can end only by its own 50 ms limit.
  Result<VideoMetadata> gone = ProbeVideoMetadata(gone_ctx, dir.path(), clip);
  cancel_gone();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Is(gone.error(), ErrDeadlineExceeded())) << gone.error().Message();
  Result<VideoMetadata> after = Error("not run");
  std::thread follower(
      [&] { after = ProbeVideoMetadata(Context::Background(), dir.path(), clip); });
  // Whether the follower is already waiting or only arrives after this, it gets no answer from the
  // stopped probe and has to start the second run itself.
  cancel_first();
  leader.join();
  EXPECT_FALSE(first.ok());
  wait_runs(2);

  // Three more callers of the same version wait for that second run instead of probing.
  std::vector<Result<VideoMetadata>> others(3, Result<VideoMetadata>(Error("not run")));
  std::vector<std::thread> callers;
  // Each thread writes through a reference to its own element; the vector got its full size
  // beforehand and must not grow while they run.
  for (auto& other : others) {
    callers.emplace_back(
        [&] { other = ProbeVideoMetadata(Context::Background(), dir.path(), clip); });
  }
  // Gives the callers time to join the running probe. One that comes later finds the remembered
  // answer, so a slow machine does not change the count of two.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(gate) << "open";
  follower.join();
  for (std::thread& t : callers) t.join();
  PLUVO_ASSERT_OK(after);
  for (const auto& other : others) {
    PLUVO_ASSERT_OK(other);
    EXPECT_EQ(other->width, 320);
  }
  EXPECT_EQ(CountLines(runs), 2);
  // The answer of the second run was kept for this tool directory and path, although the first run
  // was stopped.
  EXPECT_TRUE(RememberedVideoMetadata(dir.path(), clip).has_value());
}

TEST(VideoToolsTest, LookupPrefersTheConfiguredPathThenTheToolDirectory) {
  testsupport::TempDir dir;
  // A directory with the tool's own name is searched too: the lookup in tools has to go on from
  // tools/ffprobe to tools/ffprobe/ffprobe.
  const std::string nested = dir.path() + "/tools/ffprobe";
  ASSERT_EQ(::mkdir((dir.path() + "/tools").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(nested.c_str(), 0755), 0);
  WriteToolStub(nested + "/ffprobe", "exit 0\n");
  const std::string plain = dir.path() + "/plain";
  // Made without any execute bit, for the refusal of a configured path that cannot be run.
  std::ofstream(plain) << "x";

  EXPECT_THAT(ResolveMediaToolPath("ffprobe", "", dir.path() + "/tools"),
              testsupport::IsOkAndHolds(nested + "/ffprobe"));
  // A configured path wins whatever the tool's name.
  EXPECT_THAT(ResolveMediaToolPath("ffprobe", nested + "/ffprobe", "/nowhere"),
              testsupport::IsOkAndHolds(nested + "/ffprobe"));
  // With neither a path nor a directory the PATH decides. The matcher is written from the root
  // namespace because plain testing means the media fixtures here.
  EXPECT_THAT(ResolveMediaToolPath("ffmpeg", "", ""),
              testsupport::IsOkAndHolds(::testing::EndsWith("/ffmpeg")));

  struct Refusal {
    Result<std::string> got;
    std::string message;
  };
  // The last case has a tool directory without ffmpeg. The lookup stops there and does not fall
  // back to the PATH, although the check above found an ffmpeg on it.
  Refusal refusals[] = {
      {ResolveMediaToolPath("ffmpeg", plain, ""), "ffmpeg path " + plain + " is not executable"},
      {ResolveMediaToolPath("ffmpeg", dir.path(), ""),
       "ffmpeg path " + dir.path() + " is a directory"},
      {ResolveMediaToolPath("ffmpeg", "", dir.path() + "/tools"),
       "ffmpeg binary was not found in " + dir.path() + "/tools"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.got.ok()) << r.message;
    EXPECT_EQ(r.got.error().Message(), r.message);
  }
}

TEST(VideoToolsTest, TheTimeLimitKillsTheChildAndReportsTheDeadline) {
  testsupport::TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  // Ignores SIGTERM, so only the group kill that follows ends it.
  const std::string stub =
      WriteToolStub(dir.path() + "/hang", "trap '' TERM\necho $$ > '" + pid_file +
                                              "'\necho starting >&2\nwhile :; do sleep 1; done\n");
  const auto started = std::chrono::steady_clock::now();
  // The stub never ends by itself, so the 300 ms limit is what ends this call.
  Result<std::string> out = RunMediaTool(Context::Background(),
                                         {.path = stub, .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded())) << out.error().Message();
  // What the tool wrote to stderr before it was killed is added to the error.
  EXPECT_EQ(out.error().Message(), "context deadline exceeded: starting");
  // Out of its own time over the file: the file is what the tool could not use.
  EXPECT_TRUE(Is(out.error(), ErrUnusableMediaFile));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const pid_t pid = std::stoi(SlurpVideoTestFile(pid_file));
  // Signal 0 only asks whether the process exists. A killed child that was not yet waited for
  // would still answer, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the stub still runs";

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels only once the pid file has content, so that the stub is running by then; after about 5
  // seconds without one it cancels anyway, and the test cannot hang.
  std::thread canceller([&cancel = cancel, &pid_file] {
    for (int i = 0; i < 1000 && SlurpVideoTestFile(pid_file).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  ::unlink(pid_file.c_str());
  out = RunMediaTool(ctx, {.path = stub});
  canceller.join();
  ASSERT_FALSE(out.ok());
  // The same stub is stopped by its caller this time. That says nothing about the file, so the
  // mark that the tool's own time limit sets is absent.
  EXPECT_TRUE(Is(out.error(), ErrCanceled())) << out.error().Message();
  EXPECT_FALSE(Is(out.error(), ErrUnusableMediaFile)) << "the caller stopped waiting";
}

// The facade over a library of the test workspace, with videos stored through it.
class VideoMediaTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Without this check a skipped or failed base SetUp would go on with a database and
    // directories that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    library_ = std::make_shared<assetcatalog::Library>(Options());
    fixtures_ = dir_.path() + "/fixtures";
    ASSERT_EQ(::mkdir(fixtures_.c_str(), 0755), 0);
    // Counts its runs, then is the real ffmpeg.
    runs_ = dir_.path() + "/ffmpeg-runs";
    // Fixtures are made by calling ffmpeg by name, past this stub, so the log counts only what the
    // facade runs.
    counting_ffmpeg_ =
        WriteToolStub(dir_.path() + "/ffmpeg", "echo run >> '" + runs_ + "'\nexec ffmpeg \"$@\"\n");
    UseTools({.ffmpeg_path = counting_ffmpeg_});
  }

  // Replaces the facade with one over the same database and library that has these tools.
  void UseTools(MediaTools tools) {
    // Database, library and cache directory stay the same, so a video stored before the change is
    // still found. What the old facade kept in memory, such as remembered failures, goes with it.
    media_ = std::make_unique<MediaAssets>(MediaAssets::NewMediaAssetsFromRepository(
        std::make_shared<repository::media::MediaAssetRepository>(db_), root_ + "/library", root_,
        std::make_shared<repository::projects::WorkspaceRepository>(db_), Error(),
        std::move(tools)));
    // The library belongs to the facade object, so it has to be set again on each new one.
    media_->SetLibrary(library_);
  }

  // A function that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and
  // gives an asset with an empty id. Tests that cannot go on without the video check that id.
  MediaAsset StoreVideo(const std::string& name, const testing::VideoFixture& fixture,
                        const std::string& project = "active-db") {
    const std::string path = MakeVideoFixture(fixtures_, name, fixture);
    EXPECT_FALSE(path.empty());
    Result<MediaAsset> saved = media_->SaveBytesForProject(SlurpVideoTestFile(path), name,
                                                           "video/mp4", "", project, "upload");
    EXPECT_TRUE(saved.ok()) << saved.error().Message();
    return saved.ok() ? *saved : MediaAsset{};
  }

  std::shared_ptr<assetcatalog::Library> library_;
  std::unique_ptr<MediaAssets> media_;
  std::string fixtures_;
  // The run log is shared by several stubs and never emptied, so tests compare totals or
  // differences.
  std::string runs_;
  std::string counting_ffmpeg_;
};

TEST_P(VideoMediaTest, APosterIsExtractedOncePerAssetAndAgainOnlyWhenStale) {
  const MediaAsset video = StoreVideo("clip.mp4", {});
  ASSERT_FALSE(video.id.empty());

  std::vector<std::thread> callers;
  std::vector<Result<std::string>> paths(4, Result<std::string>(Error("not run")));
  // Each caller writes only its own slot, so the threads need no lock for the results.
  for (size_t i = 0; i < paths.size(); ++i) {
    callers.emplace_back([&, i] { paths[i] = media_->EnsurePosterFilePath(ctx_, video.id); });
  }
  for (std::thread& t : callers) t.join();
  const std::string cache = root_ + "/.quorvel-pluvo/cache/media-posters";
  for (const auto& path : paths) {
    EXPECT_THAT(path, testsupport::IsOkAndHolds(cache + "/" + video.id + ".poster.jpg"));
  }
  // Four callers asked at once and got the same path, yet ffmpeg ran once: the others waited for
  // the first and then found its poster.
  EXPECT_EQ(CountLines(runs_), 1);
  const std::string jpeg = SlurpVideoTestFile(cache + "/" + video.id + ".poster.jpg");
  // These three bytes begin every JPEG file.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The cache directory is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the poster is left beside its use marker and the cache's lock.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cache)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is arbitrary, so the names are sorted before they are compared with the
  // expected list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".use.lock", video.id + ".poster.jpg",
                                             video.id + ".poster.jpg.used"}));

  Result<MediaFileLease> lease = media_->AcquirePosterFile(ctx_, video.id);
  PLUVO_ASSERT_OK(lease);
  EXPECT_EQ(lease->path, cache + "/" + video.id + ".poster.jpg");
  lease->release();
  // Borrowing a poster that is there and current does not run the tool.
  EXPECT_EQ(CountLines(runs_), 1);

  // A poster older than its content is stale.
  const std::string poster = cache + "/" + video.id + ".poster.jpg";
  // The content was written moments ago, so a poster dated an hour back is older than it and has
  // to be made again. The access time is left alone.
  struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, poster.c_str(), earlier, 0), 0);
  PLUVO_ASSERT_OK(media_->EnsurePosterFilePath(ctx_, video.id));
  EXPECT_EQ(CountLines(runs_), 2);
}

TEST_P(VideoMediaTest, PostersOfMissingAssetsAndHangingToolsFail) {
  // An id that no asset has. The error is the catalog's own, so callers can tell a missing asset
  // from a failed extraction.
  Result<std::string> missing = media_->EnsurePosterFilePath(ctx_, std::string(32, 'a'));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), domain::ErrCatalogRecordNotFound));

  const MediaAsset video = StoreVideo("clip.mp4", {.seconds = 0.5, .audio = false});
  // The tool would sleep for 30 seconds; the caller's 500 ms deadline has to end it and be the
  // error reported.
  UseTools({.ffmpeg_path = WriteToolStub(dir_.path() + "/hang", "exec sleep 30\n")});
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(500));
  Result<std::string> hung = media_->EnsurePosterFilePath(ctx, video.id);
  cancel();
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(Is(hung.error(), ErrDeadlineExceeded())) << hung.error().Message();

  // A tool that fails names the asset and keeps its diagnostics.
  UseTools({.ffmpeg_path = WriteToolStub(dir_.path() + "/broken", "echo no codec >&2\nexit 3\n")});
  Result<std::string> broken = media_->EnsurePosterFilePath(ctx_, video.id);
  ASSERT_FALSE(broken.ok());
  // Each layer adds its part in front: the step, the asset, the exit status, and last what the
  // tool wrote to stderr.
  EXPECT_EQ(broken.error().Message(), "generating video poster: extracting video poster for " +
                                          video.id + ": exit status 3: no codec");
}

TEST_P(VideoMediaTest, APosterIsTheFrameAtItsSeekWhetherOrNotTheProbeWasKnown) {
  // A clip of a second or more has its poster half a second in; its frame is extracted
  // while the probe runs. A shorter clip's is half-way, extracted again once the probe
  // tells; once the probe is known, one run.
  struct Case {
    const char* name;
    double seconds;
    const char* seek;
    bool probed_before;
    int runs;
  } cases[] = {
      {"long.mp4", 2, "0.500", false, 1},
      {"short.mp4", 0.5, "0.250", false, 2},
      {"known.mp4", 0.5, "0.250", true, 1},
  };
  // The first guess is half a second in. For the 2 second clip it is right, so one run is enough.
  // For the clip of 0.5 seconds the right place is 0.250, known only after the probe, so the guess
  // is thrown away and a second run follows.
  const std::string cache = root_ + "/.quorvel-pluvo/cache/media-posters";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaAsset video = StoreVideo(c.name, {.seconds = c.seconds, .audio = false});
    Result<std::string> content = media_->ServeFilePath(video);
    PLUVO_ASSERT_OK(content);
    if (c.probed_before) {
      // Fills the probe's memory for this file. The empty tool directory has to match the
      // facade's, which sets only an ffmpeg path, or the answer would be kept under another key.
      PLUVO_ASSERT_OK(ProbeVideoMetadata(ctx_, "", *content));
    }
    // The log goes on over all cases, so each is measured from its own start.
    const int before = CountLines(runs_);
    Result<std::string> poster = media_->EnsurePosterFilePath(ctx_, video.id);
    PLUVO_ASSERT_OK(poster);
    EXPECT_EQ(CountLines(runs_) - before, c.runs);

    const std::string expected = dir_.path() + "/" + c.name + ".jpg";
    // Makes the expected picture with the real ffmpeg, outside the count. The comparison is byte
    // for byte, so the scale and quality arguments here have to be changed together with those of
    // the poster extraction.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -ss " + std::string(c.seek) +
                           " -i '" + *content +
                           "' -frames:v 1 -vf scale=640:-2:force_original_aspect_ratio=decrease"
                           " -q:v 3 '" +
                           expected + "'")
                              .c_str()),
              0);
    EXPECT_EQ(SlurpVideoTestFile(*poster), SlurpVideoTestFile(expected));
  }
  // No staged frame of a run that lost is left.
  for (const auto& e : std::filesystem::directory_iterator(cache)) {
    EXPECT_FALSE(strings::HasPrefix(e.path().filename().string(), ".poster-")) << e.path();
  }
}

TEST_P(VideoMediaTest, APosterFailureIsRememberedUntilTheFileChanges) {
  // Long enough for the frame extracted beside the first probe to be the poster's.
  const MediaAsset video = StoreVideo("clip.mp4", {.seconds = 1.5, .audio = false});
  Result<std::string> content = media_->ServeFilePath(video);
  PLUVO_ASSERT_OK(content);
  // Counts its runs and does what the mode file says: hang, fail, or be the real ffmpeg.
  const std::string mode = dir_.path() + "/mode";
  // The mode file is read at each run, so the tool's behaviour can change while the facade stays
  // the same. A new facade would forget the failure this test is about.
  UseTools({.ffmpeg_path = WriteToolStub(dir_.path() + "/moody",
                                         "echo run >> '" + runs_ + "'\ncase $(cat '" + mode +
                                             "') in\nhang) exec sleep 30 ;;\nfail) echo no "
                                             "codec >&2; exit 3 ;;\nesac\nexec ffmpeg \"$@\"\n")});
  auto set_mode = [&](const char* m) { std::ofstream(mode) << m; };
  const std::string failure = "generating video poster: extracting video poster for " + video.id +
                              ": exit status 3: no codec";

  // A caller who stops waiting leaves nothing behind.
  set_mode("hang");
  auto [ctx, cancel] = WithCancel(ctx_);
  // Stops waiting once the tool has started, however slowly a loaded machine starts it.
  std::thread stopper([&, cancel = cancel] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The log is still empty at this point, so its first line means that the hanging tool has
    // started.
    while (CountLines(runs_) < 1 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  Result<std::string> hung = media_->EnsurePosterFilePath(ctx, video.id);
  stopper.join();
  ASSERT_FALSE(hung.ok());
  // The caller gave up, which is no fault of the file. If this were remembered, the next attempt
  // would not run the tool at all.
  EXPECT_FALSE(Is(hung.error(), ErrUnusableMediaFile)) << hung.error().Message();

  // The failure of this version of the file is given again without running the tool.
  set_mode("fail");
  // The first attempt makes the second run in the log. The other two have to give the same message
  // with the count still at 2.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    Result<std::string> failed = media_->EnsurePosterFilePath(ctx_, video.id);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(Is(failed.error(), ErrUnusableMediaFile));
    EXPECT_EQ(failed.error().Message(), failure);
    EXPECT_EQ(CountLines(runs_), 2);
  }
  // Borrowing goes by the same memory and gives the same message.
  Result<MediaFileLease> leased = media_->AcquirePosterFile(ctx_, video.id);
  ASSERT_FALSE(leased.ok());
  EXPECT_EQ(leased.error().Message(), failure);
  set_mode("real");
  // The tool would work now, but the file has not changed, so the remembered failure is still the
  // answer.
  EXPECT_FALSE(media_->EnsurePosterFilePath(ctx_, video.id).ok());
  EXPECT_EQ(CountLines(runs_), 2);

  // A new version of the file is tried again (earlier, so that the new poster is current).
  struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, content->c_str(), earlier, 0), 0);
  Result<std::string> poster = media_->EnsurePosterFilePath(ctx_, video.id);
  PLUVO_ASSERT_OK(poster);
  // The changed modification time made it a new version, and the third run succeeded.
  EXPECT_EQ(CountLines(runs_), 3);

  // Other tools may read what these could not.
  set_mode("fail");
  // Without its poster the asset needs a new extraction, although the file is the version that
  // just worked.
  ASSERT_EQ(::unlink(poster->c_str()), 0);
  EXPECT_FALSE(media_->EnsurePosterFilePath(ctx_, video.id).ok());
  EXPECT_FALSE(media_->EnsurePosterFilePath(ctx_, video.id).ok());
  // The first of the two calls ran the tool and failed; the second was answered from memory.
  EXPECT_EQ(CountLines(runs_), 4);
  // A facade with tools of its own tries again: what failed is remembered with the tools.
  set_mode("real");
  UseTools({.ffmpeg_path = dir_.path() + "/moody"});
  PLUVO_EXPECT_OK(media_->EnsurePosterFilePath(ctx_, video.id));
  EXPECT_EQ(CountLines(runs_), 5);
}

// The probe is as costly as the frame (up to its time limit when it hangs): a file it failed
// on is not probed again, nor its frame extracted, until the file changes.
TEST_P(VideoMediaTest, AFailedProbeIsNotRunAgainUntilTheFileChanges) {
  const MediaAsset video = StoreVideo("clip.mp4", {.seconds = 1.5, .audio = false});
  Result<std::string> content = media_->ServeFilePath(video);
  PLUVO_ASSERT_OK(content);
  const std::string tools = dir_.path() + "/failing-probe";
  ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
  const std::string probe_runs = dir_.path() + "/probe-runs";
  const std::string mode = dir_.path() + "/probe-mode";
  // Fails or acts as the real ffprobe depending on the mode file, and counts its runs in a log
  // separate from ffmpeg's.
  WriteToolStub(tools + "/ffprobe",
                "echo run >> '" + probe_runs + "'\nif [ \"$(cat '" + mode +
                    "')\" = fail ]; then echo moov atom not found >&2; exit 1; fi\n"
                    "exec ffprobe \"$@\"\n");
  WriteToolStub(tools + "/ffmpeg", "echo run >> '" + runs_ + "'\nexec ffmpeg \"$@\"\n");
  // Only a directory is given, so both tools come from the stubs in it.
  UseTools({.ffmpeg_dir = tools});
  std::ofstream(mode) << "fail";

  // The frame runs are measured from here, as the log is shared by the whole fixture.
  const int frames = CountLines(runs_);
  std::string first;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    Result<std::string> failed = media_->EnsurePosterFilePath(ctx_, video.id);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(Is(failed.error(), ErrUnusableMediaFile)) << failed.error().Message();
    EXPECT_TRUE(strings::HasPrefix(failed.error().Message(),
                                   "generating video poster: probing video metadata: "))
        << failed.error().Message();
    // The first message is kept, so the later attempts have to repeat it word for word,
    // diagnostics included.
    if (attempt == 0) first = failed.error().Message();
    EXPECT_EQ(failed.error().Message(), first);
    // One probe for all three attempts: the second and third are answered from memory.
    EXPECT_EQ(CountLines(probe_runs), 1);
  }
  // At most the frame begun beside the first probe.
  EXPECT_LE(CountLines(runs_) - frames, 1);
  Result<MediaFileLease> leased = media_->AcquirePosterFile(ctx_, video.id);
  ASSERT_FALSE(leased.ok());
  // Borrowing the poster does not start another probe either.
  EXPECT_EQ(CountLines(probe_runs), 1);

  // A new version of the file (earlier, so that the new poster is current) is probed again.
  std::ofstream(mode) << "real";
  struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, content->c_str(), earlier, 0), 0);
  PLUVO_EXPECT_OK(media_->EnsurePosterFilePath(ctx_, video.id));
  // One failed probe before the change of time and one good one after it.
  EXPECT_EQ(CountLines(probe_runs), 2);
}

TEST_P(VideoMediaTest, AWaiterForAPosterLeavesWhenItsContextEnds) {
  const MediaAsset video = StoreVideo("clip.mp4", {.seconds = 0.5, .audio = false});
  // The stub creates this file as its first act, which tells the test that the extraction is under
  // way.
  const std::string started = dir_.path() + "/started";
  UseTools({.ffmpeg_path =
                WriteToolStub(dir_.path() + "/slow", "touch '" + started + "'\nexec sleep 30\n")});
  auto [first_ctx, cancel_first] = WithCancel(ctx_);
  Result<std::string> first = Error("not run");
  std::thread holder([&, ctx = first_ctx] { first = media_->EnsurePosterFilePath(ctx, video.id); });
  // Only once the tool has started is it certain that the first caller holds the asset's lock and
  // that the next one has to wait.
  ASSERT_TRUE(testsupport::Eventually([&] { return ::access(started.c_str(), F_OK) == 0; }));

  // The holder extracts; a second caller waits for the asset's lock until its deadline.
  auto [waiter_ctx, cancel_waiter] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  Result<std::string> waited = media_->EnsurePosterFilePath(waiter_ctx, video.id);
  cancel_waiter();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded())) << waited.error().Message();
  // The caller that left gave up its share of the lock, but the entry stays because the holder
  // still uses it.
  EXPECT_EQ(MediaAssetsTestAccess::PosterLockCount(*media_), 1u);

  cancel_first();
  holder.join();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(Is(first.error(), ErrCanceled())) << first.error().Message();
  // The last user removes the entry, so locks do not pile up for assets that nobody is asking
  // about.
  EXPECT_EQ(MediaAssetsTestAccess::PosterLockCount(*media_), 0u);
}

TEST_P(VideoMediaTest, AFrameBecomesANewImageOfTheProject) {
  const MediaAsset clip = StoreVideo("clip.mp4", {});
  ASSERT_FALSE(clip.id.empty());
  Result<MediaAsset> first = media_->CaptureVideoFrame(ctx_, "active-db", clip.id, {"first", 0});
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->filename, "clip_首帧.png");
  EXPECT_EQ(first->mime_type, "image/png");
  EXPECT_EQ(first->kind, "image");
  // The new image records where it came from: the video's URL with the position as its fragment.
  EXPECT_EQ(first->source_url, strings::TrimSpaceCopy(clip.url) + "#frame=first");
  Result<std::string> png = media_->ServeFilePath(*first);
  PLUVO_ASSERT_OK(png);
  // A PNG file starts with one byte followed by the letters PNG, so the check skips the first
  // byte.
  EXPECT_EQ(SlurpVideoTestFile(*png).substr(1, 3), "PNG");

  const MediaAsset long_clip =
      StoreVideo("long.mp4", {.seconds = 12.5, .width = 64, .height = 48, .audio = false});
  Result<MediaAsset> late =
      media_->CaptureVideoFrame(ctx_, "active-db", long_clip.id, {"timestamp", 12.25});
  PLUVO_ASSERT_OK(late);
  EXPECT_EQ(late->filename, "long_00-12-250.png");
  EXPECT_EQ(late->source_url, strings::TrimSpaceCopy(long_clip.url) + "#frame=timestamp:12.250");
  PLUVO_ASSERT_OK(media_->CaptureVideoFrame(ctx_, "active-db", long_clip.id, {"last", 0}));
  // The very end is past the last frame's start: that frame is the one shown.
  Result<MediaAsset> end =
      media_->CaptureVideoFrame(ctx_, "active-db", long_clip.id, {"timestamp", 12.5});
  PLUVO_ASSERT_OK(end);
  // The fixture has ten frames a second, so the last of 12.5 seconds starts at 12.4 and a seek to
  // 12.499 finds none. The last frame is taken instead, but the name keeps the time asked for.
  EXPECT_EQ(end->filename, "long_00-12-500.png");
  Result<std::string> end_png = media_->ServeFilePath(*end);
  PLUVO_ASSERT_OK(end_png);
  // More than the eight bytes of a PNG signature, so there is a picture and not just a header.
  EXPECT_GT(SlurpVideoTestFile(*end_png).size(), 8u);

  // An image of the same project, needed below to show that the refusal comes from its kind and
  // not from a failed lookup.
  Result<MediaAsset> image = media_->SaveBytesForProject(SlurpVideoTestFile(*png), "still.png",
                                                         "image/png", "", "active-db", "upload");
  PLUVO_ASSERT_OK(image);
  struct Refusal {
    const char* name;
    std::string project;
    std::string id;
    VideoFrameRequest request;
    const Error& want;
  };
  // A video of another project gets the same error as an id that does not exist. The empty
  // position passes the check for blank ids and is refused only when the ffmpeg arguments are
  // built.
  const Refusal refusals[] = {
      {"past the end", "active-db", long_clip.id, {"timestamp", 12.6}, ErrInvalidVideoFrameRequest},
      {"unknown position", "active-db", clip.id, {"", 0}, ErrInvalidVideoFrameRequest},
      {"blank id", "active-db", " ", {"first", 0}, ErrInvalidVideoFrameRequest},
      {"another project's video", "other-db", clip.id, {"first", 0}, ErrVideoMediaAssetNotFound},
      {"no such asset",
       "active-db",
       std::string(32, 'b'),
       {"first", 0},
       ErrVideoMediaAssetNotFound},
      {"an image", "active-db", image->id, {"first", 0}, ErrMediaAssetNotVideo},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Result<MediaAsset> got = media_->CaptureVideoFrame(ctx_, r.project, r.id, r.request);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), r.want)) << got.error().Message();
  }
  Result<MediaAsset> past =
      media_->CaptureVideoFrame(ctx_, "active-db", long_clip.id, {"timestamp", 12.6});
  EXPECT_EQ(past.error().Message(),
            "invalid video frame request: timestamp is outside the video duration");
}

TEST_P(VideoMediaTest, AnOldPosterGoesOnlyFromAPosterCache) {
  const std::string clip = MakeVideoFixture(fixtures_, "row.mp4", {.seconds = 1, .audio = false});
  ASSERT_FALSE(clip.empty());
  const std::string cache = root_ + "/.quorvel-pluvo/cache/media-posters";
  // mkdir makes one level at a time, so each parent of the cache needs its own call. The cache has
  // to exist beforehand to hold the old files.
  ASSERT_EQ(::mkdir((root_ + "/.quorvel-pluvo").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_ + "/.quorvel-pluvo/cache").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
  // This file has the name of a poster but lies outside the cache; the next one lies in the cache
  // but lacks the poster ending. Only the third has both.
  const std::string outside = fixtures_ + "/precious.poster.jpg";
  const std::string wrong_name = cache + "/notes.txt";
  const std::string stale = cache + "/old.poster.jpg";
  for (const std::string& path : {outside, wrong_name, stale}) std::ofstream(path) << "x";

  // The row is built by hand and passed straight to the enrichment, without being stored in the
  // library first.
  MediaAsset row;
  row.id = "0123456789abcdef0123456789abcdef";
  row.kind = "video";
  row.file_path = clip;
  for (const std::string& old : {outside, wrong_name, stale}) {
    SCOPED_TRACE(old);
    row.poster_path = old;
    MediaAsset enriched = MediaAssetsTestAccess::EnrichVideoMetadata(*media_, row);
    EXPECT_EQ(enriched.metadata_status, "ready") << enriched.metadata_error;
    // The new poster is named after the asset's id in the cache, whatever the old path was.
    EXPECT_EQ(enriched.poster_path, cache + "/" + row.id + ".poster.jpg");
    EXPECT_EQ(enriched.poster_url, "/api/v1/media-assets/" + row.id + "/poster");
    EXPECT_EQ(enriched.width, 320);
    EXPECT_NEAR(enriched.duration_seconds, 1, 0.1);
  }
  // Both files that miss one of the two conditions are still there; only the one that is in the
  // cache and named like a poster was removed.
  EXPECT_EQ(::access(outside.c_str(), F_OK), 0);
  EXPECT_EQ(::access(wrong_name.c_str(), F_OK), 0);
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);

  // The failure is recorded in the row itself, as a status and a message.
  row.file_path = fixtures_ + "/absent.mp4";
  MediaAsset failed = MediaAssetsTestAccess::EnrichVideoMetadata(*media_, row);
  EXPECT_EQ(failed.metadata_status, "failed");
  EXPECT_TRUE(strings::HasPrefix(failed.metadata_error, "probing video metadata: "))
      << failed.metadata_error;
}

TEST_P(VideoMediaTest, PrewarmingMakesPostersBatchByBatch) {
  const MediaAsset video = StoreVideo("clip.mp4", {.seconds = 0.5, .audio = false});
  // A limit of zero does no work and gives the position back unchanged, so a caller can go on from
  // it.
  PreviewWarmup none = media_->PrewarmPreviews(ctx_, "after", 0);
  EXPECT_EQ(none.last_id, "after");
  EXPECT_EQ(none.count, 0);
  PLUVO_EXPECT_OK(none.err);
  PreviewWarmup batch = media_->PrewarmPreviews(ctx_, "", 10);
  PLUVO_EXPECT_OK(batch.err);
  EXPECT_EQ(batch.count, 1);
  // last_id is the place to go on from: the next batch starts after this asset.
  EXPECT_EQ(batch.last_id, video.id);
  EXPECT_EQ(CountLines(runs_), 1);
  EXPECT_EQ(
      ::access((root_ + "/.quorvel-pluvo/cache/media-posters/" + video.id + ".poster.jpg").c_str(),
               F_OK),
      0);
  PreviewWarmup next = media_->PrewarmPreviews(ctx_, batch.last_id, 10);
  // Nothing is left after the last asset. The count of zero tells the caller that it is done, and
  // the position stays where it was.
  EXPECT_EQ(next.count, 0);
  EXPECT_EQ(next.last_id, video.id);

  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  // With a context already ended, the batch reports the cancellation and does not move the
  // position, so no asset is skipped when the work is taken up again.
  PreviewWarmup stopped = media_->PrewarmPreviews(ended, "", 10);
  EXPECT_TRUE(Is(stopped.err, ErrCanceled()));
  EXPECT_EQ(stopped.last_id, "");
}

// Every render slot of the process, taken until Release: a thumbnail render waits meanwhile.
class RenderSlotsHeld {
 public:
  // Takes as many slots as the machine offers for foreground work, with a context that never ends.
  // It would therefore wait here if something else still held one.
  RenderSlotsHeld() {
    for (int i = 0; i < platform::previewwork::MachineForegroundSlots(); ++i) {
      Result<platform::previewwork::Release> slot =
          imagepreview::SharedSlots().Acquire(Context::Background());
      EXPECT_TRUE(slot.ok());
      if (slot.ok()) slots_.push_back(*slot);
    }
  }
  ~RenderSlotsHeld() { Release(); }
  void Release() {
    // The list is emptied afterwards, so the destructor does nothing after an explicit Release and
    // no slot is given back twice.
    for (auto& release : slots_) release();
    slots_.clear();
  }

 private:
  std::vector<platform::previewwork::Release> slots_;
};

// Whether a render holds the cache: a cleanup cannot have it meanwhile.
bool CacheBorrowed(const std::string& cache) {
  // The check works by trying to take the cleanup lock. Only "directory in use" counts as
  // borrowed; another failure gives false. A lock this does get lives only for the call.
  Result<platform::filelock::Lock> cleanup = platform::filecache::TryCleanup(cache);
  return !cleanup.ok() && Is(cleanup.error(), platform::filelock::ErrDirectoryInUse);
}

std::vector<std::string> ThumbnailFiles(const std::string& cache) {
  std::vector<std::string> found;
  std::error_code ec;
  // Errors go to ec and do not throw, since the cache may not exist yet or may change under the
  // walk. What was found up to then is returned.
  for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".jpg") found.push_back(it->path().string());
  }
  return found;
}

// A new poster's thumbnail is rendered after the poster is answered, not before.
TEST_P(VideoMediaTest, APosterIsAnsweredBeforeItsThumbnailIsRendered) {
  const std::string thumbnails = dir_.path() + "/thumbnails";
  std::shared_ptr<imagepreview::Service> previews = imagepreview::NewService(thumbnails, 960, 80);
  UseTools({.ffmpeg_path = counting_ffmpeg_, .image_previews = previews});
  const MediaAsset video = StoreVideo("clip.mp4", {});
  ASSERT_FALSE(video.id.empty());

  // The slots are taken before the poster is asked for, so that its thumbnail cannot be rendered
  // before the checks.
  RenderSlotsHeld held;
  // Bounded only so that a poster that waits for its thumbnail fails instead of hanging.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(30));
  Result<std::string> poster = media_->EnsurePosterFilePath(ctx, video.id);
  cancel();
  PLUVO_ASSERT_OK(poster);
  // The render has begun (it holds the thumbnail cache) and waits for a slot.
  ASSERT_TRUE(testsupport::Eventually([&] { return CacheBorrowed(thumbnails); }));
  // The render holds the cache but has no slot, so there must be no picture yet, although the
  // poster was already answered.
  EXPECT_TRUE(ThumbnailFiles(thumbnails).empty());

  held.Release();
  ASSERT_TRUE(testsupport::Eventually([&] { return ThumbnailFiles(thumbnails).size() == 1; }));
  Result<imagepreview::Leased> thumbnail = previews->GenerateLeased(ctx_, *poster);
  PLUVO_ASSERT_OK(thumbnail);
  thumbnail->release();
  // A hit proves that the background render made the file; a miss would mean that this request had
  // to do the work.
  EXPECT_TRUE(thumbnail->result.cache_hit) << "the request rendered it itself";
  // The clip is 320 by 240 and its poster is scaled to a width of 640, which gives a height of
  // 480. The thumbnail keeps that size.
  EXPECT_EQ(thumbnail->result.width, 640);
  EXPECT_EQ(thumbnail->result.height, 480);
}

TEST_P(VideoMediaTest, AThumbnailAskedForWhileThePostersRenderWaitsIsWhole) {
  const std::string thumbnails = dir_.path() + "/thumbnails";
  std::shared_ptr<imagepreview::Service> previews = imagepreview::NewService(thumbnails, 960, 80);
  UseTools({.ffmpeg_path = counting_ffmpeg_, .image_previews = previews});
  const MediaAsset video = StoreVideo("clip.mp4", {});
  ASSERT_FALSE(video.id.empty());

  RenderSlotsHeld held;
  Result<std::string> poster = media_->EnsurePosterFilePath(ctx_, video.id);
  PLUVO_ASSERT_OK(poster);
  Result<imagepreview::Leased> asked = Error("not run");
  // The request may reach the service before or after the slots are freed; in both orders it has
  // to get a finished picture.
  std::thread asker([&] { asked = previews->GenerateLeased(ctx_, *poster); });
  held.Release();
  asker.join();
  PLUVO_ASSERT_OK(asked);
  asked->release();
  EXPECT_EQ(asked->result.width, 640);
  EXPECT_EQ(asked->result.height, 480);
  EXPECT_FALSE(asked->result.palette_color.empty());
  EXPECT_EQ(SlurpVideoTestFile(asked->result.file_path).substr(0, 3), "\xFF\xD8\xFF");
  // The background render and the request end in one and the same file, with no second copy beside
  // it.
  EXPECT_EQ(ThumbnailFiles(thumbnails), std::vector<std::string>{asked->result.file_path});
}

// Closing ends a render still waiting and lets go of the preview service; later posters
// leave nothing running.
TEST_P(VideoMediaTest, ClosingTheBackgroundWorkEndsAWaitingThumbnailRender) {
  const std::string thumbnails = dir_.path() + "/thumbnails";
  std::shared_ptr<imagepreview::Service> previews = imagepreview::NewService(thumbnails, 960, 80);
  // A weak pointer does not keep the service alive, so it can show at the end whether something
  // else still does.
  std::weak_ptr<imagepreview::Service> watched = previews;
  UseTools({.ffmpeg_path = counting_ffmpeg_, .image_previews = previews});
  // The test's own share has to go, or the service would outlive the facade whatever the renders
  // do.
  previews.reset();
  const MediaAsset video = StoreVideo("clip.mp4", {});
  ASSERT_FALSE(video.id.empty());

  RenderSlotsHeld held;
  Result<std::string> poster = media_->EnsurePosterFilePath(ctx_, video.id);
  PLUVO_ASSERT_OK(poster);
  // Closing is only worth testing once the render has begun and is waiting for a slot.
  ASSERT_TRUE(testsupport::Eventually([&] { return CacheBorrowed(thumbnails); }));
  media_->CloseBackgroundWork();
  // Checked at once and without polling: the render has to be over when CloseBackgroundWork
  // returns.
  EXPECT_FALSE(CacheBorrowed(thumbnails)) << "the render still waits";
  EXPECT_TRUE(ThumbnailFiles(thumbnails).empty());

  // A stale poster is made again, and its thumbnail is left to its first request.
  struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, poster->c_str(), earlier, 0), 0);
  PLUVO_ASSERT_OK(media_->EnsurePosterFilePath(ctx_, video.id));
  // The stale poster was made again after the close, so posters still work; only the rendering in
  // the background has ended.
  EXPECT_EQ(CountLines(runs_), 2);
  media_.reset();
  // With the facade gone nothing may hold the service any more; a render still running would keep
  // it alive.
  EXPECT_TRUE(watched.expired()) << "a render still holds the preview service";
  held.Release();
  // Freeing the slots only now shows that no render was left behind that would start once it got
  // one.
  EXPECT_TRUE(ThumbnailFiles(thumbnails).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, VideoMediaTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::media
