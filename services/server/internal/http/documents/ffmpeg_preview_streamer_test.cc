// The preview renderer's argument lists, and real renders and streams with ffmpeg over
// clips made with lavfi (with and without audio, landscape and portrait), checked with
// ffprobe.
#include "services/server/internal/http/documents/ffmpeg_preview_streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::http::documents {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Collects a shell command's standard output. A pipe that can't be opened gives an empty string,
// and the command's exit status is not looked at, so callers judge by the text alone.
std::string RunForOutput(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

TEST(PreviewFilterGraphTest, LabelsInterleaveWithAudioAndEndInOneConcat) {
  const std::string three = internal::PreviewFilterGraph(3, /*audio=*/true);
  const std::vector<std::string> parts = strings::Split(three, ";");
  // Three video chains, three audio chains and the closing concat make seven.
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[0],
            "[0:v:0]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:"
            "(oh-ih)/2,setsar=1,fps=30,format=yuv420p,setpts=PTS-STARTPTS[v0]");
  EXPECT_EQ(parts[1],
            "[0:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,"
            "asetpts=PTS-STARTPTS[a0]");
  // Video and audio chains alternate, so clip i has its video at index 2i: parts[4] belongs to the
  // third clip.
  EXPECT_THAT(parts[4], ::testing::StartsWith("[2:v:0]"));
  // Each clip's video label is followed at once by its audio label; concat reads its inputs
  // segment by segment, so grouping all videos first would pair the wrong streams.
  EXPECT_EQ(parts[6], "[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[v][a]");

  const std::string two = internal::PreviewFilterGraph(2, /*audio=*/false);
  EXPECT_THAT(two, EndsWith(";[v0][v1]concat=n=2:v=1:a=0[v]"));
  // Two video chains and the concat; no audio chain may appear, since a reference to a missing
  // audio stream would make ffmpeg fail.
  EXPECT_EQ(strings::Split(two, ";").size(), 3u);
  EXPECT_THAT(two, ::testing::Not(HasSubstr(":a:0]")));
}

// Pins the full order of the arguments, as ffmpeg applies options to the file that follows them.
// The blank clips and the padded paths also show that trimming happens before the inputs are
// numbered.
TEST(PreviewArgsTest, FileAndStreamFormsAroundTheSameTranscode) {
  auto file = internal::BuildFFmpegPreviewFileArgs({" /m/a.mp4 ", "", "  ", "/m/b.mp4"},
                                                   " /out/x.tmp ", /*audio=*/true);
  PLUVO_ASSERT_OK(file);
  const std::vector<std::string>& args = *file;
  ASSERT_GE(args.size(), 12u);
  // Six global and input flags plus two -i pairs give ten entries; the blank clips leave no trace.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 10),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-fflags",
                                      "+genpts", "-i", "/m/a.mp4", "-i", "/m/b.mp4"}));
  EXPECT_EQ(args[10], "-filter_complex");
  // The count is n=2 and not 4, so the graph is sized from the compacted list. A graph built from
  // the raw list would refer to inputs that don't exist.
  EXPECT_THAT(args[11], EndsWith("[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 12, args.end()),
            (std::vector<std::string>{"-map",
                                      "[v]",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "veryfast",
                                      "-tune",
                                      "zerolatency",
                                      "-crf",
                                      "23",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-r",
                                      "30",
                                      "-g",
                                      "30",
                                      "-keyint_min",
                                      "30",
                                      "-sc_threshold",
                                      "0",
                                      "-map",
                                      "[a]",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "160k",
                                      "-ar",
                                      "48000",
                                      "-ac",
                                      "2",
                                      "-movflags",
                                      "+faststart",
                                      "-f",
                                      "mp4",
                                      "-y",
                                      "/out/x.tmp"}));

  auto silent = internal::BuildFFmpegPreviewFileArgs({"/m/a.mp4"}, "/out/x", /*audio=*/false);
  PLUVO_ASSERT_OK(silent);
  EXPECT_THAT(*silent, ::testing::Contains("-an"));
  EXPECT_THAT(*silent, ::testing::Not(::testing::Contains("[a]")));

  auto stream = BuildFFmpegPreviewArgs({"/m/a.mp4"});
  PLUVO_ASSERT_OK(stream);
  // The last 14 entries are -an, which closes the shared transcode part, and the 13 stream options
  // after it. Starting at -an proves that nothing stands between the two.
  EXPECT_EQ(std::vector<std::string>(stream->end() - 14, stream->end()),
            (std::vector<std::string>{"-an", "-flush_packets", "1", "-muxdelay", "0", "-muxpreload",
                                      "0", "-frag_duration", "500000", "-movflags",
                                      "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
                                      "pipe:1"}));
}

