// ffprobe's answers read into video facts, and the real ffprobe over clips made with lavfi.
#include "packages/jianyingdraft/ffprobe_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::jianyingdraft {
namespace {

using ::testing::HasSubstr;

// Covers the three kinds of refusal: no value, a value that is not finite and positive, and text
// that is not a number to its end.
TEST(ParseDurationMicrosTest, MillisecondPrecisionAndRefusals) {
  struct Case {
    std::string text;
    int64_t micros;  // 0: refused
    std::string message;
  };
  const Case cases[] = {
      {"4.0006", 4001000, ""},
      {" 2.5 ", 2500000, ""},
      {"0.0005", 1000, ""},  // half away from zero
      {"10", 10000000, ""},
      {"", 0, "duration is empty"},
      {"N/A", 0, "duration is empty"},
      {"0", 0, "duration must be positive"},
      {"-3", 0, "duration must be positive"},
      {"nan", 0, "duration must be positive"},
      {"inf", 0, "duration must be positive"},
      {"4s", 0, "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseDurationMicros(c.text);
    if (c.micros > 0) {
      EXPECT_THAT(got, testsupport::IsOkAndHolds(c.micros));
    } else {
      ASSERT_FALSE(got.ok());
      // A part is enough, because the syntax message begins with the text that was refused.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.message));
    }
  }
}

// Works on fixed JSON, so it runs without ffprobe.
TEST(ParseFFProbeMetadataTest, FirstVideoStreamWithTheContainerDurationAsFallback) {
  struct Case {
    std::string name;
    std::string output;
    VideoMetadata want;  // duration 0: refused with message
    std::string message;
  };
  // In the first case the container says 9.0 and must lose to the stream's 4.0006. The second puts
  // an audio stream of 1.0 first, which must not be used for the duration, and adds unknown fields
  // that must not matter. The last is plain text in place of JSON.
  const Case cases[] = {
      {"stream duration",
       R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"duration":"4.0006"}],)"
       R"("format":{"duration":"9.0"}})",
       {4001000, 1920, 1080},
       ""},
      {"N/A falls back to the format",
       R"({"streams":[{"codec_type":"audio","duration":"1.0"},)"
       R"({"codec_type":"video","width":1080,"height":1920,"duration":"N/A"}],)"
       R"("format":{"duration":"7.25","size":"1"},"extra":[1]})",
       {7250000, 1080, 1920},
       ""},
      {"no video stream",
       R"({"streams":[{"codec_type":"audio","duration":"1.0"}]})",
       {},
       "video file has no video stream"},
      {"no frame size",
       R"({"streams":[{"codec_type":"video","width":0,"height":720,"duration":"1"}]})",
       {},
       "video stream width and height are required"},
      {"no duration anywhere",
       R"({"streams":[{"codec_type":"video","width":2,"height":2}],"format":{"duration":"N/A"}})",
       {},
       "unable to determine video duration"},
      {"not JSON", "Invalid data found when processing input", {}, "decoding ffprobe json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VideoMetadata> got = ParseFFProbeMetadata(c.output);
    // A want of {} has a duration of zero, which marks the case as a refusal.
    if (c.want.duration > 0) {
      PLUVO_ASSERT_OK(got);
      EXPECT_EQ(got->duration, c.want.duration);
      EXPECT_EQ(got->width, c.want.width);
      EXPECT_EQ(got->height, c.want.height);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.message));
    }
  }
}

// Needs both real tools, ffmpeg to make the clips and ffprobe to read them. The cases with fake
// scripts need a clip too, so they are skipped along with the rest.
class FFProbeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command gives a nonzero status when either tool is missing. Skipping in SetUp keeps the
    // test body from running.
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1")) {
      GTEST_SKIP() << "no ffmpeg here";
    }
  }
  // Makes a test pattern of the given WIDTHxHEIGHT at 25 frames a second. The single quotes let a
  // name hold blanks and an ampersand.
  std::string Clip(const std::string& name, const std::string& size, double seconds) {
    const std::string path = dir_.Join(name);
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
        ":size=" + size + ":rate=25 -pix_fmt yuv420p '" + path + "'";
    // Not a fatal check, since the function returns a value; the command is printed to help find
    // the cause.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Join(name);
    // The stream is closed at the end of the statement. Linux refuses to run a file that is still
    // open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  testsupport::TempDir dir_{"ffprobe-reader"};
};

TEST_F(FFProbeReaderTest, RealClipsGiveTheirSizeAndLength) {
  // The portrait clip would reveal a swapped width and height. At 25 frames a second 1.2 seconds
  // is exactly 30 frames, so the length comes out as 1200000.
  const std::string portrait = Clip("portrait.mp4", "180x320", 1.2);
  const std::string landscape = Clip("landscape & more.mp4", "320x240", 2);
  // A tool directory without ffprobe falls back to the search path.
  FFProbeReader reader("", dir_.Join("no-tools"));
  Result<VideoMetadata> got = reader.Probe(Context::Background(), portrait);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->width, 180);
  EXPECT_EQ(got->height, 320);
  EXPECT_EQ(got->duration, 1200000);
  // Goes through the default reader, with blanks around the path that must be trimmed off.
  got = FFProbeReader().Probe(Context::Background(), " " + landscape + " ");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->width, 320);
  EXPECT_EQ(got->duration, 2000000);
}

TEST_F(FFProbeReaderTest, PathsBinariesAndFailuresAreReported) {
  const std::string clip = Clip("a.mp4", "64x64", 0.5);
  // Writes to standard error, to show that this output reaches the message too.
  const std::string fails = Script("fails", "echo 'moov atom not found' >&2\nexit 3");
  const std::string silent = Script("silent", "exit 1");
  // A tool directory holding an ffprobe is used before the search path.
  ASSERT_EQ(::mkdir(dir_.Join("tools").c_str(), 0700), 0);
  // The real ffprobe would read the clip without trouble, so an exit status of 4 proves that this
  // script was run.
  Script("tools/ffprobe", "exit 4");
  struct Case {
    std::string name;
    FFProbeReader reader;
    std::string path;
    std::string message;
  };
  // The scripts exit with 3, 1 and 4, so the message tells which one ran. The first two cases are
  // refused before a binary is looked for.
  const Case cases[] = {
      {"missing file", FFProbeReader(), dir_.Join("none.mp4"),
       "video path does not exist: " + dir_.Join("none.mp4")},
      {"directory", FFProbeReader(), dir_.path(), "video path is a directory: " + dir_.path()},
      {"failing run with output", FFProbeReader(fails, ""), clip,
       "running ffprobe: exit status 3: moov atom not found"},
      {"failing run without output", FFProbeReader(silent, ""), clip,
       "running ffprobe: exit status 1"},
      {"tool directory first", FFProbeReader("", dir_.Join("tools")), clip,
       "running ffprobe: exit status 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VideoMetadata> got = c.reader.Probe(Context::Background(), c.path);
    ASSERT_FALSE(got.ok());
    // The whole message is compared, so the case without output also shows that no empty part is
    // added after the status.
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace pluvo::jianyingdraft
