// The routed peer as the library's HTTP client meets it.
#include "packages/base/testing/loopback_routes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "packages/base/http_client.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::testsupport {
namespace {

// Sends one request per case to a fixed route table and checks both sides: what the client gets
// back, then what the handlers recorded in seen.
TEST(LoopbackRoutesTest, TheFirstMatchingRouteAnswersWithWhatItSaw) {
  // Guards seen, which the handlers fill while the test body drives the client.
  std::mutex mu;
  std::vector<RoutedRequest> seen;
  auto record = [&](const RoutedRequest& req) {
    std::lock_guard lock(mu);
    seen.push_back(req);
  };
  // Order matters here: /items/special also fits the pattern after it, and the first case expects
  // the literal route to win with 200, not the pattern's 201.
  LoopbackRoutes peer({
      {"GET", "/items/special",
       [&](const RoutedRequest& req, RoutedAnswer& res) {
         record(req);
         res.Content("special", "text/plain");
       }},
      {"GET", R"(/items/([a-z]+))",
       [&](const RoutedRequest& req, RoutedAnswer& res) {
         record(req);
         res.status = 201;
         // matches[0] is the whole path and matches[1] the first group, so /items/plain gives
         // "plain".
         res.headers.emplace_back("X-Item", req.matches[1]);
         // A repeated parameter yields its first value, decoded: q=a%20b+c&q=second answers "a b
         // c". Without q the fallback becomes the body.
         res.Content(req.Param("q").value_or("<none>"), "text/plain");
       }},
      {"GET", "/empty",
       [](const RoutedRequest&, RoutedAnswer& res) {
         // A 204 carries no body, so the client must see an empty one although the handler sets
         // content.
         res.status = 204;
         res.Content("never sent", "text/plain");
       }},
      {"", "/any",
       [&](const RoutedRequest& req, RoutedAnswer& res) {
         record(req);
         res.Content(req.method + " " + req.body, "text/plain");
       }},
  });
  httpclient::Client client;

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
    std::string item;  // the X-Item header
  } cases[] = {
      {"GET", "/items/special", "", 200, "special", ""},
      {"GET", "/items/plain?q=a%20b+c&q=second", "", 201, "a b c", "plain"},
      {"GET", "/items/plain", "", 201, "<none>", "plain"},
      {"GET", "/items/%61b", "", 201, "<none>", "ab"},  // matched as decoded
      {"GET", "/items/Upper", "", 404, "", ""},         // the whole path must match
      {"POST", "/items/plain", "x", 404, "", ""},
      {"GET", "/empty", "", 204, "", ""},
      {"PUT", "/any", "sent", 200, "PUT sent", ""},
      {"GET", "/nothing", "", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httpclient::Request request{.method = c.method, .url = peer.URL(c.path), .body = c.body};
    // The padding is there to be trimmed on the way: the recorded request must hold "probe value",
    // found under a name in another case.
    request.headers.Set("X-Probe", "  probe value ");
    Result<httpclient::Response> got = client.Do(Context::Background(), request);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.answer);
    EXPECT_EQ(got->headers.Get("X-Item"), c.item);
  }

  std::lock_guard lock(mu);
  // Five of the nine cases record: the three 404s reach no handler, and /empty answers without
  // calling record. Indices follow the case order, so 1 is /items/plain with its query, 3 the
  // decoded /items/ab and 4 the PUT.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].path, "/items/plain");
  EXPECT_EQ(seen[1].matches, (std::vector<std::string>{"/items/plain", "plain"}));
  EXPECT_EQ(seen[1].Header("x-probe"), "probe value");
  EXPECT_FALSE(seen[1].FindHeader("X-Absent").has_value());
  EXPECT_EQ(seen[3].path, "/items/ab");
  EXPECT_EQ(seen[4].body, "sent");
}

// A stream goes out as it is written, under the announced length or until the connection
// closes.
TEST(LoopbackRoutesTest, StreamsWhatTheRouteWrites) {
  LoopbackRoutes peer({
      {"GET", "/sized",
       [](const RoutedRequest&, RoutedAnswer& res) {
         res.type = "application/octet-stream";
         // Must equal what the stream writes, here two parts of three bytes; the client sees it as
         // Content-Length.
         res.length = 6;
         res.stream = [](const RoutedAnswer::Write& write) {
           if (write("abc")) write("def");
         };
       }},
      {"GET", "/open",
       [](const RoutedRequest&, RoutedAnswer& res) {
         res.type = "text/event-stream";
         res.stream = [](const RoutedAnswer::Write& write) {
           for (int i = 0; i < 3; ++i) {
             if (!write("data: " + std::to_string(i) + "\n\n")) return;
           }
         };
       }},
  });
  httpclient::Client client;
  Result<httpclient::Response> sized =
      client.Do(Context::Background(), {.url = peer.URL("/sized")});
  PLUVO_ASSERT_OK(sized);
  EXPECT_EQ(sized->body, "abcdef");
  EXPECT_EQ(sized->headers.Get("Content-Length"), "6");
  EXPECT_EQ(sized->headers.Get("Content-Type"), "application/octet-stream");

  Result<httpclient::Response> open = client.Do(Context::Background(), {.url = peer.URL("/open")});
  PLUVO_ASSERT_OK(open);
  EXPECT_EQ(open->body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  // The route set no length, so none is announced and the close marks the end of the body.
  EXPECT_EQ(open->headers.Get("Content-Length"), "");
}

}  // namespace
}  // namespace pluvo::testsupport
