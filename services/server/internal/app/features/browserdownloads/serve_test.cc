// The browser hand-over as serve assembles it: a transfer and a destination for a project
// end as a library asset through the running import loop, a trashed project is an unknown
// destination, and a download for an active section of a document joins that section's
// creation candidates while one for a section that is gone is refused.
#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/assets/creation_targets.h"

namespace pluvo::app {
namespace {

class BrowserDownloadServeTest : public testing::AppTest {};

// The transfer and its destination are sent to different routes under this same id, which is what
// ties them together.
constexpr char kDownloadID[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A request that got no response shows as status 0, so a comparison with 200 fails instead of
// reading a missing result. Parsing is told not to throw, so a body that is not JSON gives a
// discarded value.
std::pair<int, nlohmann::json> Answer(const httplib::Result& res) {
  if (!res) return {0, nullptr};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

// The desktop shell's hand-over of a small PNG under the transfer id.
int SendTransfer(httplib::Client& client, const std::string& id, const std::string& filename) {
  // The 8 signature bytes are followed by 16 zero bytes, 24 in all. They are joined as strings
  // with known lengths, because a C string would end at the first zero.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  // The boundary "xb" has to match the one in the content type below. Each part opens with two
  // dashes before it, and the closing line has two more after it.
  const std::string form = "--xb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           filename + "\"\r\nContent-Type: image/png\r\n\r\n" + png +
                           "\r\n--xb--\r\n";
  return Answer(client.Put("/api/v1/desktop-transfers/" + id, form,
                           "multipart/form-data; boundary=xb"))
      .first;
}

// The download's record once the import loop has finished it (completed or failed).
nlohmann::json FinishedDownload(httplib::Client& client, const std::string& id) {
  nlohmann::json found;
  // The whole check is repeated until it holds. A failed listing only means another try, and the
  // record stays null if the download never finishes.
  PLUVO_EXPECT_EVENTUALLY([&] {
    auto [status, list] = Answer(client.Get("/api/v1/browser-downloads"));
    if (status != 200) return false;
    for (const nlohmann::json& download : list["data"]["downloads"]) {
      // Any status but these two counts as finished, so a failed import returns at once and the
      // caller can print its record instead of waiting for the time limit.
      if (download["id"] == id && download["status"] != "pending" &&
          download["status"] != "importing") {
        found = download;
        return true;
      }
    }
    return false;
  }());
  return found;
}

TEST_F(BrowserDownloadServeTest, BrowserDownloadReachesTheLibrary) {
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
  // Deleting is how the project gets into the trash. The project check answers the same for a
  // trashed row and a missing one.
  ASSERT_EQ(Answer(client.Delete("/api/v1/projects/" + trashed_id)).first, 200);

  const std::string path = std::string("/api/v1/browser-downloads/") + kDownloadID;
  // The destination is refused although no file has been sent yet. The same path is accepted
  // further down, so a refusal does not use up the id.
  auto [gone, missing] =
      Answer(client.Put(path, R"({"projectId":")" + trashed_id + "\"}", "application/json"));
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(missing["message"], "browser transfer not found");
  // The project is valid here and only the section is unknown, so the answer is 400 and not the
  // 404 of a project that cannot be used.
  auto [targeted, refused] = Answer(client.Put(
      path, R"({"projectId":")" + project_id + R"(","target":{"documentId":"d","sectionId":"s"}})",
      "application/json"));
  EXPECT_EQ(targeted, 400);

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  const std::string form =
      "--xb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      png + "\r\n--xb--\r\n";
  // The file goes first and the destination second; the import loop has both once the second
  // request is accepted.
  auto [sent, transfer] = Answer(client.Put(std::string("/api/v1/desktop-transfers/") + kDownloadID,
                                            form, "multipart/form-data; boundary=xb"));
  ASSERT_EQ(sent, 200) << transfer.dump();
  auto [prepared, download] =
      Answer(client.Put(path, R"({"projectId":")" + project_id + "\"}", "application/json"));
  ASSERT_EQ(prepared, 200) << download.dump();

  std::string asset_id;
  // Only "completed" ends the wait, so a failed import shows up here as a timeout. The empty check
  // comes before the first entry is read.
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
  // Exactly one asset also shows that the two refused destinations left nothing in the library.
  ASSERT_EQ(assets["data"]["items"].size(), 1u) << assets.dump();
  EXPECT_EQ(assets["data"]["items"][0]["id"], asset_id);
  // The name comes from the file part of the form.
  EXPECT_EQ(assets["data"]["items"][0]["filename"], "shot.png");
  PLUVO_EXPECT_OK(app.Close(Context::Background()));
}

TEST_F(BrowserDownloadServeTest, BrowserDownloadForASectionJoinsItsCreationCandidates) {
  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  httplib::Client client = Client();
  auto [created, project] =
      Answer(client.Post("/api/v1/projects", R"({"name":"Shots"})", "application/json"));
  ASSERT_EQ(created, 200) << project.dump();
  const std::string project_id = project["data"]["id"];
  const std::string base = "/api/v1/projects/" + project_id;
  // The whole document is returned because deleting it later needs its version as well as its id.
  // The text has a single heading, which gives the document one section.
  auto new_document = [&](const std::string& title) -> nlohmann::json {
    auto [status, doc] = Answer(client.Post(
        base + "/workspace/documents",
        nlohmann::json{
            {"title", title}, {"content", "# 镜头一\n\n雨夜。\n"}, {"category", "reference"}}
            .dump(),
        "application/json"));
    // An assertion that returns from the function cannot be used in a lambda with a result. The
    // failure is recorded and an empty id returned, which the caller's own assertion then stops
    // on.
    EXPECT_EQ(status, 200) << doc.dump();
    return status == 200 ? doc["data"]["document"] : nlohmann::json{{"id", ""}, {"version", 0}};
  };
  const nlohmann::json second = new_document("第二集");
  const std::string kept = new_document("第一集")["id"];
  const std::string removed = second["id"];
  ASSERT_FALSE(kept.empty() || removed.empty());
  // The one section of each document, as the section registry lists it.
  auto section_of = [&](const std::string& document) -> std::string {
    auto [status, listed] = Answer(client.Get(base + "/workspace/sections"));
    EXPECT_EQ(status, 200) << listed.dump();
    for (const nlohmann::json& section : listed["data"]["sections"]) {
      if (section["documentId"] == document) return section["sectionId"];
    }
    // The failure prints the whole listing, and the empty string makes the assertion after the two
    // lookups end the test.
    ADD_FAILURE() << "no section of " << document << ": " << listed.dump();
    return "";
  };
  const std::string section = section_of(kept);
  // The section id is read while its document still exists, so the refused target below is one
  // that was real and has gone, not an invented one.
  const std::string gone = section_of(removed);
  ASSERT_FALSE(section.empty() || gone.empty());
  // The deletion names the version the document had when it was created, as nothing has changed it
  // since.
  auto [deleted, deletion] =
      Answer(client.Delete(base + "/workspace/documents/" + removed +
                           "?expectedVersion=" + std::to_string(second["version"].get<int64_t>())));
  ASSERT_EQ(deleted, 200) << deletion.dump();

  const std::string path = std::string("/api/v1/browser-downloads/") + kDownloadID;
  // The file is already in place when the destinations are tried, so what differs between the two
  // attempts is the target alone.
  ASSERT_EQ(SendTransfer(client, kDownloadID, "frame.png"), 200);
  auto target = [&](const std::string& document, const std::string& id) {
    return nlohmann::json{{"projectId", project_id},
                          {"target", {{"documentId", document}, {"sectionId", id}}}}
        .dump();
  };
  auto [refused, why] = Answer(client.Put(path, target(removed, gone), "application/json"));
  // The target's own refusal, joined with the hand-over's error that the route maps.
  EXPECT_EQ(refused, 400) << why.dump();
  EXPECT_EQ(why["message"],
            "invalid catalog data: 关联文档或分镜已不存在，请重新选择有效目标。\n"
            "invalid browser transfer");

  // The same id and path are accepted as soon as the target is a section that still exists.
  auto [prepared, download] = Answer(client.Put(path, target(kept, section), "application/json"));
  ASSERT_EQ(prepared, 200) << download.dump();
  const nlohmann::json done = FinishedDownload(client, kDownloadID);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  const std::string asset_id = done["assetId"];

  // The scope id is built by the application's own function, so the test does not spell out its
  // format. The kind is given twice, in the scope and as a parameter, and both say image.
  auto [listed, candidates] = Answer(client.Get(
      base + "/generation-list-assets",
      httplib::Params{{"scopeId", assets::SectionScopeID(project_id, kept, section, "image")},
                      {"kind", "image"}},
      httplib::Headers{}));
  ASSERT_EQ(listed, 200) << candidates.dump();
  ASSERT_EQ(candidates["data"]["items"].size(), 1u) << candidates.dump();
  // The candidate has the id from the download's record, so it is the imported asset itself that
  // joined the section.
  EXPECT_EQ(candidates["data"]["items"][0]["assetId"], asset_id) << candidates.dump();
  PLUVO_EXPECT_OK(app.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
