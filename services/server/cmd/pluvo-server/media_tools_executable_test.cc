// The media tools the real executable is configured with are the ones its media library
// runs: a video's poster is made by the configured ffmpeg, and a configured ffmpeg that
// cannot be run fails the poster instead of falling back to another.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/service/media/video_fixtures_testing.h"

namespace pluvo::cmd::media_tools {
namespace {

using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

std::string ReadMediaToolFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int CountToolRuns(const std::string& path) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

class MediaToolsJourneyTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    fixtures_ = dir_ + "/fixtures";
    ASSERT_EQ(::mkdir(fixtures_.c_str(), 0755), 0);
    clip_ = service::media::testing::MakeVideoFixture(fixtures_, "clip.mp4",
                                                      {.seconds = 1, .audio = false});
    ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the fixture";
  }

  // An ffmpeg that notes each run, then is the real one.
  std::string CountingFFmpeg() {
    const std::string path = dir_ + "/counting-ffmpeg";
    std::ofstream(path) << "#!/bin/sh\necho run >> '" << runs()
                        << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  std::string runs() const { return dir_ + "/ffmpeg-runs"; }

  // The id of the clip uploaded into the workspace's library.
  std::string Upload(httplib::Client& client) {
    httplib::Result uploaded = client.Post(
        "/api/v1/media-assets", httplib::MultipartFormDataItems{
                                    {"file", ReadMediaToolFile(clip_), "clip.mp4", "video/mp4"}});
    if (!uploaded) {
      ADD_FAILURE() << "no answer to the upload";
      return "";
    }
    EXPECT_EQ(uploaded->status, 200) << uploaded->body;
    return nlohmann::json::parse(uploaded->body)["data"].value("id", "");
  }

  std::string fixtures_;
  std::string clip_;
};

TEST_F(MediaToolsJourneyTest, AVideosPosterIsMadeByTheConfiguredFFmpeg) {
  Child child({"--workspace", Workspace()}, Env({"QUORVEL_FFMPEG_PATH=" + CountingFFmpeg()}));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const std::string id = Upload(client);
  ASSERT_FALSE(id.empty());

  httplib::Result poster = client.Get("/api/v1/media-assets/" + id + "/poster");
  ASSERT_TRUE(poster);
  ASSERT_EQ(poster->status, 200) << poster->body;
  EXPECT_EQ(poster->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(poster->body.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_GE(CountToolRuns(runs()), 1) << "the poster was not made by the configured ffmpeg";

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0) << child.Stderr();
}

TEST_F(MediaToolsJourneyTest, AConfiguredFFmpegThatCannotRunFailsThePoster) {
  Child child({"--workspace", Workspace()},
              Env({"QUORVEL_FFMPEG_PATH=" + dir_ + "/no-such-ffmpeg"}));
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const std::string id = Upload(client);
  ASSERT_FALSE(id.empty());

  // The ffmpeg on PATH would have made it.
  httplib::Result poster = client.Get("/api/v1/media-assets/" + id + "/poster");
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->status, 500) << poster->body;
  EXPECT_EQ(nlohmann::json::parse(poster->body).value("message", ""), "media preview failed")
      << poster->body;

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0) << child.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::media_tools
