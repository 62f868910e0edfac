/*
 * Runs the recovery middleware behind a real loopback server, on routes that throw at different
 * moments. Two routes throw with the answer still buffered, where recovery can replace it with a
 * 500 or 503; two throw after a flush, where it can only cut the answer off. A fifth throws a
 * plain int. The fixture builds router, server and client for each test, and the tests compare
 * what the client receives with the "panic recovered" record caught by LogCapture.
 */
#include "services/server/internal/http/middleware/recovery.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::LogCapture;

// Counts down to zero, so ThrowDeep(3) makes four nested calls and the exception unwinds through
// all of them before Recovery catches it.
[[noreturn]] void ThrowDeep(int depth) {
  if (depth == 0) throw std::runtime_error("nil map write");
  ThrowDeep(depth - 1);
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    // RequestID must come first: Recovery counts the header fields present when it is entered and
    // keeps just those, so the X-Request-ID answer header survives a throw, and the stored id is
    // there to be logged.
    router_.Use(RequestID());
    router_.Use(Recovery(RecoveryLogger(response::Error)));
    router_.Get("/api/v1/throw", [](Request&, ResponseWriter& w) {
      // Header, status 201 and body are all still buffered when the throw comes, so each of them
      // has to vanish from the final answer.
      w.Header().Set("X-Partial", "yes");
      w.WriteHeader(201);
      w.Write("half an answer").Ignore();
      ThrowDeep(3);
    });
    // An int is no std::exception and carries no text, so the catch-all clause and the fallback
    // text are what this route exercises.
    router_.Get("/api/v1/throw-int", [](Request&, ResponseWriter&) { throw 42; });
    router_.Get("/api/v1/stream", [](Request&, ResponseWriter& w) {
      w.Write("streamed").Ignore();
      // The flush sends the head, which commits the answer: from here RecoveryLogger logs and
      // returns without writing an error envelope.
      w.Flush().Ignore();
      throw std::logic_error("after the head");
    });
    router_.Get("/api/v1/out-of-memory", [](Request&, ResponseWriter& w) {
      w.Write("half an answer").Ignore();
      throw std::bad_alloc();
    });
    // Same exception as the route above, but with the head gone there is no way left to send 503
    // or Retry-After.
    router_.Get("/api/v1/stream-out-of-memory", [](Request&, ResponseWriter& w) {
      w.Write("streamed").Ignore();
      w.Flush().Ignore();
      throw std::bad_alloc();
    });
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Declared in this order so that destruction runs client, server, router, and the router
  // outlives the server that was given its handler.
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RecoveryTest, AnswersInternalServerErrorAndLogsThePanic) {
  LogCapture logs;
  auto res = client_->Get("/api/v1/throw", {{"X-Request-ID", "rid-9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body,
            R"({"code":500,"message":"internal server error","data":null,"success":false})");
  // What the handler had buffered is gone, headers included.
  EXPECT_FALSE(res->has_header("X-Partial"));
  std::optional<log::Record> record = logs.Find("panic recovered");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, log::kError);
  // The keys are compared in order, so reordering or renaming an attribute in RecoveryLogger fails
  // here.
  EXPECT_EQ(LogCapture::Keys(*record),
            (std::vector<std::string>{"method", "path", "request_id", "panic", "stack"}));
  EXPECT_EQ(LogCapture::Attr(*record, "method"), "GET");
  EXPECT_EQ(LogCapture::Attr(*record, "path"), "/api/v1/throw");
  EXPECT_EQ(LogCapture::Attr(*record, "request_id"), "rid-9");
  EXPECT_EQ(LogCapture::Attr(*record, "panic"), "nil map write");
  // StackText ends each frame with a line break, so finding one proves at least one frame without
  // relying on symbol names, which vary with the build.
  EXPECT_NE(LogCapture::Attr(*record, "stack").find('\n'), std::string::npos);
}

TEST_F(RecoveryTest, AnyThrownValueIsCaught) {
  LogCapture logs;
  auto res = client_->Get("/api/v1/throw-int");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  std::optional<log::Record> record = logs.Find("panic recovered");
  ASSERT_TRUE(record);
  EXPECT_EQ(LogCapture::Attr(*record, "panic"), "unknown exception");
}

TEST_F(RecoveryTest, OutOfMemoryBeforeTheHeadAnswersUnavailableWithRetryAfter) {
  LogCapture logs;
  auto res = client_->Get("/api/v1/out-of-memory");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  EXPECT_EQ(res->body,
            R"({"code":503,"message":"service unavailable","data":null,"success":false})");
  EXPECT_TRUE(logs.Find("panic recovered"));
}

// A throw after the head has gone: the client must be able to tell the answer failed, so the
// chunked body ends without its last chunk and the connection closes.
TEST_F(RecoveryTest, AStreamedAnswerThatThrowsEndsCutNeverComplete) {
  for (const char* path : {"/api/v1/stream", "/api/v1/stream-out-of-memory"}) {
    SCOPED_TRACE(path);
    LogCapture logs;
    // A raw socket client shows the chunk framing itself, which an HTTP client library would
    // decode away.
    httpserver::testing::RawClient client(server_->port());
    ASSERT_TRUE(client.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = client.ReadAll(std::chrono::seconds(10));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << answer;
    // The 8 is the chunk size in hex: "streamed" is eight bytes, sent whole before the throw.
    EXPECT_NE(answer.find("\r\n\r\n8\r\nstreamed\r\n"), std::string::npos) << answer;
    // A zero-size chunk is what marks a chunked body as complete, so its absence tells the client
    // that the answer failed.
    EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.ClosedByPeer(std::chrono::seconds(10)));
    EXPECT_TRUE(logs.Find("panic recovered"));
  }
}

}  // namespace
}  // namespace pluvo::http::middleware
