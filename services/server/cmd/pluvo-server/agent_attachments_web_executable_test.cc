// Agent attachments in the web target through the real executable: browser cookies signed in
// at the loopback business service, the account libraries kept in the S3-compatible test
// server. An account uploads into its own project's session and reads the file back; another
// account and a request without a cookie get nothing of it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using pluvo::commercialruntime::account::testing::FakeService;
using pluvo::commercialruntime::account::testing::ServeBrowserSessions;
using pluvo::service::assetstorage::testing::S3rverPeer;

// Each constant is a whole "name=value" pair, since it is sent unchanged as the Cookie header and
// is also the key under which SetUp registers the user.
constexpr char kAdaCookie[] = "s=ada-cookie-3e81";
constexpr char kBoCookie[] = "s=bo-cookie-90c4";
constexpr char kAttachmentBucket[] = "pluvo";

// The answer to one request, copied out of httplib so that it outlives the client. Status 0 means
// that no response arrived at all. raw holds the exact bytes, which matter for the content route,
// whose answer need not be JSON.
struct AttachmentAnswer {
  int status = 0;
  json body;
  httplib::Headers headers;
  std::string raw;

  // An absent header reads as "", so comparing with an expected value also fails when the header
  // is missing.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

AttachmentAnswer AttachmentAnswerOf(const httplib::Result& res) {
  if (!res) return {};
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of a
  // throw. is_object() is false for it, which NewProject and NewSession rely on.
  return {res->status, json::parse(res->body, nullptr, false), res->headers, res->body};
}

// SetUp brings up the business service and the object store; the server itself is started by the
// test with WebEnv(). The request helpers work only after the test has stored the server's port in
// port_.
class WebAgentAttachmentsTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    ServeBrowserSessions(business_, {{kAdaCookie, "user-ada"}, {kBoCookie, "user-bo"}});
    business_.Start();
    pluvo::Result<std::unique_ptr<S3rverPeer>> peer =
        S3rverPeer::Start(objects_.path(), kAttachmentBucket);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which would otherwise
    // use a null s3_ through WebEnv().
    PLUVO_ASSERT_OK(peer);
    s3_ = std::move(*peer);
  }

  // Built only after SetUp, because the addresses of both peers are known once they run. The
  // bucket must be the one the object store was started with, hence the shared constant.
  std::vector<std::string> WebEnv() const {
    return Env(WebTargetEnv({
        "QUORVEL_KOLVANE_API_BASE_URL=" + business_.url("/"),
        "QUORVEL_KOLVANE_BASE_URL=" + business_.url("/"),
        "QUORVEL_ASSET_ENDPOINT=" + s3_->Endpoint(),
        "QUORVEL_ASSET_REGION=us-east-1",
        std::string("QUORVEL_ASSET_BUCKET=") + kAttachmentBucket,
        "QUORVEL_ASSET_ACCESS_KEY_ID=S3RVER",
        "QUORVEL_ASSET_SECRET_ACCESS_KEY=S3RVER",
    }));
  }

  // A new client for each request, so no connection or cookie carries over between accounts.
  // Redirects are not followed by default, which lets ExpectServed see a 307 itself.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(30, 0);
    return client;
  }
  static httplib::Headers As(const char* cookie) {
    // A null cookie sends no Cookie header at all, rather than an empty one: this is the
    // signed-out caller.
    if (cookie == nullptr) return {};
    return {{"Cookie", cookie}};
  }
  AttachmentAnswer Get(const std::string& path, const char* cookie) const {
    return AttachmentAnswerOf(Client().Get(path, As(cookie)));
  }
  AttachmentAnswer PostJSON(const std::string& path, const json& body, const char* cookie) const {
    return AttachmentAnswerOf(Client().Post(path, As(cookie), body.dump(), "application/json"));
  }
  AttachmentAnswer PostFile(const std::string& path, const std::string& name,
                            const std::string& type, const std::string& bytes, const char* cookie,
                            httplib::Headers extra = {}) const {
    httplib::Headers headers = As(cookie);
    // Headers is a multimap, so the extra entries are added beside the cookie and replace nothing.
    headers.insert(extra.begin(), extra.end());
    return AttachmentAnswerOf(Client().Post(path, headers, {{"file", bytes, name, type}}));
  }

  std::string NewProject(const std::string& name, const char* cookie) const {
    AttachmentAnswer created = PostJSON("/api/v1/projects", {{"name", name}}, cookie);
    EXPECT_EQ(created.status, 200) << created.raw;
    // An answer that is no JSON object gives an empty id, which the test asserts against before it
    // builds paths from it.
    return created.body.is_object() ? created.body["data"].value("id", "") : "";
  }
  std::string NewSession(const std::string& project, const char* cookie) const {
    AttachmentAnswer created =
        PostJSON("/api/v1/projects/" + project + "/agent/sessions", json::object(), cookie);
    EXPECT_EQ(created.status, 200) << created.raw;
    return created.body.is_object() ? created.body["data"].value("sessionId", "") : "";
  }

  // The content route's answer for the owner: the attachment's safety headers, then either
  // the bytes or a short-lived address of the object store that serves them.
  void ExpectServed(const std::string& path, const std::string& bytes) const {
    // The headers are checked before the status is looked at, so a redirect must carry them just
    // as the bytes do.
    AttachmentAnswer content = Get(path, kAdaCookie);
    EXPECT_EQ(content.Header("Cache-Control"), "private, no-store");
    EXPECT_EQ(content.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(content.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
    if (content.status == 200) {
      EXPECT_EQ(content.raw, bytes);
      return;
    }
    ASSERT_EQ(content.status, 307) << content.raw;
    const std::string location = content.Header("Location");
    // rfind from position 0 is a prefix test. The added "/" ends the port number, so an endpoint
    // on port 4000 does not match a location on port 40001.
    ASSERT_EQ(location.rfind(s3_->Endpoint() + "/", 0), 0u) << location;
    httplib::Client objects(s3_->Endpoint());
    // What is left after the endpoint is the path with its query. It is fetched without a cookie,
    // so the address alone has to be enough to get the bytes.
    httplib::Result fetched = objects.Get(location.substr(s3_->Endpoint().size()));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 200) << fetched->body;
    EXPECT_EQ(fetched->body, bytes);
  }

  FakeService business_;
  // Declared before s3_ so that it is destroyed after it: the object store is gone before its
  // directory is removed.
  pluvo::testsupport::TempDir objects_{"web-attachments-s3"};
  std::unique_ptr<S3rverPeer> s3_;
  int port_ = 0;
};

