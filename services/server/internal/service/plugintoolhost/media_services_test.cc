/*
 * Runs the two media operations end to end with the system's ffprobe and ffmpeg, through a real
 * session and tool call. The fixture makes a short clip in a work directory and wraps the tool
 * resolver so that lookups and releases are counted. Comparing the counts and listing the
 * temporary directory afterwards shows whether an operation gave back what it took. The tests
 * cover replies, refusals, planted links and cancellation, and check failures by the error text
 * the caller receives.
 */
#include "services/server/internal/service/plugintoolhost/media_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/tools/pluginhost/tool_process.h"
#include "services/server/internal/service/plugintoolhost/host_test_support.h"

namespace pluvo::service::plugintoolhost {
namespace {

namespace fs = std::filesystem;
using modelplugins::pluginapi::ToolCallHost;
using testing_support::ErrorText;
using testing_support::HostCall;
using testing_support::ReadTestFile;

// Test media made by the real program, outside the host services.
void MakeClip(const std::string& path, const std::string& seconds) {
  // The lavfi input generates frames instead of reading a file: two seconds at rate 5 give ten
  // frames of 64x48.
  Result<std::unique_ptr<tools::pluginhost::ToolProcess>> ffmpeg =
      tools::pluginhost::ToolProcess::Start(
          Context(), {.path = "/usr/bin/ffmpeg",
                      .args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=duration=" + seconds + ":size=64x48:rate=5", "-pix_fmt",
                               "yuv420p", path},
                      .env = tools::pluginhost::ToolProcessEnvironment({})});
  ASSERT_TRUE(ffmpeg.ok()) << ffmpeg.error().Message();
  // Wait returns once ffmpeg has ended, so the clip is complete before a test reads it.
  ASSERT_TRUE(tools::pluginhost::ExitedCleanly((*ffmpeg)->Wait())) << "making " << path;
}

// Processes whose command line mentions text.
std::vector<std::string> ProcessesMentioning(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = ReadTestFile(entry.path().string() + "/cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes, so a text is found only when
    // it lies within one argument.
    if (cmdline.find(text) != std::string::npos) found.push_back(entry.path().filename());
  }
  return found;
}

// The counters and directories are declared before session_ and call_, so they are destroyed after
// them; the resolver kept by the session writes to the counters through this.
class MediaServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_.Join("media"));
    MakeClip(work_.Join("media/clip.mkv"), "2");
    // Counts a lookup before doing it and replaces the tool's release callback with one that
    // counts too, so resolved_ equal to released_ means no tool is still held. The counters are
    // atomic because one test converts on a second thread.
    auto counting = [this](const Context& ctx, std::string_view name) -> Result<MediaTool> {
      ++resolved_;
      PLUVO_ASSIGN_OR_RETURN(MediaTool tool, SystemMediaTools()(ctx, name));
      tool.release = [this] { ++released_; };
      return tool;
    };
    Result<std::shared_ptr<Session>> opened = Session::Open(work_.path(), counting);
    PLUVO_ASSERT_OK(opened);
    session_ = *opened;
    Result<ToolCallHost> call = session_->BeginToolCall(Context(), "media.plugin");
    PLUVO_ASSERT_OK(call);
    call_ = *call;
  }
  void TearDown() override {
    // The call ends before the session it belongs to, and an error from Close fails the test.
    call_.release();
    PLUVO_EXPECT_OK(session_->Close());
  }

  Result<json::Raw> Convert(const std::vector<std::string>& inputs, const std::string& output,
                            const std::vector<std::string>& options,
                            const Context& ctx = Context()) {
    return HostCall(
        *call_.host, "media-tools@1/ffmpeg",
        nlohmann::json{{"inputs", inputs}, {"output", output}, {"options", options}}.dump(), ctx);
  }

  testing_support::ScopedTmpdir tmp_;
  testsupport::TempDir work_{"plugintoolhost-media"};
  std::atomic<int> resolved_{0};
  std::atomic<int> released_{0};
  std::shared_ptr<Session> session_;
  ToolCallHost call_;
};

