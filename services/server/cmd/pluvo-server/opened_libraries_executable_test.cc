// The libraries the real executable opens on first use: a started server has loaded none of
// them, nor a shared copy of the ones it carries, and the first thumbnail loads the image
// library and decodes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/cmd/pluvo-server/testing/tiny_png.h"

namespace {

using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

// A 4x2 red PNG.
// Whether a shared object whose file name holds name is mapped into the process.
bool Mapped(pid_t pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ServeTest, AStartedServerHasLoadedNoneOfTheLibrariesOpenedOnFirstUse) {
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  ASSERT_EQ(Health(port)["data"]["status"], "ok") << child.Stderr();
  for (const char* library :
       {"libvips.so", "libarchive.so", "libcurl.so", "libpq.so", "libqrencode.so"}) {
    EXPECT_FALSE(Mapped(child.pid(), library)) << library;
  }
  // The libraries it links are in the executable itself: a shared copy mapped as well would
  // cost every start again, and two copies of one library must never meet.
  for (const char* library :
       {"libstdc++.so", "libcrypto.so", "libssl.so", "libsqlite3.so", "libicuuc.so", "libre2.so",
        "libyaml-cpp.so", "libcmark-gfm", "libz.so", "libfmt.so", "libtomlplusplus.so"}) {
    EXPECT_FALSE(Mapped(child.pid(), library)) << library;
  }
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0) << child.Stderr();
}

TEST_F(ServeTest, TheImageLibraryIsLoadedByTheFirstThumbnailNotByTheStart) {
  Child child({"--workspace", Workspace()}, Env());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  ASSERT_EQ(Health(port)["data"]["status"], "ok") << child.Stderr();
  EXPECT_FALSE(Mapped(child.pid(), "libvips.so"));

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result uploaded =
      client.Post("/api/v1/media-assets",
                  httplib::MultipartFormDataItems{
                      {"file", pluvo::cmd::testing::TinyPNG(), "red.png", "image/png"}});
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const std::string id = nlohmann::json::parse(uploaded->body)["data"]["id"];
  httplib::Result thumb = client.Get("/api/v1/media-assets/" + id + "/thumbnail");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200) << thumb->body;
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb->body.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_TRUE(Mapped(child.pid(), "libvips.so"));

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0) << child.Stderr();
}

}  // namespace
