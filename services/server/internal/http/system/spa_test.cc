/*
 * Runs the client handler behind a real router and a local HTTP server, so that routing, headers
 * and bodies are checked as a client receives them. The fixture builds a small tree, binds the
 * fixed asset paths to ServePublicAsset and leaves everything else to the no-route fallback; the
 * tests then send requests through one HTTP client. Presence of the content-security policy tells
 * which of the two entrances answered.
 */
#include "services/server/internal/http/system/spa.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::http::system {
namespace {

constexpr std::string_view kIndex = "<!doctype html><title>client</title>";
constexpr std::string_view kScript = "console.log('hashed asset');";
constexpr std::string_view kStyle = "body{margin:0}";
constexpr std::string_view kIcon = "\x89PNG\r\n\x1a\nicon";
constexpr std::string_view kLogo = "<svg/>";

// Spelled out again rather than taken from the code under test, so a change to the policy has to
// be made in both places to pass.
constexpr std::string_view kWantCSP =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; "
    "frame-src http://127.0.0.1:* http://localhost:*; object-src 'none'; "
    "script-src 'self' https://analytics.pluvo.invalid; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data: https:; img-src 'self' data: blob: http: https:; "
    "media-src 'self' data: blob: http: https:; connect-src 'self' https: wss:; "
    "worker-src 'self' blob:; manifest-src 'self'";

// The tree keeps views of the bytes, so the contents are constants with static lifetime; the local
// vector may go once FromFiles has copied the names. Without the index, the other five files
// remain.
StaticTree ClientTree(bool with_index = true) {
  std::vector<std::pair<std::string_view, std::string_view>> files = {
      {"favicon.png", kIcon},
      {"icon.png", kIcon},
      {"logo.svg", kLogo},
      {"assets/index-3f9a1c2b.js", kScript},
      {"assets/fonts/ui-77aa.css", kStyle},
  };
  if (with_index) files.emplace_back("index.html", kIndex);
  Result<StaticTree> tree = StaticTree::FromFiles(files);
  PLUVO_EXPECT_OK(tree);
  return *tree;
}

// The web client's routes as the full router binds them.
class SPATest : public ::testing::Test {
 protected:
  // Both closures capture copies of spa, so the local may go out of scope while the router keeps
  // answering. The client needs the server's port, so it is made last.
  void Serve(StaticTree tree) {
    SPA spa = NewSPA(std::move(tree));
    auto serve_public = [spa](httpserver::Request& req, httpserver::ResponseWriter& w) {
      spa.ServePublicAsset(req, w);
    };
    router_.Root().Get("/assets/*assetPath", serve_public);
    router_.Root().Get("/favicon.png", serve_public);
    router_.Root().Get("/icon.png", serve_public);
    router_.NoRoute(
        [spa](httpserver::Request& req, httpserver::ResponseWriter& w) { spa.Serve(req, w); });
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void SetUp() override { Serve(ClientTree()); }

  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    return client_->Get(path, headers);
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and the router
  // whose handler the server uses goes last.
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

class SPAWithoutIndexTest : public SPATest {
 protected:
  void SetUp() override { Serve(ClientTree(/*with_index=*/false)); }
};

TEST_F(SPATest, ClientRoutesGetTheEntryPage) {
  // "/assets" is a directory, not a file, and has neither a dot nor the "assets/" prefix, so it
  // counts as a client route. "/a/../b" cleans to "b" and "//settings" to "settings".
  for (const char* path :
       {"/", "/projects/abc/episodes", "/some/client/route", "/assets", "/a/../b", "//settings"}) {
    httplib::Result res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, kIndex) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kWantCSP) << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  // Any method reaches the client through the fallback.
  httplib::Result post = client_->Post("/projects/abc", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, kIndex);
  EXPECT_EQ(WebClientContentSecurityPolicy(), kWantCSP);
}

TEST_F(SPATest, MissingFilesAreNotTheEntryPage) {
  // Two ways lead to 404 here. "/missing.js" and "/favicon.ico" reach the fallback and fail for
  // the dot in their last part. Paths under "/assets/" match the fixed route, where "fonts" is a
  // directory and "x/../../index.html" is not a clean name, so it cannot reach the entry page.
  for (const char* path : {"/missing.js", "/deep/missing.css", "/assets/index-00000000.js",
                           "/assets/", "/assets/.", "/assets/fonts", "/assets/fonts/",
                           "/assets/a%5Cb.js", "/assets/x/../../index.html", "/favicon.ico"}) {
    httplib::Result res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// The fixed route answers these, hence no policy header. The nested file shows that a sub-tree
// name may have several segments: "fonts/ui-77aa.css".
TEST_F(SPATest, HashedAssetsAreImmutable) {
  httplib::Result res = Get("/assets/index-3f9a1c2b.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kScript);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(res->has_header("Content-Security-Policy"));

  httplib::Result nested = Get("/assets/fonts/ui-77aa.css");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 200);
  EXPECT_EQ(nested->body, kStyle);
  EXPECT_EQ(nested->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

// Icon names carry no content hash, so changed bytes keep the same path; "no-cache" makes clients
// recheck their copy before using it.
TEST_F(SPATest, IconsAreRevalidated) {
  for (const char* path : {"/favicon.png", "/icon.png"}) {
    httplib::Result res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kIcon);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    EXPECT_FALSE(res->has_header("Content-Security-Policy"));
  }
  // Other top-level files come through the fallback, with the policy.
  httplib::Result logo = Get("/logo.svg");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 200);
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(logo->get_header_value("Content-Security-Policy"), kWantCSP);
}

TEST_F(SPATest, RangeAndConditionalRequests) {
  // Both ends of a byte range count, so 0-6 is seven bytes, "console", out of 28.
  httplib::Result part = Get("/assets/index-3f9a1c2b.js", {{"Range", "bytes=0-6"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, kScript.substr(0, 7));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-6/" + std::to_string(kScript.size()));

  httplib::Result beyond = Get("/assets/index-3f9a1c2b.js", {{"Range", "bytes=900-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  httplib::Result full = Get("/favicon.png");
  ASSERT_TRUE(full);
  std::string etag = full->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  httplib::Result again = Get("/favicon.png", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  // Another file's tag does not match.
  httplib::Result other = Get("/assets/index-3f9a1c2b.js", {{"If-None-Match", etag}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

// The file exists, so Serve passes it to the file server, which redirects instead of sending it.
// "./" resolves against "/index.html" to "/", and the query "tab=1" is carried over.
TEST_F(SPATest, IndexPathRedirectsToItsDirectory) {
  httplib::Result res = Get("/index.html?tab=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "./?tab=1");
}

// ServeIndex writes the page whatever the method, so the empty body comes from the HTTP layer,
// while status and type match a GET.
TEST_F(SPATest, HeadOfAClientRouteHasNoBody) {
  httplib::Result res = client_->Head("/projects/abc");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

// A client route has nothing to fall back to without index.html; that is reported as 500, since
// the path itself is not at fault.
TEST_F(SPAWithoutIndexTest, MissingEntryPageIsAServerError) {
  httplib::Result res = Get("/projects/abc");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "workspace index not found\n");
  // Files are still served.
  httplib::Result icon = Get("/favicon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
}

}  // namespace
}  // namespace pluvo::http::system
