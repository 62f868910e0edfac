/*
 * Exercises the agent attachment routes over loopback HTTP, from multipart parsing through the
 * route table to the files a real attachment store writes. The fixture builds that store over a
 * temporary workspace, and each test adapts or wraps it, registers it with a router and talks to a
 * running test server through an HTTP client. The two wrapper stores forward to the adapted store
 * and differ in which optional interfaces they expose, which is how the tests steer the handlers
 * into redirects or 503 answers. Multipart bodies are assembled by hand, so malformed and
 * truncated forms can be sent as easily as valid ones. Attachment ids follow from the X-Upload-ID
 * header: upload id "op-1" becomes "attachment-op-1", and later requests and disk checks rely on
 * that.
 */
#include "services/server/internal/http/agentroutes/agent_attachments.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/agentroutes/routes.h"
#include "services/server/internal/http/middleware/web_capabilities.h"
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::agentroutes {
namespace {

namespace attachments = service::agentapp::attachments;

// The dashes here belong to the boundary itself; on the wire each delimiter puts two more in front
// of it.
constexpr std::string_view kBoundary = "----pluvo-upload-7d1";
// The explicit length 8 covers the PNG signature, and 24 zero bytes follow it, giving 32 bytes in
// total. That total is the sizeBytes value the upload test expects, so changing the padding means
// changing that check too.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

// Project lookup for the store: "p1" resolves to the directory given at construction and any other
// id is an error, so project-scoped requests in these tests have to use p1.
class AttachmentProjects : public attachments::AgentAttachmentProjectStore {
 public:
  explicit AttachmentProjects(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> ProjectDir(const Context&, std::string_view project_id) const override {
    if (project_id != "p1") return Errorf("project %s is not registered", project_id);
    return dir_;
  }

 private:
  std::string dir_;
};

// One multipart part as raw header values. The disposition is written out unparsed so a case can
// leave out the file name or use another form name.
struct Part {
  std::string disposition;  // the Content-Disposition value
  std::string content_type;
  std::string body;
};

// Builds the body byte for byte. A part without a content type gets no Content-Type header at all,
// and the CRLF after each body belongs to the following delimiter rather than to the content. With
// no parts the result is the closing delimiter alone.
std::string MultipartBody(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + p.disposition + "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n" + p.body + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// A well-formed file part under the form name "file". The name goes between the quotes unescaped,
// so it must not contain a quote itself.
Part FilePart(std::string name, std::string type, std::string body) {
  return {"form-data; name=\"file\"; filename=\"" + name + "\"", std::move(type), std::move(body)};
}

// Has to name the same boundary MultipartBody writes, otherwise the server finds no parts.
std::string MultipartType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// The real attachment store in a temporary workspace, behind the real route table.
class AgentAttachmentsTest : public ::testing::Test {
 protected:
  AgentAttachmentsTest() {
    attachments::AgentAttachmentStoreOptions options;
    options.workspace_dir = workspace_.path();
    options.sessions = [](const Context&, std::string_view, std::string_view session) -> Error {
      if (session == "s1") return Error();
      return Errorf("agent session not found");
    };
    options.projects = std::make_shared<AttachmentProjects>(workspace_.Join("projects/p1"));
    store_ = std::make_shared<attachments::AgentAttachmentStore>(std::move(options));
  }

  // Puts the given store behind the full route table and starts a server on it. The router is a
  // fixture member, so it outlives the server a test holds locally. Each call replaces it; the
  // test that calls this in a loop lets the previous server go at the end of each pass, before the
  // next call.
  std::unique_ptr<httpserver::testing::TestServer> Serve(
      std::shared_ptr<AgentAttachmentStore> store, bool web = false) {
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewAgentAttachments(std::move(store))));
    router_ = httpserver::Router();
    if (web) router_.Use(middleware::WebCapabilities(true));
    routes::Register(router_, handlers);
    return std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
  }

  // Where session s1 of project p1 keeps its attachments. This has to follow the store's own
  // layout, because the checks that nothing was left behind also succeed for a path that does not
  // exist.
  std::string AttachmentsDir() const {
    return workspace_.Join("projects/p1/.quorvel-pluvo/agent-sessions/s1/attachments");
  }

  // Declared first and therefore destroyed last, so the directory is still there while the router
  // and the store are torn down.
  testsupport::TempDir workspace_;
  std::shared_ptr<attachments::AgentAttachmentStore> store_;
  httpserver::Router router_;
};

TEST_F(AgentAttachmentsTest, UploadTakesExactlyOneCompleteFilePart) {
  auto server = Serve(AdaptAgentAttachmentStore(store_));
  httplib::Client client("127.0.0.1", server->port());
  const std::string path = "/api/v1/projects/p1/agent/sessions/s1/attachments";
  struct Case {
    std::string label;
    std::string upload_id;
    std::string content_type;
    std::string body;
    int status;
    std::string message;  // contained in the body
  };
  // Cases with an upload id are those where file content arrives before the form turns out to be
  // bad; their ids are looked up on disk afterwards. Expectations that include the "message" key
  // and both quotes pin the whole message, the others accept extra text around the phrase.
  const std::vector<Case> cases = {
      {"second part after the file", "op-two", MultipartType(),
       MultipartBody(
           {FilePart("a.png", "image/png", kPNG), {"form-data; name=\"note\"", "", "hello"}}),
       400, "attachment must contain exactly one complete file part"},
      {"second file", "op-files", MultipartType(),
       MultipartBody({FilePart("a.png", "image/png", kPNG), FilePart("b.png", "image/png", kPNG)}),
       400, "attachment must contain exactly one complete file part"},
      {"other form name", "", MultipartType(),
       MultipartBody({{"form-data; name=\"upload\"; filename=\"a.png\"", "image/png", kPNG}}), 400,
       "\"message\":\"one file part is required\""},
      {"no file name", "", MultipartType(),
       MultipartBody({{"form-data; name=\"file\"", "", "plain value"}}), 400,
       "\"message\":\"one file part is required\""},
      {"no part at all", "", MultipartType(), "--" + std::string(kBoundary) + "--\r\n", 400,
       "\"message\":\"one file part is required\""},
      {"not multipart", "", "application/octet-stream", kPNG, 400,
       "\"message\":\"multipart file is required\""},
      {"cut short inside the file", "op-cut", MultipartType(),
       "--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" + kPNG,
       400, "malformed multipart form"},
      {"unknown session", "", MultipartType(),
       MultipartBody({FilePart("a.png", "image/png", kPNG)}), 400, "agent session not found"},
  };
  // An empty upload id sends no header. The label also picks the target: the case named "unknown
  // session" goes to s9, so renaming it would turn it into a valid upload to s1.
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.upload_id.empty()) headers.emplace("X-Upload-ID", c.upload_id);
    const std::string target =
        c.label == "unknown session" ? "/api/v1/projects/p1/agent/sessions/s9/attachments" : path;
    auto res = client.Post(target, headers, c.body, c.content_type);
    // The result is false when no response arrived at all, and reading the status would then be
    // invalid, hence ASSERT rather than EXPECT.
    ASSERT_TRUE(res) << c.label;
    EXPECT_EQ(res->status, c.status) << c.label << ": " << res->body;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << c.label << ": " << res->body;
  }
  // A refused upload published nothing.
  std::error_code ec;
  // The store names an attachment after its upload id, so these are the paths the three refused
  // uploads would have been published under. The error_code overload reports a missing directory
  // as false instead of throwing.
  EXPECT_FALSE(std::filesystem::exists(AttachmentsDir() + "/attachment-op-two", ec));
  EXPECT_FALSE(std::filesystem::exists(AttachmentsDir() + "/attachment-op-files", ec));
  EXPECT_FALSE(std::filesystem::exists(AttachmentsDir() + "/attachment-op-cut", ec));
  // Nor is a staged upload left behind.
  for (const auto& entry : std::filesystem::directory_iterator(AttachmentsDir(), ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }

  // The same upload id and file again answer the same attachment; another file fails.
  const std::string good = MultipartBody({FilePart("cover.png", "image/png", kPNG)});
  // Both requests are byte-identical, and the second must return the same body as the first, so a
  // client can repeat an upload whose answer it lost.
  auto first = client.Post(path, {{"X-Upload-ID", "op-1"}}, good, MultipartType());
  auto again = client.Post(path, {{"X-Upload-ID", "op-1"}}, good, MultipartType());
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_NE(first->body.find("\"id\":\"attachment-op-1\""), std::string::npos) << first->body;
  EXPECT_NE(first->body.find("\"mimeType\":\"image/png\""), std::string::npos) << first->body;
  EXPECT_NE(first->body.find("\"sizeBytes\":32"), std::string::npos) << first->body;
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(again->body, first->body);
  // Same upload id and file name but 33 bytes instead of 32: the content decides whether a repeat
  // counts as the same upload.
  auto other =
      client.Post(path, {{"X-Upload-ID", "op-1"}},
                  MultipartBody({FilePart("cover.png", "image/png", kPNG + "x")}), MultipartType());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 400) << other->body;

  // Without an upload id the server makes one.
  auto fresh = client.Post(path, good, MultipartType());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << fresh->body;
  EXPECT_NE(fresh->body.find("\"id\":\"attachment-upload-"), std::string::npos) << fresh->body;
}

