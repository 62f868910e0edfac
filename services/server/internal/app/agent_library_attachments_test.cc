// Session attachments picked from the asset library, as serve assembles them: the picked
// item is served from the library without a copy, with the download headers of attachments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Adds helpers that reach the served application over HTTP. A test has to start the server before
// it uses them, and closes app_ itself as its last step.
class AgentLibraryAttachmentsTest : public testing::AppTest {
 protected:
  // The id of a library item of the given bytes, once the library has made it ready.
  std::string LibraryAsset(const std::string& name, const std::string& bytes) {
    httplib::Client client = Client();
    httplib::Result imported =
        client.Post("/api/v1/asset-catalog/imports",
                    httplib::MultipartFormDataItems{{"operationId", "op-" + name, "", ""},
                                                    {"file", bytes, name, "text/plain"}});
    // Recorded with ADD_FAILURE because a fatal ASSERT cannot be used in a function that returns a
    // value. The empty id tells the caller to stop.
    if (!imported || imported->status != 200) {
      ADD_FAILURE() << (imported ? imported->body : "no answer");
      return "";
    }
    const std::string id = json::parse(imported->body)["data"].value("id", "");
    json last;
    // The import's answer does not mean the item is ready, so its status is polled up to 100 times
    // with 50 ms between tries, which is about five seconds plus the time of the requests.
    for (int i = 0; i < 100; ++i) {
      auto [status, body] = Get("/api/v1/asset-catalog/assets/" + id);
      last = body;
      // The status code is tested first, so an error answer is not searched for an asset it may
      // lack.
      if (status == 200 && body["data"]["asset"].value("status", "") == "ready") return id;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "library item " << id << " never became ready: " << last.dump()
                  << "\nimported: " << imported->body;
    // The id is returned even after the time-out. The failure is already recorded, and the test
    // runs on to its own checks.
    return id;
  }

  // Status 0 means that no answer came. Parsing runs without exceptions, so a body that is not
  // JSON yields a discarded value and the status can still be checked.
  std::pair<int, json> Post(const std::string& path, const std::string& body) {
    httplib::Client client = Client();
    httplib::Result res = client.Post(path, body, "application/json");
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
};

// Picks one library item into a project session and into a global one, reads it back through the
// returned URL, and then goes through the requests that must be refused.
TEST_F(AgentLibraryAttachmentsTest, PickedLibraryItemsAreServedAsSessionAttachments) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  auto [project_status, project] = Post("/api/v1/projects", R"({"name":"夜市"})");
  ASSERT_EQ(project_status, 200) << project.dump();
  const std::string project_id = project["data"]["id"];
  const std::string sessions = "/api/v1/projects/" + project_id + "/agent/sessions";
  auto [session_status, session] = Post(sessions, "");
  ASSERT_EQ(session_status, 200) << session.dump();
  const std::string session_path = sessions + "/" + session["data"].value("sessionId", "");
  auto [global_status, global] = Post("/api/v1/agent/sessions", "");
  ASSERT_EQ(global_status, 200) << global.dump();
  const std::string global_path = "/api/v1/agent/sessions/" + global["data"].value("sessionId", "");

  const std::string asset_id = LibraryAsset("brief.txt", "夜市的灯，一盏接一盏");
  ASSERT_FALSE(asset_id.empty());

  // Both kinds of session pick the same item, so the second round also shows that an item already
  // attached elsewhere can be picked again.
  for (const std::string& path : {session_path, global_path}) {
    SCOPED_TRACE(path);
    // The same item twice is one attachment.
    auto [status, picked] =
        Post(path + "/attachments/from-assets", json{{"assetIds", {asset_id, asset_id}}}.dump());
    ASSERT_EQ(status, 200) << picked.dump();
    ASSERT_EQ(picked["data"].size(), 1u) << picked.dump();
    const json& attachment = picked["data"][0];
    // The attachment id is derived from the item's id: an item "a1" becomes "library-a1". The same
    // id therefore appears under both sessions, and the session path in the URL tells them apart.
    EXPECT_EQ(attachment["id"], "library-" + asset_id);
    EXPECT_EQ(attachment["assetId"], asset_id);
    EXPECT_EQ(attachment["name"], "brief.txt");
    EXPECT_EQ(attachment["url"], path + "/attachments/library-" + asset_id + "/content");

    httplib::Client client = Client();
    // Follows the URL just as the server gave it, so the test fails if that URL does not lead to
    // the content.
    httplib::Result content = client.Get(attachment["url"].get<std::string>());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->status, 200) << content->body;
    EXPECT_EQ(content->body, "夜市的灯，一盏接一盏");
    // The headers are compared in full: no-store keeps the bytes out of caches, nosniff stops a
    // browser from guessing another type, and the sandbox policy with default-src 'none' blocks
    // scripts and loads.
    EXPECT_EQ(content->get_header_value("Cache-Control"), "private, no-store");
    EXPECT_EQ(content->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(content->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_THAT(content->get_header_value("Content-Disposition"),
                ::testing::StartsWith("attachment"));
  }

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // An empty body and a malformed one get the same message as missing ids, while a list that
  // parses is judged by its length. The last case sends one id 11 times: merged it would be a
  // single attachment and pass, so the refusal shows that the limit applies to the entries as
  // sent.
  const std::vector<Case> refused = {
      {session_path, "", 400, "assetIds are required"},
      {session_path, "not json", 400, "assetIds are required"},
      {session_path, R"({"assetIds":[]})", 400, "select between 1 and 10 attachments"},
      {session_path, json{{"assetIds", std::vector<std::string>(11, asset_id)}}.dump(), 400,
       "select between 1 and 10 attachments"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    auto [status, body] = Post(c.path + "/attachments/from-assets", c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    EXPECT_EQ(body.value("message", ""), c.message) << body.dump();
  }
  // An item the library does not hold, and a session that does not exist, bind nothing.
  auto [unknown_status, unknown] =
      Post(session_path + "/attachments/from-assets", R"({"assetIds":["asset-none"]})");
  // Just the status is fixed here and in the next check. The message is printed on failure but not
  // compared.
  EXPECT_EQ(unknown_status, 400) << unknown.dump();
  // The asset id is a real one, so the refusal can only come from the session.
  auto [nosession_status, nosession] =
      Post(sessions + "/session-0000000000000000/attachments/from-assets",
           json{{"assetIds", {asset_id}}}.dump());
  EXPECT_EQ(nosession_status, 400) << nosession.dump();
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

// Builds one multipart part for the boundary "b" with the CRLF line ends the format requires. The
// closing "--b--" line is left to the caller, so parts can be chained, as the case with two files
// does.
std::string OneFilePart(const std::string& name, const std::string& file_name,
                        const std::string& type, const std::string& bytes) {
  return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file_name +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n";
}

// Uploads of a project session go into the library: an upload id sent again answers the
// same attachment, anything but one complete "file" part is refused, and the bytes come
// back as an untrusted download.
TEST_F(AgentLibraryAttachmentsTest, UploadsLandInTheLibraryOnceAndAreServedAsDownloads) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  auto [project_status, project] = Post("/api/v1/projects", R"({"name":"夜市"})");
  ASSERT_EQ(project_status, 200) << project.dump();
  const std::string sessions =
      "/api/v1/projects/" + project["data"].value("id", "") + "/agent/sessions";
  auto [session_status, session] = Post(sessions, "");
  ASSERT_EQ(session_status, 200) << session.dump();
  const std::string uploads =
      sessions + "/" + session["data"].value("sessionId", "") + "/attachments";
  // An SVG with a script is something a browser could run if it were shown inline, which gives the
  // download headers checked at the end a real subject.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>1</script></svg>)";
  // The boundary in the content type has to match the one OneFilePart writes. An empty upload id
  // sends no X-Upload-ID header at all, and status 0 again means no answer.
  auto upload = [&](const std::string& body, const std::string& upload_id) {
    httplib::Client client = Client();
    httplib::Headers headers;
    if (!upload_id.empty()) headers.emplace("X-Upload-ID", upload_id);
    httplib::Result res = client.Post(uploads, headers, body, "multipart/form-data; boundary=b");
    if (!res) return std::make_pair(0, json());
    return std::make_pair(res->status, json::parse(res->body, nullptr, false));
  };

  const std::string one = OneFilePart("file", "mark.svg", "image/svg+xml", svg) + "--b--\r\n";
  auto [first_status, first] = upload(one, "upload-same");
  ASSERT_EQ(first_status, 200) << first.dump();
  auto [again_status, again] = upload(one, "upload-same");
  ASSERT_EQ(again_status, 200) << again.dump();
  // The whole data object is compared, so a repeat that made a second attachment with a new id
  // would fail here.
  EXPECT_EQ(again["data"], first["data"]);
  EXPECT_FALSE(first["data"].value("assetId", "").empty()) << first.dump();
  // Name, type and upload id are the same as before and just the bytes differ. The answer is a
  // refusal and not the first attachment, so an upload id is tied to its content.
  auto [other_status, other] = upload(
      OneFilePart("file", "mark.svg", "image/svg+xml", "<svg/>") + "--b--\r\n", "upload-same");
  EXPECT_EQ(other_status, 400) << other.dump();

  struct Case {
    std::string body;
    std::string message;  // contained in the answer
  };
  // The cases are two good parts where one is allowed, a part under another field name, and a
  // "file" part whose file name is empty.
  const std::vector<Case> refused = {
      {OneFilePart("file", "a.txt", "text/plain", "one") +
           OneFilePart("file", "b.txt", "text/plain", "two") + "--b--\r\n",
       "attachment must contain exactly one complete file part"},
      {OneFilePart("note", "a.txt", "text/plain", "one") + "--b--\r\n",
       "one file part is required"},
      {OneFilePart("file", "", "text/plain", "one") + "--b--\r\n", "one file part is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    // Sent without an upload id, so no refusal can be caused by an id that is already in use.
    auto [status, body] = upload(c.body, "");
    EXPECT_EQ(status, 400) << body.dump();
    // Matches a part of the message, so the server may add detail around it.
    EXPECT_THAT(body.value("message", ""), ::testing::HasSubstr(c.message)) << body.dump();
  }

  httplib::Client client = Client();
  // Read after the conflicting upload was refused, so finding the original SVG also shows that the
  // attempt did not replace the stored bytes.
  httplib::Result content = client.Get(uploads + "/" + first["data"].value("id", "") + "/content");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status, 200) << content->body;
  EXPECT_EQ(content->body, svg);
  EXPECT_THAT(content->get_header_value("Content-Disposition"),
              ::testing::StartsWith("attachment"));
  EXPECT_EQ(content->get_header_value("Cache-Control"), "private, no-store");
  EXPECT_EQ(content->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(content->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

}  // namespace
}  // namespace pluvo::app
