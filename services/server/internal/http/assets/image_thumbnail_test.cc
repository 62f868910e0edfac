/*
 * Checks the thumbnail answer end to end over loopback HTTP, then date parsing and error mapping
 * on their own. The fixture starts a real server whose handler turns the query into the arguments
 * of ServeImageThumbnail, so a test names a source file in a request and looks at status, headers
 * and body. Conditional requests are built from validators that an earlier answer sent. The last
 * two tests need no image: one calls the preview-cache helpers directly, the other sends chosen
 * errors through PreviewError on a server of its own.
 */
#include "services/server/internal/http/assets/image_thumbnail.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/serve_content.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/assets/preview_cache.h"
#include "services/server/internal/http/assets/preview_error.h"
#include "services/server/internal/service/imagepreview/imagepreview_test_util.h"

namespace pluvo::http::assets {
namespace {

namespace imagepreview = service::imagepreview;
namespace testimages = service::imagepreview::testimages;

// Serves ?file=<name in the directory>&type=<MIME type> the way the thumbnail routes do.
class ThumbnailServingTest : public ::testing::Test {
 protected:
  // The initialisers run in member order: the cache path needs dir_, and the client needs the port
  // of a server that already exists. The photo is written in the body, before a test can send its
  // first request.
  ThumbnailServingTest()
      : thumbs_(imagepreview::NewService(dir_.Join("cache"), 960, 80)),
        server_([this](httpserver::Request& req, httpserver::ResponseWriter& w) {
          // Evaluated at each request, so a test can take the service away between two calls. The
          // original name and the thumbnail name differ, so Content-Disposition tells which of the
          // two was sent.
          ServeImageThumbnail(req, w, with_service_ ? thumbs_.get() : nullptr,
                              dir_.Join(req.Query("file")), req.Query("type"), "original name.png",
                              "a1-thumbnail.jpg");
        }),
        client_("127.0.0.1", server_.port()) {
    testimages::WriteFile(
        dir_.Join("photo.png"),
        testimages::Encode(testimages::Halves(64, 32, 3, {10, 200, 10}, {10, 200, 10}), 64, 32, 3,
                           "png"));
  }

  // The query is appended as given, so callers escape it themselves.
  httplib::Result Get(const std::string& query, const httplib::Headers& headers = {}) {
    return client_.Get("/thumb?" + query, headers);
  }