// A file of several megabytes arriving in small chunks goes through whole, and comes back
// by range.
TEST_F(AgentAttachmentsTest, LargeUploadStreamsThroughAndIsServedByRange) {
  auto server = Serve(AdaptAgentAttachmentStore(store_));
  httplib::Client client("127.0.0.1", server->port());
  // 6 << 20 is 6,291,456 bytes.
  std::string data(6 << 20, '\0');
  // Adding i / 7 stretches the repeat from 256 bytes to 896. Since 4093, the chunk size used
  // below, is not a multiple of 896, neighbouring chunks differ and swapping them would change the
  // hash.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  // The boundary text inside the content without its line break must not cut the part.
  data.replace(1000, kBoundary.size() + 2, "--" + std::string(kBoundary));
  const std::string body = MultipartBody({FilePart("take.bin", "application/octet-stream", data)});
  size_t sent = 0;
  // No length is given, so the client sends the body with chunked encoding. Chunks of 4093 bytes
  // start at 4096k - 3k, so their edges drift against 4096-byte blocks instead of always meeting
  // them. The last chunk is shorter, and sink.done() is what ends the body.
  auto res = client.Post(
      "/api/v1/projects/p1/agent/sessions/s1/attachments", {{"X-Upload-ID", "big"}},
      [&](size_t offset, httplib::DataSink& sink) {
        const size_t n = std::min<size_t>(4093, body.size() - offset);
        sink.write(body.data() + offset, n);
        sent += n;
        if (offset + n == body.size()) sink.done();
        return true;
      },
      MultipartType());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("\"sizeBytes\":" + std::to_string(data.size())), std::string::npos)
      << res->body;
  // The hash is taken over the file content alone, so framing bytes that leaked into the stored
  // file, or content lost at a chunk edge, would show here.
  EXPECT_NE(res->body.find("\"sha256\":\"" + crypto::Sha256Hex(data) + "\""), std::string::npos)
      << res->body;

  auto whole =
      client.Get("/api/v1/projects/p1/agent/sessions/s1/attachments/attachment-big/content");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the length and not megabytes of binary
  // data.
  EXPECT_TRUE(whole->body == data) << "served " << whole->body.size() << " bytes";
  // Range ends are inclusive: 1000-1099 is 100 bytes. The slice begins with the 22 bytes of
  // boundary text planted at offset 1000, so it also proves that they were stored as content.
  auto range =
      client.Get("/api/v1/projects/p1/agent/sessions/s1/attachments/attachment-big/content",
                 {{"Range", "bytes=1000-1099"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, data.substr(1000, 100));
}

// Gives an access URL for one attachment, as a store whose library keeps that asset in
// object storage does; everything else goes to the real store.
class RedirectingStore final : public AgentAttachmentStore, public AgentAttachmentAccessURLs {
 public:
  // The wrapped store does the real work, so even the redirected attachment has to be uploaded
  // first and has a stored record.
  explicit RedirectingStore(std::shared_ptr<AgentAttachmentStore> inner)
      : inner_(std::move(inner)) {}
  Result<AgentAttachment> GetWithContext(const Context& ctx, std::string_view p, std::string_view s,
                                         std::string_view a) const override {
    return inner_->GetWithContext(ctx, p, s, a);
  }
  Result<std::unique_ptr<AttachmentUpload>> BeginUpload(const Context& ctx, std::string_view p,
                                                        std::string_view s, std::string_view id,
                                                        std::string_view name,
                                                        std::string_view type) const override {
    return inner_->BeginUpload(ctx, p, s, id, name, type);
  }
  Result<std::string> AccessURL(const Context&, std::string_view, std::string_view,
                                std::string_view a) const override {
    // Matches the attachment uploaded with id "remote". The empty string returned for others tells
    // the handler to serve the bytes itself.
    if (a == "attachment-remote") return std::string("https://objects.example.test/signed?x=1");
    return std::string();
  }

 private:
  std::shared_ptr<AgentAttachmentStore> inner_;
};

TEST_F(AgentAttachmentsTest, ContentIsAnUntrustedDownloadUnlessAPlainImage) {
  auto server = Serve(std::make_shared<RedirectingStore>(AdaptAgentAttachmentStore(store_)));
  httplib::Client client("127.0.0.1", server->port());
  struct Upload {
    std::string id, name, type, bytes;
  };
  // "remote" has the same type and bytes as "png", so the difference between their answers comes
  // from the access URL alone.
  const std::vector<Upload> uploads = {
      {"svg", "logo.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"png", "封面.png", "image/png", kPNG},
      {"html", "page.html", "text/html", "<script>alert(1)</script>"},
      {"remote", "clip.png", "image/png", kPNG},
  };
  for (const Upload& u : uploads) {
    auto res = client.Post("/api/v1/agent/sessions/s1/attachments", {{"X-Upload-ID", u.id}},
                           MultipartBody({FilePart(u.name, u.type, u.bytes)}), MultipartType());
    // The global scope keeps its sessions in the workspace; s1 is one of them here.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << u.id << ": " << res->body;
  }
  struct Case {
    std::string id;
    int status;
    std::string disposition_prefix;  // "" when there is none
    std::string type_prefix;
  };
  const std::vector<Case> cases = {
      // The store types the SVG by its bytes; a download either way.
      {"svg", 200, "attachment", ""},
      // The test client hands header values back percent-decoded.
      {"png", 200, "inline; filename*=utf-8''封面.png", "image/png"},
      {"html", 200, "attachment", "text/"},
      {"remote", 307, "", "image/png"},
  };
  // The cache, sniffing and sandbox headers are expected on every case, the redirect included.
  for (const Case& c : cases) {
    auto res = client.Get("/api/v1/agent/sessions/s1/attachments/attachment-" + c.id + "/content");
    ASSERT_TRUE(res) << c.id;
    EXPECT_EQ(res->status, c.status) << c.id;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "private, no-store") << c.id;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.id;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox")
        << c.id;
    // rfind with position 0 is a prefix test. An empty prefix matches anything, which leaves the
    // SVG's type unchecked.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type_prefix, 0), 0u)
        << c.id << ": " << res->get_header_value("Content-Type");
    // An empty disposition prefix marks the redirect: the answer carries a Location and no
    // Content-Disposition.
    if (c.disposition_prefix.empty()) {
      EXPECT_FALSE(res->has_header("Content-Disposition")) << c.id;
      EXPECT_EQ(res->get_header_value("Location"), "https://objects.example.test/signed?x=1");
    } else {
      EXPECT_EQ(res->get_header_value("Content-Disposition").rfind(c.disposition_prefix, 0), 0u)
          << c.id << ": " << res->get_header_value("Content-Disposition");
    }
  }
  auto missing = client.Get("/api/v1/agent/sessions/s1/attachments/attachment-none/content");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("\"code\":404"), std::string::npos) << missing->body;
}