TEST(PreviewArgsTest, RefusesNoClipsAndNoOutput) {
  // Each case breaks one input only, so the expected message doesn't depend on which check runs
  // first. A list of blanks must count as empty just like a list with no entries.
  struct Case {
    std::vector<std::string> clips;
    std::string output;
    std::string want;
  } cases[] = {{{}, "/o", "at least one video file is required"},
               {{" ", ""}, "/o", "at least one video file is required"},
               {{"/m/a.mp4"}, "  ", "output file is required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + "|" + c.output);
    auto args = internal::BuildFFmpegPreviewFileArgs(c.clips, c.output, true);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error().Message(), c.want);
  }
  EXPECT_EQ(BuildFFmpegPreviewArgs({" "}).error().Message(), "at least one video file is required");
}

// The directory is empty, so the lookup fails there. The spaces around its path pass through the
// constructor's trimming, and the clip need not exist because rendering stops at the lookup.
TEST(FFmpegPreviewStreamerTest, AMissingFFmpegFailsReadinessAndRendering) {
  testsupport::TempDir dir;
  FFmpegPreviewStreamer streamer({.path = "", .bin_dir = " " + dir.path() + " "});
  // An Error is true when it holds a failure, so this asserts that ffmpeg is not ready.
  ASSERT_TRUE(streamer.Ready());
  EXPECT_THAT(streamer.Ready().Message(), HasSubstr("ffmpeg binary was not found in"));
  Error render = streamer.RenderMP4(Context::Background(), dir.Join("o.mp4"), {dir.Join("a")});
  ASSERT_TRUE(render);
  EXPECT_THAT(render.Message(), HasSubstr("ffmpeg"));
}

// Runs real renders in a temporary directory that is new for each test. The streamer has an empty
// location and so relies on the default lookup, while the helpers call ffmpeg and ffprobe by name
// through the shell.
class FFmpegPreviewRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so machines without ffmpeg report
    // these tests as skipped and not as failed.
    if (streamer_.Ready()) GTEST_SKIP() << "no ffmpeg here";
  }

  // A one-second clip of the size, with a tone unless silent.
  std::string Clip(const std::string& name, const std::string& size, bool silent) {
    const std::string path = dir_.Join(name);
    // The source runs at 25 fps, so a 30/1 rate in a result shows that the render converted it.
    std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=1:size=" + size + ":rate=25 ";
    // The tone is a second input and must come before the output options added next; without it
    // the clip has no audio stream at all.
    if (!silent) cmd += "-f lavfi -i sine=frequency=440:duration=1 -c:a aac ";
    cmd += "-pix_fmt yuv420p -shortest " + path;
    // A function that returns a value can't use ASSERT, so a failed command is recorded and the
    // test goes on with a path that may not exist.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }

  // "codec,width,height,rate" of each stream (audio has no size and "0/0" as its rate).
  std::vector<std::string> Streams(const std::string& path) {
    // With p=0 the section name is left out, so a video stream prints as "h264,1280,720,30/1", one
    // line per stream.
    std::string out = RunForOutput(
        "ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate "
        "-of csv=p=0 " +
        path);
    std::vector<std::string> lines;
    // The outer trim removes the final newline before the split, and the inner one cleans each
    // line.
    for (const std::string& line : strings::Split(strings::TrimSpaceCopy(out), "\n")) {
      lines.push_back(strings::TrimSpaceCopy(line));
    }
    return lines;
  }

  testsupport::TempDir dir_;
  FFmpegPreviewStreamer streamer_{FFmpegLocation{}};
};

// One clip is scaled down and the other up, both to the full canvas, since 1920x1080 and 640x360
// share its 16:9 shape. Audio in both clips lets the first run succeed.
TEST_F(FFmpegPreviewRenderTest, ClipsWithAudioGiveH264AndAAC) {
  const std::string out = dir_.Join("with-audio.tmp");
  PLUVO_ASSERT_OK(streamer_.RenderMP4(
      Context::Background(), out,
      {Clip("wide.mp4", "1920x1080", false), Clip("small.mp4", "640x360", false)}));
  EXPECT_THAT(Streams(out), ElementsAre("h264,1280,720,30/1", "aac,0/0"));
}

