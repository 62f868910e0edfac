// The browser hand-over as serve assembles it: a transfer and a destination for a project
// end as a library asset through the running import loop, a trashed project is an unknown
// destination, and a section target is refused while no generation list is assembled.
#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/application.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

// One identifier names both halves of the hand-over: the bytes are put under desktop-transfers and
// the destination under browser-downloads. The two refused destinations are tried first, before
// any bytes are sent, and the same identifier is then used for the accepted one. The import
// finishes after the accepting response, so the test polls the download list and then compares the
// asset it reports with the catalog.
constexpr char kDownloadID[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A request without a response becomes status 0 with a null body, so a transport failure shows up
// as a failed status check. A body that is not JSON becomes a discarded value instead of an
// exception.
std::pair<int, nlohmann::json> Answer(const httplib::Result& res) {
  if (!res) return {0, nullptr};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

TEST_F(AppTest, BrowserDownloadReachesTheLibrary) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  httplib::Client client = Client();
  auto [created, project] =
      Answer(client.Post("/api/v1/projects", R"({"name":"Demo"})", "application/json"));
  ASSERT_EQ(created, 200) << project.dump();
  const std::string project_id = project["data"]["id"];
  auto [made, trash] =
      Answer(client.Post("/api/v1/projects", R"({"name":"Bin"})", "application/json"));
  ASSERT_EQ(made, 200);
  const std::string trashed_id = trash["data"]["id"];
  // The project existed and was then deleted, so the 404 below is about its deleted state and not
  // a malformed id.
  ASSERT_EQ(Answer(client.Delete("/api/v1/projects/" + trashed_id)).first, 200);

  const std::string path = std::string("/api/v1/browser-downloads/") + kDownloadID;
  auto [gone, missing] =
      Answer(client.Put(path, R"({"projectId":")" + trashed_id + "\"}", "application/json"));
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(missing["message"], "browser transfer not found");
  auto [targeted, refused] = Answer(client.Put(
      path, R"({"projectId":")" + project_id + R"(","target":{"documentId":"d","sectionId":"s"}})",
      "application/json"));
  EXPECT_EQ(targeted, 400);

  // The PNG signature is 8 bytes and 16 zero bytes follow, 24 in all. The counted constructor is
  // needed for the zeros, which would end a C string.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  // The form is written by hand, so the boundary xb here has to match the one in the content type
  // of the request.
  const std::string form =
      "--xb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      png + "\r\n--xb--\r\n";
  auto [sent, transfer] = Answer(client.Put(std::string("/api/v1/desktop-transfers/") + kDownloadID,
                                            form, "multipart/form-data; boundary=xb"));
  ASSERT_EQ(sent, 200) << transfer.dump();
  auto [prepared, download] =
      Answer(client.Put(path, R"({"projectId":")" + project_id + "\"}", "application/json"));
  ASSERT_EQ(prepared, 200) << download.dump();

  std::string asset_id;
  // An empty list or another status means the import is not done yet. The asset id is captured
  // only on completion, for the comparison with the catalog.
  PLUVO_ASSERT_EVENTUALLY([&] {
    auto [status, list] = Answer(client.Get("/api/v1/browser-downloads"));
    if (status != 200 || list["data"]["downloads"].empty()) return false;
    const nlohmann::json& first = list["data"]["downloads"][0];
    if (first["status"] != "completed") return false;
    asset_id = first["assetId"];
    return true;
  }());
  auto [listed, assets] = Answer(client.Get("/api/v1/asset-catalog/assets"));
  ASSERT_EQ(listed, 200);
  // Exactly one item also shows that the refused attempts left no asset behind.
  ASSERT_EQ(assets["data"]["items"].size(), 1u) << assets.dump();
  EXPECT_EQ(assets["data"]["items"][0]["id"], asset_id);
  EXPECT_EQ(assets["data"]["items"][0]["filename"], "shot.png");
  PLUVO_EXPECT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