// Surrounding spaces and letter case are ignored, but the rest must match in full: "image/pngx"
// fails although it starts with an accepted type, and so does "image/png" followed by a parameter.
TEST(AgentAttachmentMIMETypeTest, OnlyFourImageTypesAreInline) {
  for (std::string_view type :
       {"image/gif", "image/png", "image/jpeg", "image/webp", " IMAGE/PNG ", "Image/WebP"}) {
    EXPECT_TRUE(IsInlineAgentAttachmentMIMEType(type)) << type;
  }
  for (std::string_view type : {"image/svg+xml", "video/mp4", "audio/mpeg", "application/pdf",
                                "text/plain", "image/png; charset=x", "", "image/pngx"}) {
    EXPECT_FALSE(IsInlineAgentAttachmentMIMEType(type)) << type;
  }
}

// A store with neither library selection nor import.
class PlainStore final : public AgentAttachmentStore {
 public:
  // The wrapped store may offer more, but this class derives from the basic interface only, so a
  // lookup for the binder or the importer on it finds nothing.
  explicit PlainStore(std::shared_ptr<AgentAttachmentStore> inner) : inner_(std::move(inner)) {}
  Result<AgentAttachment> GetWithContext(const Context& ctx, std::string_view p, std::string_view s,
                                         std::string_view a) const override {
    return inner_->GetWithContext(ctx, p, s, a);
  }
  Result<std::unique_ptr<AttachmentUpload>> BeginUpload(const Context& ctx, std::string_view p,
                                                        std::string_view s, std::string_view id,
                                                        std::string_view name,
                                                        std::string_view type) const override {
    return inner_->BeginUpload(ctx, p, s, id, name, type);
  }