// The second clip has no stream for [1:a:0], so the run with audio fails and the retry gives a
// file with a single stream. The tone of the first clip is dropped too.
TEST_F(FFmpegPreviewRenderTest, AClipWithoutAudioGivesAVideoOnlyPreview) {
  const std::string out = dir_.Join("silent.tmp");
  PLUVO_ASSERT_OK(streamer_.RenderMP4(
      Context::Background(), out,
      {Clip("wide.mp4", "1920x1080", false), Clip("tall.mp4", "1080x1920", true)}));
  EXPECT_THAT(Streams(out), ElementsAre("h264,1280,720,30/1"));
}

// Junk input fails with and without audio, so the message checked here comes from the second run.
// Finding the path in it shows that ffmpeg's diagnostics reach the caller.
TEST_F(FFmpegPreviewRenderTest, AFailedRenderSaysWhatFFmpegSaid) {
  const std::string junk = dir_.Join("junk.mp4");
  FILE* f = std::fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a video", f);
  std::fclose(f);
  Error err = streamer_.RenderMP4(Context::Background(), dir_.Join("o.tmp"), {junk});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("ffmpeg preview failed: exit status "));
  EXPECT_THAT(err.Message(), HasSubstr(junk));
}

TEST_F(FFmpegPreviewRenderTest, StreamsAVideoOnlyFragmentedMP4) {
  std::string streamed;
  int pieces = 0;
  PLUVO_ASSERT_OK(streamer_.StreamFragmentedMP4(
      Context::Background(),
      [&](std::string_view piece) {
        // The piece is copied at once, because the view is only good during the call.
        streamed.append(piece);
        ++pieces;
        return Error();
      },
      {Clip("wide.mp4", "1920x1080", false), Clip("tall.mp4", "1080x1920", true)}));
  EXPECT_GT(pieces, 0);
  EXPECT_NE(streamed.find("moof"), std::string::npos);  // fragments, not one index
  // ffprobe gets a file, so the collected bytes are written out unchanged; a damaged or missing
  // byte in the header would show up as a wrong stream list.
  const std::string out = dir_.Join("streamed.mp4");
  FILE* f = std::fopen(out.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(streamed.data(), 1, streamed.size(), f);
  std::fclose(f);
  // There is no audio entry although the first clip has a tone: the streamed form never maps
  // audio.
  EXPECT_THAT(Streams(out), ElementsAre("h264,1280,720,30/1"));
}

TEST_F(FFmpegPreviewRenderTest, StreamFailuresNameTheirCause) {
  const std::string clip = Clip("wide.mp4", "640x360", false);
  // The callback refuses the first piece, which stops the copy while ffmpeg may still be writing.
  // The call must nevertheless return, with the callback's text as the cause.
  Error refused = streamer_.StreamFragmentedMP4(
      Context::Background(), [](std::string_view) { return Error("client went away"); }, {clip});
  ASSERT_TRUE(refused);
  // An exact match, so neither the exit status nor the diagnostics of the stopped child are mixed
  // in.
  EXPECT_EQ(refused.Message(), "streaming ffmpeg output: client went away");

  const std::string junk = dir_.Join("junk.mp4");
  FILE* f = std::fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a video", f);
  std::fclose(f);
  // This callback accepts everything, so the failure can only come from ffmpeg's exit. The path in
  // the message shows that the diagnostics arrived over the line pipe and not among the video
  // bytes.
  Error failed = streamer_.StreamFragmentedMP4(Context::Background(),
                                               [](std::string_view) { return Error(); }, {junk});
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.Message(), ::testing::StartsWith("ffmpeg preview failed: exit status "));
  EXPECT_THAT(failed.Message(), HasSubstr(junk));
  // The null callback is never called: the blank clip is refused while the arguments are built,
  // before any process starts.
  EXPECT_EQ(streamer_.StreamFragmentedMP4(Context::Background(), nullptr, {" "}).Message(),
            "at least one video file is required");
}

}  // namespace
}  // namespace pluvo::http::documents