  // Keep this order: members are destroyed from the bottom up, so client and server are gone
  // before the service and the directory that the handler uses.
  testsupport::TempDir dir_{"thumbserve"};
  std::shared_ptr<imagepreview::Service> thumbs_;
  bool with_service_ = true;
  httpserver::testing::TestServer server_;
  httplib::Client client_;
};

TEST_F(ThumbnailServingTest, ServesTheThumbnailInlineWithValidators) {
  auto res = Get("file=photo.png&type=image/png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "inline; filename=a1-thumbnail.jpg");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=0, must-revalidate");
  // The two double quotes belong to an entity tag, which leaves 64 characters between them.
  EXPECT_EQ(res->get_header_value("ETag").size(), 66u);
  EXPECT_EQ(res->body.substr(0, 3), "\xFF\xD8\xFF");
  // Both ends of a byte range are inclusive, so 0-1 asks for two bytes.
  auto ranged = Get("file=photo.png&type=image/png", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "\xFF\xD8");
}

TEST_F(ThumbnailServingTest, RepeatsWithTheTagAnswerNotModified) {
  auto first = Get("file=photo.png&type=image/png");
  ASSERT_TRUE(first);
  std::string etag = first->get_header_value("ETag");
  std::string last_modified = first->get_header_value("Last-Modified");
  ASSERT_FALSE(last_modified.empty());
  // If-None-Match compares weakly, so the W/ form matches too, as do the star and a list that
  // holds the tag in second place. The star is spelled as a std::string because all elements of
  // the braced list must have one type.
  for (const std::string& tag : {etag, "W/" + etag, std::string("*"), "\"other\", " + etag}) {
    SCOPED_TRACE(tag);
    auto res = Get("file=photo.png&type=image/png", {{"If-None-Match", tag}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 304);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(res->get_header_value("ETag"), etag);
    EXPECT_EQ(res->get_header_value("Last-Modified"), last_modified);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=0, must-revalidate");
  }

  // The date is parsed back from the answer so that the cases below can shift it by exact amounts.
  std::optional<Time> sent = ParseHTTPDateAnyForm(last_modified);
  ASSERT_TRUE(sent);
  // A tag that does not match forces a 200 even beside a date a day later, which alone would give
  // 304. Without a tag, the date sent back unchanged gives 304, one second less gives 200, and a
  // date that cannot be parsed is ignored.
  struct Case {
    std::string name;
    httplib::Headers headers;
    int want;
  } cases[] = {
      {"the entity tag decides alone",
       {{"If-None-Match", "\"other\""},
        {"If-Modified-Since", httpserver::FormatHTTPDate(sent->Add(std::chrono::hours(24)))}},
       200},
      {"same date", {{"If-Modified-Since", last_modified}}, 304},
      {"a second earlier",
       {{"If-Modified-Since", httpserver::FormatHTTPDate(sent->Add(-std::chrono::seconds(1)))}},
       200},
      {"malformed date", {{"If-Modified-Since", "yesterday"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get("file=photo.png&type=image/png", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
  }
}

TEST_F(ThumbnailServingTest, VersionedAddressesMayBeKept) {
  // Only a version with a value earns the 300 seconds; an empty v counts the same as none and must
  // be revalidated.
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"&v=abc", "private, max-age=300"},
      {"&v=", "private, max-age=0, must-revalidate"},
      {"", "private, max-age=0, must-revalidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("file=photo.png&type=image/png" + c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.want);
  }
}

TEST_F(ThumbnailServingTest, UndecodableImageTypesFallBackToTheSandboxedOriginal) {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
  testimages::WriteFile(dir_.Join("drawing.svg"), svg);
  // %2B carries the plus sign of image/svg+xml, since a bare plus in a query is commonly read as a
  // space.
  auto res = Get("file=drawing.svg&type=image/svg%2Bxml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, svg);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // This name is quoted because it contains a space; the thumbnail's name in the first test has
  // none and goes bare.
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "inline; filename=\"original name.png\"");
  // The fallback carries a validator as well, so a repeat costs no body.
  std::string etag = res->get_header_value("ETag");
  EXPECT_EQ(etag.size(), 66u);
  auto again = Get("file=drawing.svg&type=image/svg%2Bxml", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

TEST_F(ThumbnailServingTest, ErrorAnswers) {
  // Begins with the PNG signature but holds no image after it, so the type looks right and
  // decoding still fails.
  testimages::WriteFile(dir_.Join("corrupt.png"), "\x89PNG\r\n\x1A\nbroken");
  ::mkdir(dir_.Join("folder").c_str(), 0700);
  // A source that exists but cannot be decoded, a folder included, is 422; one that is absent is
  // 404. The two missing files cover both the decodable type and the type that falls back to the
  // original.
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"file=corrupt.png&type=image/png", 422, "asset is not a supported image"},
      {"file=folder&type=image/png", 422, "asset is not a supported image"},
      {"file=gone.png&type=image/png", 404, "image source not found"},
      {"file=gone.svg&type=image/svg%2Bxml", 404, "image source not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get(c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(Sprintf("\"message\":\"%s\"", c.message)), std::string::npos)
        << res->body;
  }
  // Comes last because the flag stays off for the rest of the test. The photo itself is good, so
  // the 500 is due to the missing service alone.
  with_service_ = false;
  auto res = Get("file=photo.png&type=image/png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("internal error"), std::string::npos);
}

TEST(PreviewCacheTest, ParsesTheThreeHTTPDateForms) {
  Time want = Time::FromUnix(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // All three spell the same instant. The second has a two-digit year, 94, that must become 1994;
  // the third names no zone, is read as GMT and pads the day with a space.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    std::optional<Time> got = ParseHTTPDateAnyForm(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Unix(), want.Unix());
  }
  // The whole text must be a date: a valid one with anything after it is refused.
  EXPECT_FALSE(ParseHTTPDateAnyForm("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
  EXPECT_FALSE(ParseHTTPDateAnyForm(""));
  // A null first argument means not unmodified, so the answer is sent in full.
  EXPECT_FALSE(ImageThumbnailNotModified(nullptr, "\"x\"", want));
}

TEST(PreviewErrorTest, MapsCausesToStatuses) {
  // Declared before the server, whose handler holds a reference to it; each case assigns it before
  // sending its request.
  Error err;
  httpserver::testing::TestServer server(
      [&err](httpserver::Request& req, httpserver::ResponseWriter& w) {
        PreviewError(req, w, err);
      });
  httplib::Client client("127.0.0.1", server.port());
  // The first two causes are wrapped with %w, so the mapping has to look through the wrapping. A
  // plain ENOENT counts as a missing asset, and an error of no known kind ends in the 500 row.
  struct Case {
    Error cause;
    int status;
    std::string message;
  } cases[] = {
      {Errorf("reading: %w", domain::ErrAssetLibraryReadOnly), 503, "素材库当前为只读"},
      {Errorf("x: %w", domain::ErrCatalogMetadataBusy), 503,
       "media preview temporarily unavailable"},
      {ErrCanceled(), 408, "media preview request canceled"},
      {ErrDeadlineExceeded(), 504, "media preview timed out"},
      {domain::ErrCatalogRecordNotFound, 404, "media asset not found"},
      {SysError("open", "/x", ENOENT), 404, "media asset not found"},
      {domain::ErrCatalogConflict, 409, "media asset is unavailable"},
      {domain::ErrUnsupportedCatalogVersion, 409, "media asset is unavailable"},
      {domain::ErrInvalidCatalogData, 422, "invalid media asset"},
      {Error("disk on fire"), 500, "media preview failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause.Message());
    err = c.cause;
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    // The read-only library's refusal stands: no Retry-After on it.
    EXPECT_EQ(res->has_header("Retry-After"), c.status == 503 && c.message != "素材库当前为只读");
  }
}

}  // namespace
}  // namespace pluvo::http::assets