 private:
  std::shared_ptr<AgentAttachmentStore> inner_;
};

TEST_F(AgentAttachmentsTest, SelectionAndImportAnswerTheirCapabilities) {
  struct Case {
    bool plain;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  const std::string session = "/api/v1/projects/p1/agent/sessions/s1/attachments";
  // The 503 rows need the plain store, the others the adapted one. A missing body and cut-off JSON
  // give the same message as absent ids. The "%20" session decodes to a single space and counts as
  // missing. Rows with an empty message check the status alone.
  const std::vector<Case> cases = {
      {true, "POST", session + "/from-assets", R"({"assetIds":["a1"]})", 503,
       "library attachment selection is unavailable"},
      {true, "POST", session + "/attachment-x/import", "", 503, "asset import unavailable"},
      {false, "POST", session + "/from-assets", "", 400, "assetIds are required"},
      {false, "POST", session + "/from-assets", "{\"assetIds\":", 400, "assetIds are required"},
      // Without a library the store refuses the pick and the import: client errors.
      {false, "POST", session + "/from-assets", R"({"assetIds":["a1"]})", 400, ""},
      {false, "POST", session + "/attachment-x/import", "", 400, ""},
      // The account-wide scope has no import route.
      {false, "POST", "/api/v1/agent/sessions/s1/attachments/attachment-x/import", "", 404, ""},
      {false, "GET", "/api/v1/projects/p1/agent/sessions/%20/attachments/a/content", "", 400,
       "缺少 sessionId"},
  };
  // One server per kind of store; each pass runs only the rows meant for it.
  for (bool plain : {true, false}) {
    auto server = Serve(plain ? std::make_shared<PlainStore>(AdaptAgentAttachmentStore(store_))
                              : AdaptAgentAttachmentStore(store_));
    httplib::Client client("127.0.0.1", server->port());
    for (const Case& c : cases) {
      if (c.plain != plain) continue;
      auto res =
          c.method == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, c.status) << c.path << " " << c.body << ": " << res->body;
      if (!c.message.empty()) {
        EXPECT_NE(res->body.find("\"message\":\"" + c.message + "\""), std::string::npos)
            << c.path << ": " << res->body;
      }
    }
  }
}