TEST_F(MediaServicesTest, ProbeNamesTheInputAsRequested) {
  // The call's host and the session itself must both answer, so the loop resolves and releases a
  // tool twice.
  for (modelplugins::pluginapi::ToolHost* host :
       {call_.host.get(), static_cast<modelplugins::pluginapi::ToolHost*>(session_.get())}) {
    Result<json::Raw> reply =
        HostCall(*host, "media-tools@1/ffprobe", R"({"input":"media/clip.mkv"})");
    PLUVO_ASSERT_OK(reply);
    // ordered_json keeps the keys as they were written; plain json would sort them and hide the
    // order checked below.
    const auto doc = nlohmann::ordered_json::parse(reply->text());
    EXPECT_EQ(doc["format"]["filename"], "media/clip.mkv");
    EXPECT_EQ(doc["streams"][0]["codec_type"], "video");
    EXPECT_EQ(doc["streams"][0]["width"], 64);
    EXPECT_EQ(doc.begin().key(), "format");  // keys written in sorted order
    // ffprobe reads a staged copy, and that copy's path in the temporary directory must not reach
    // plug-in code.
    EXPECT_EQ(reply->text().find(tmp_.path()), std::string::npos);
  }
  EXPECT_EQ(resolved_.load(), 2);
  EXPECT_EQ(released_.load(), 2);
  EXPECT_THAT(tmp_.Leftovers(), ::testing::SizeIs(1));  // only the call's own directory

  // Plain text under a media name gets through staging and fails in ffprobe, so a third tool is
  // resolved and must still be released.
  testing_support::WriteTestFile(work_.Join("media/notes.mkv"), "not media at all");
  EXPECT_EQ(
      ErrorText(HostCall(*call_.host, "media-tools@1/ffprobe", R"({"input":"media/notes.mkv"})")),
      "media command failed or cancelled");
  EXPECT_EQ(released_.load(), 3);
}

