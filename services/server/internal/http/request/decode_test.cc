/*
 * Drives the three decoders over real HTTP: the fixture puts each one behind its own route of a
 * loopback server, and a client posts bodies to them. A decoded record comes back as status 299
 * with its fields in the envelope's message, a refusal as 400 with the error text, so status and
 * message together show which way the decoder went. Tests that need raw framing or a smaller body
 * limit bring their own client or server and keep the same answering handler.
 */
#include "services/server/internal/http/request/decode.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::request {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

struct Body {
  std::string project_id;
  // A key the body leaves out keeps its default, so a body with only a project id is shown as
  // "p2/0".
  int count = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("projectId", &Body::project_id),
                                                      json::Field("count", &Body::count));
};

// Each decoder behind its own route; the answer shows the record or the error text.
class DecodeTest : public ::testing::Test {
 protected:
  DecodeTest() {
    router_.Post("/plain", Answer<&DecodeJSON<Body>>());
    router_.Post("/optional", Answer<&DecodeOptionalJSON<Body>>());
    router_.Post("/complete", Answer<&DecodeCompleteJSON<Body>>());
    // The server takes its handler from the router after the routes are registered, and the client
    // needs the running server's port, so it is built last.
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // The decoder is a template argument, so the returned lambda names it without capturing anything
  // and one handler body serves all three.
  template <Result<Body> (*Decode)(Request&)>
  static httpserver::Handler Answer() {
    return [](Request& req, ResponseWriter& w) {
      Result<Body> body = Decode(req);
      if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
      // The error writer is used for success too, because it lets the test choose the message
      // text. Status 299 keeps such an answer apart from a real refusal: id "p1" with count 2
      // gives 299 and "p1/2".
      response::Error(req, w, 299, body->project_id + "/" + std::to_string(body->count));
    };
  }

  // The status and the envelope's message.
  std::pair<int, std::string> Post(const std::string& route, const std::string& body) {
    auto res = client_->Post(route, body, "application/json");
    // Status 0 matches no expected pair, so a lost connection fails the comparison instead of
    // dereferencing a missing response.
    if (!res) return {0, "no answer"};
    response::Envelope envelope;
    // The call yields an error, so the branch is taken when the body does not parse as an
    // envelope; the raw text then shows up in the failed expectation.
    if (json::UnmarshalComplete(res->body, &envelope))
      return {res->status, "not json: " + res->body};
    return {res->status, envelope.message};
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and the router
  // behind its handler last.
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DecodeTest, AllDecodersShareTheStrictPolicy) {
  for (std::string route : {"/plain", "/optional", "/complete"}) {
    EXPECT_EQ(Post(route, R"({"projectId":"p1","count":2})"),
              std::make_pair(299, std::string("p1/2")))
        << route;
    // Keys match in any letter case; an undeclared key is refused.
    EXPECT_EQ(Post(route, R"({"ProjectID":"p2"})"), std::make_pair(299, std::string("p2/0")))
        << route;
    auto [status, message] = Post(route, R"({"projectId":"p1","extra":true})");
    EXPECT_EQ(status, 400) << route;
    // A search with rfind from position 0 can match only at the start, so this checks the prefix
    // and not mere presence.
    EXPECT_EQ(message.rfind("invalid json body: ", 0), 0u) << route << ": " << message;
    EXPECT_NE(message.find("extra"), std::string::npos) << message;
    // null is the empty record; a list or a bare text is not a record.
    EXPECT_EQ(Post(route, "null"), std::make_pair(299, std::string("/0"))) << route;
    // In turn: a list, a bare text, a text where the integer field wants a number, and broken
    // syntax.
    for (std::string wrong : {"[1]", "\"text\"", "{\"count\":\"x\"}", "{bad"}) {
      auto [wrong_status, wrong_message] = Post(route, wrong);
      EXPECT_EQ(wrong_status, 400) << route << " " << wrong;
      EXPECT_EQ(wrong_message.rfind("invalid json body: ", 0), 0u) << wrong_message;
    }
    // The line break after the value is white space, which even the complete decoder accepts.
    EXPECT_EQ(Post(route, "{\"count\":1}\n"), std::make_pair(299, std::string("/1"))) << route;
  }
}

TEST_F(DecodeTest, OnlyTheCompleteDecoderRefusesTrailingData) {
  const std::string two = R"({"count":1}{"count":2})";
  // Decoding stops after the first value, so the count shown is 1 and the second object is never
  // looked at.
  EXPECT_EQ(Post("/plain", two), std::make_pair(299, std::string("/1")));
  EXPECT_EQ(Post("/complete", two), std::make_pair(400, std::string("invalid trailing JSON data")));
  EXPECT_EQ(Post("/complete", R"({"count":1} x)"),
            std::make_pair(400, std::string("invalid trailing JSON data")));
  // What follows need not be valid JSON itself: a lone brace gets the same trailing-data error,
  // which carries no "invalid json body" prefix.
  EXPECT_EQ(Post("/complete", R"({"count":1} {)"),
            std::make_pair(400, std::string("invalid trailing JSON data")));
}

TEST_F(DecodeTest, EmptyBodiesAreAnErrorUnlessOptional) {
  EXPECT_EQ(Post("/plain", ""), std::make_pair(400, std::string("invalid json body: EOF")));
  EXPECT_EQ(Post("/complete", "  "), std::make_pair(400, std::string("invalid json body: EOF")));
  EXPECT_EQ(Post("/optional", ""), std::make_pair(299, std::string("/0")));
  // This body has bytes, so the check for a missing body does not catch it; the reader finds no
  // value, reports EOF, and the optional decoder turns that into the empty record.
  EXPECT_EQ(Post("/optional", " \n "), std::make_pair(299, std::string("/0")));
  // No declared length at all, and an empty chunked body.
  for (std::string framing : {"", "Transfer-Encoding: chunked\r\n"}) {
    // The request is written by hand so that the test controls the framing headers, including
    // sending none at all.
    httpserver::testing::RawClient raw(server_->port());
    // A chunked body with no content is still a final chunk of size zero and a blank line; without
    // framing nothing follows the headers.
    std::string body = framing.empty() ? "" : "0\r\n\r\n";
    ASSERT_TRUE(raw.Send("POST /optional HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing +
                         "\r\n" + body));
    std::string answer = raw.ReadAll(std::chrono::milliseconds(2000));
    EXPECT_NE(answer.find("HTTP/1.1 299"), std::string::npos) << framing << answer;
  }
}

// A megabyte where the decoder's refusal quotes the body (an undeclared key, a number its
// field does not take) is answered in a few KiB.
TEST_F(DecodeTest, AMegabyteTheDecoderQuotesIsAnsweredShort) {
  // Each of these is 1,048,576 bytes long, far above the 4096 bytes allowed for the whole answer
  // below.
  const std::string key(1 << 20, 'k');
  const std::string digits(1 << 20, '7');
  const struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"undeclared key", "{\"" + key + "\":1}"},
      {"number past its type", R"({"count":)" + digits + "}"},
      {"fraction for an integer", R"({"count":1.)" + std::string(1 << 20, '0') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Post("/plain", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_LT(res->body.size(), 4096u) << res->body.substr(0, 500);
    EXPECT_NE(res->body.find("invalid json body: json: "), std::string::npos)
        << res->body.substr(0, 500);
  }
}

TEST_F(DecodeTest, ABodyBeyondTheLimitIsAnInvalidBody) {
  httpserver::Router router;
  // The body posted below is 27 bytes against a limit of 8, so the failure comes from reading the
  // body and not from parsing it.
  router.Post("/small", Answer<&DecodeJSON<Body>>(), {.body_limit = 8});
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Post("/small", R"({"projectId":"long enough"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("invalid json body: http: request body too large"), std::string::npos)
      << res->body;
}

}  // namespace
}  // namespace pluvo::http::request