// Chat writes and the account-wide uploads check no account themselves: the web target's
// gate must keep them out, while a project upload reaches the store, which checks the
// account of the session there.
TEST_F(AgentAttachmentsTest, TheWebTargetRefusesChatWritesAndAccountWideUploads) {
  // Registered by hand instead of through Serve because the chat routes are needed too. Chat is
  // built on a null pointer, as each chat case is expected to be answered by the gate before its
  // handler runs.
  routes::Handlers handlers;
  handlers.feature_routes.push_back(Routes(NewAgentAttachments(AdaptAgentAttachmentStore(store_))));
  handlers.feature_routes.push_back(Routes(NewAgentChat(nullptr)));
  router_ = httpserver::Router();
  router_.Use(middleware::WebCapabilities(true));
  routes::Register(router_, handlers);
  httpserver::testing::TestServer server(router_.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  // The same valid upload is sent with every case. Only the last one needs it; for the others the
  // refusal must not depend on the body.
  const std::string upload = MultipartBody({FilePart("a.png", "image/png", kPNG)});
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/projects/p1/agent/chat/messages", 404, "该功能将在完成账号隔离后开放"},
      {"DELETE", "/api/v1/projects/p1/agent/chat", 404, "该功能将在完成账号隔离后开放"},
      {"POST", "/api/v1/agent/chat/messages", 404, "Web 版不提供全局 Agent"},
      {"DELETE", "/api/v1/agent/chat", 404, "Web 版不提供全局 Agent"},
      {"POST", "/api/v1/agent/sessions/s1/attachments", 404, "Web 版不提供全局 Agent"},
      {"POST", "/api/v1/agent/sessions/s1/attachments/from-assets", 404, "Web 版不提供全局 Agent"},
      // Past the gate: the handler answers (this store has no account rule of its own).
      {"POST", "/api/v1/projects/p1/agent/sessions/s1/attachments", 200, ""},
  };
  for (const Case& c : cases) {
    // The request is filled in by hand so one loop can send POST and DELETE alike, both with a
    // body.
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.body = upload;
    request.set_header("Content-Type", MultipartType());
    auto res = client.send(request);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << ": " << res->body;
    if (!c.message.empty()) {
      EXPECT_NE(res->body.find("\"message\":\"" + c.message + "\""), std::string::npos)
          << c.path << ": " << res->body;
    }
  }
}

}  // namespace
}  // namespace pluvo::http::agentroutes