TEST_F(MediaServicesTest, ConvertsFramesAndNeverOverwrites) {
  for (const char* at : {"0", "1"}) {
    const std::string second = at;
    SCOPED_TRACE(second);
    const std::string output = "frames/" + second + ".png";
    // The leading "./" must be gone from the reply: "./frames/0.png" is reported as
    // "frames/0.png".
    Result<json::Raw> reply =
        Convert({"media/clip.mkv"}, "./" + output, {"-ss", second, "-frames:v", "1", "-an"});
    PLUVO_ASSERT_OK(reply);
    const auto doc = nlohmann::json::parse(reply->text());
    EXPECT_EQ(doc["path"], output);
    const std::string png = ReadTestFile(work_.Join(output));
    EXPECT_EQ(doc["bytes"], png.size());
    // These eight bytes are the PNG signature, so the output is a real image and not merely a file
    // with that name.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(fs::status(work_.Join(output)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(work_.Join("frames")).permissions() & fs::perms::all, fs::perms::owner_all);

  // The refused conversion asks for the frame at second 1, so overwriting the file would change
  // its bytes from those of second 0.
  const std::string before = ReadTestFile(work_.Join("frames/0.png"));
  EXPECT_EQ(ErrorText(Convert({"media/clip.mkv"}, "frames/0.png", {"-ss", "1", "-frames:v", "1"})),
            "output already exists or is unavailable");
  EXPECT_EQ(ReadTestFile(work_.Join("frames/0.png")), before);

  // Without an accepted extension the temporary output has no format ffmpeg knows.
  EXPECT_EQ(ErrorText(Convert({"media/clip.mkv"}, "frames/2.p-n-g", {"-frames:v", "1"})),
            "media command failed or cancelled");
  EXPECT_FALSE(fs::exists(work_.Join("frames/2.p-n-g")));
  EXPECT_THAT(tmp_.Leftovers(), ::testing::SizeIs(1));
  EXPECT_EQ(resolved_.load(), released_.load());
}

TEST_F(MediaServicesTest, RefusalsComeBeforeAnythingRuns) {
  std::vector<std::string> many;
  // 64 pairs make 128 entries and the final -an makes 129, the number that is expected to be
  // refused.
  for (int i = 0; i < 64; ++i) many.insert(many.end(), {"-t", "1"});
  many.push_back("-an");
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    std::string output;
    std::vector<std::string> options;
    std::string error;
  };
  // In ffmpeg, movie is a source filter that opens a file by name, so the second case puts a file
  // read behind an ordinary scale.
  const Case cases[] = {
      {"format option",
       {"media/clip.mkv"},
       "a.png",
       {"-f", "image2"},
       "unsupported media option: -f"},
      {"filter outside the list",
       {"media/clip.mkv"},
       "a.png",
       {"-vf", "scale=1:1,movie=x"},
       "unsupported media filter"},
      {"129 entries", {"media/clip.mkv"}, "a.png", many, "too many media options"},
      {"output outside",
       {"media/clip.mkv"},
       "../a.png",
       {},
       "path must be relative to the authorized work directory"},
      {"absolute output",
       {"media/clip.mkv"},
       work_.Join("a.png"),
       {},
       "path must be relative to the authorized work directory"},
      {"no inputs", {}, "a.png", {}, "one to sixteen media inputs required"},
      {"17 inputs",
       std::vector<std::string>(17, "media/clip.mkv"),
       "a.png",
       {},
       "one to sixteen media inputs required"},
      {"input outside", {"/etc/passwd"}, "a.png", {}, "media input unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Convert(c.inputs, c.output, c.options)), c.error);
  }
  // No lookup in any of the eight cases: options, paths and inputs are all judged before a program
  // is even resolved.
  EXPECT_EQ(resolved_.load(), 0);
  EXPECT_FALSE(fs::exists(work_.Join("a.png")));
  EXPECT_THAT(tmp_.Leftovers(), ::testing::SizeIs(1));
  // The empty input list would be refused as well, so this error shows that the unknown key x is
  // noticed first.
  EXPECT_EQ(ErrorText(HostCall(*call_.host, "media-tools@1/ffmpeg",
                               R"({"inputs":[],"output":"a.png","options":[],"x":1})")),
            "invalid host request");
}

TEST_F(MediaServicesTest, PlantedLinksNeverLeadAnOutputOutside) {
  testsupport::TempDir outside("plugintoolhost-target");
  // Both outputs lead through this link: one is a file directly in it, the other needs a new
  // directory below it.
  fs::create_symlink(outside.path(), work_.Join("frames"));
  EXPECT_EQ(ErrorText(Convert({"media/clip.mkv"}, "frames/0.png", {"-frames:v", "1"})),
            "output directory unavailable");
  EXPECT_EQ(ErrorText(Convert({"media/clip.mkv"}, "frames/deeper/0.png", {"-frames:v", "1"})),
            "output directory unavailable");
  // victim.png does not exist, so creating a file through this dangling link would make it appear
  // outside.
  fs::create_symlink(outside.Join("victim.png"), work_.Join("link.png"));
  EXPECT_EQ(ErrorText(Convert({"media/clip.mkv"}, "link.png", {"-frames:v", "1"})),
            "output already exists or is unavailable");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(resolved_.load(), released_.load());
}

TEST_F(MediaServicesTest, CancelledConversionLeavesNoOutputAndNoProcess) {
  auto [ctx, cancel] = WithCancel(Context());
  // The thread assigns this and it is read only after join; the initial error would show that the
  // conversion never ran.
  Result<json::Raw> result = Error("not run");
  std::thread conversion([&, call_ctx = ctx] {
    // Ten minutes of generated 720p video: far longer than the test waits.
    result = Convert({"media/clip.mkv"}, "long.mkv",
                     {"-filter_complex", "color=c=red:size=1280x720:rate=30:duration=600", "-c:v",
                      "mpeg4", "-q:v", "2"},
                     call_ctx);
  });
  // Cancelled once ffmpeg is writing its output.
  auto writing = [&] {
    // Leftovers gives names directly below the temporary directory, where the conversion's private
    // directory appears beside the call's own.
    for (const std::string& dir : tmp_.Leftovers()) {
      if (fs::exists(tmp_.path() + "/" + dir + "/output.mkv")) return true;
    }
    return false;
  };
  PLUVO_ASSERT_EVENTUALLY(writing());
  // Without a running process at this point, the empty list after the cancel would prove nothing.
  // The private directory's path in the arguments identifies the process.
  ASSERT_THAT(ProcessesMentioning(tmp_.path() + "/quorvel-tool-media-"), ::testing::SizeIs(1));
  cancel();
  // Joining first means Convert has returned, so the result, counters and leftovers can be read
  // without racing it.
  conversion.join();
  EXPECT_EQ(ErrorText(result), "media command failed or cancelled");
  EXPECT_FALSE(fs::exists(work_.Join("long.mkv")));
  EXPECT_THAT(tmp_.Leftovers(), ::testing::SizeIs(1));
  EXPECT_THAT(ProcessesMentioning(tmp_.path() + "/quorvel-tool-media-"), ::testing::IsEmpty());
  EXPECT_EQ(resolved_.load(), 1);
  EXPECT_EQ(released_.load(), 1);
}

}  // namespace
}  // namespace pluvo::service::plugintoolhost
