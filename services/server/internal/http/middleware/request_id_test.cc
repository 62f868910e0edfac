/*
 * Checks over a real connection which client ids the middleware keeps and which it replaces, then
 * that generated ids differ. It also covers the edition middleware, whose header is read back the
 * same way. Each table entry sends one header value and names the id expected back.
 */
#include "services/server/internal/http/middleware/request_id.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>
#include <vector>

#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/middleware/edition.h"

namespace pluvo::http::middleware {
namespace {

TEST(RequestIDTest, EchoesPlausibleClientIdsAndReplacesTheRest) {
  httpserver::Router router;
  router.Use(RequestID());
  router.Get("/x", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Answers with the stored id, so one response shows both the request value and the echoed
    // header.
    w.Write(RequestIDFromContext(req)).Ignore();
  });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  const std::regex random("req-[0-9a-f]{16}");
  struct Case {
    std::string header;  // empty: none sent
    std::string want;    // empty: a fresh random id
  };
  // The lengths 128 and 129 sit on either side of kMaxRequestIDLength. The refused ones fail on a
  // blank, on angle brackets and on bytes outside ASCII.
  const std::vector<Case> cases = {
      {"  client-id-7  ", "client-id-7"},
      {"trace:1.2_3-x", "trace:1.2_3-x"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {"", ""},
      {std::string(129, 'a'), ""},
      {"id with blanks", ""},
      {"<script>", ""},
      {"\xe5\x88\x86", ""},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.header.empty()) headers.emplace("X-Request-ID", c.header);
    auto res = client.Get("/x", headers);
    ASSERT_TRUE(res);
    std::string echoed = res->get_header_value("X-Request-ID");
    // Handler and client must see the same id, whether it was kept or generated.
    EXPECT_EQ(echoed, res->body);
    if (c.want.empty()) {
      // regex_match needs the whole text to fit, so a refused id with anything left over from the
      // client would fail.
      EXPECT_TRUE(std::regex_match(echoed, random)) << c.header << " -> " << echoed;
    } else {
      EXPECT_EQ(echoed, c.want);
    }
  }
}

TEST(RequestIDTest, RandomIdsDiffer) { EXPECT_NE(RandomRequestID(), RandomRequestID()); }

// Blank settings fall back to "community", and " Pro " shows both trimming and lower-casing.
TEST(EditionTest, NamesTheEditionInLowerCase) {
  for (const auto& [configured, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "community"}, {"  ", "community"}, {" Pro ", "pro"}}) {
    httpserver::Router router;
    router.Use(Edition(configured));
    // The handler writes nothing, so the header has to reach even an empty answer.
    router.Get("/x", [](httpserver::Request&, httpserver::ResponseWriter&) {});
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Get("/x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Quorvel-Edition"), want);
  }
}

}  // namespace
}  // namespace pluvo::http::middleware