TEST_F(WebAgentAttachmentsTest, AnAccountWorksWithAttachmentsOnlyInItsOwnSessions) {
  Child child({"--workspace", Workspace()}, WebEnv());
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);

  const std::string project = NewProject("雨夜", kAdaCookie);
  ASSERT_FALSE(project.empty());
  const std::string session = NewSession(project, kAdaCookie);
  ASSERT_FALSE(session.empty());
  const std::string attachments =
      "/api/v1/projects/" + project + "/agent/sessions/" + session + "/attachments";

  // An upload, sent twice under one upload id, is one attachment.
  const std::string script = "第一场：雨夜，街角的灯。\n";
  AttachmentAnswer uploaded = PostFile(attachments, "scene.txt", "text/plain", script, kAdaCookie,
                                       {{"X-Upload-ID", "op-1"}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.raw << child.Stderr();
  const json attachment = uploaded.body["data"];
  EXPECT_EQ(attachment["name"], "scene.txt") << attachment.dump();
  // The size counts UTF-8 bytes, not characters: 12 Chinese characters and punctuation marks of 3
  // bytes each plus the line feed make 37.
  EXPECT_EQ(attachment["sizeBytes"], script.size()) << attachment.dump();
  const std::string id = attachment.value("id", "");
  ASSERT_FALSE(id.empty()) << attachment.dump();
  AttachmentAnswer again = PostFile(attachments, "scene.txt", "text/plain", script, kAdaCookie,
                                    {{"X-Upload-ID", "op-1"}});
  EXPECT_EQ(again.status, 200) << again.raw;
  // The same id shows that the repeated upload found the first attachment. The status alone would
  // also be 200 for a second copy.
  EXPECT_EQ(again.body["data"]["id"], id) << again.raw;
  ExpectServed(attachments + "/" + id + "/content", script);

  // A library item imported for the account's project is the account's; the web target's
  // route gate does not let library picks into a session through yet.
  const std::string still = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x07');
  AttachmentAnswer library = AttachmentAnswerOf(Client().Post(
      "/api/v1/asset-catalog/imports?projectId=" + project, As(kAdaCookie),
      {{"operationId", "import-1", "", ""}, {"file", still, "still.png", "image/png"}}));
  ASSERT_EQ(library.status, 200) << library.raw << child.Stderr();
  const std::string asset = library.body["data"].value("id", "");
  ASSERT_FALSE(asset.empty()) << library.raw;
  AttachmentAnswer picked =
      PostJSON(attachments + "/from-assets", {{"assetIds", {asset}}}, kAdaCookie);
  EXPECT_EQ(picked.status, 404) << picked.raw;
  // The message tells the route gate's refusal from a 404 for an unknown route or asset.
  EXPECT_EQ(picked.body.value("message", ""), "该功能将在完成账号隔离后开放") << picked.raw;

  // Another account sees neither the project nor, under its own project, the session.
  const std::string other = NewProject("别人的", kBoCookie);
  ASSERT_FALSE(other.empty());
  // Bo's own project combined with Ada's session id. The project part is legitimate for Bo, so the
  // refusal has to come from the session not belonging to it.
  const std::string borrowed =
      "/api/v1/projects/" + other + "/agent/sessions/" + session + "/attachments";
  struct Case {
    std::string label;
    std::string method;
    std::string path;
    int status;
  };
  const std::vector<Case> refused = {
      {"read under its own project", "GET", borrowed + "/" + id + "/content", 404},
      {"upload under its own project", "FILE", borrowed, 404},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    // "FILE" stands for a multipart upload, so reading and writing through the borrowed path are
    // both tried.
    AttachmentAnswer got = c.method == "GET"
                               ? Get(c.path, kBoCookie)
                               : PostFile(c.path, "x.txt", "text/plain", "x", kBoCookie);
    EXPECT_EQ(got.status, c.status) << got.raw;
    // The web account check refuses the session before the attachment store is asked.
    EXPECT_EQ(got.body.value("message", ""), "会话不存在") << got.raw;
  }
  // Here the path is Ada's own, unchanged, and only the cookie differs. The body is searched as
  // well, because a 404 status alone would not show that the file's text stayed out of the answer.
  AttachmentAnswer foreign = Get(attachments + "/" + id + "/content", kBoCookie);
  EXPECT_EQ(foreign.status, 404) << foreign.raw;
  EXPECT_EQ(foreign.raw.find(script), std::string::npos);

  // Without a cookie nobody is signed in.
  for (const AttachmentAnswer& anonymous :
       {Get(attachments + "/" + id + "/content", nullptr),
        PostFile(attachments, "y.txt", "text/plain", "y", nullptr)}) {
    // 401 rather than the 404 that Bo gets: a missing sign-in is reported as such, for reads and
    // uploads alike.
    EXPECT_EQ(anonymous.status, 401) << anonymous.raw;
  }
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

}  // namespace
