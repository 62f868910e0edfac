#include "services/server/internal/http/middleware/recovery.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::LogCapture;

[[noreturn]] void ThrowDeep(int depth) {
  if (depth == 0) throw std::runtime_error("nil map write");
  ThrowDeep(depth - 1);
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    router_.Use(RequestID());
    router_.Use(Recovery(RecoveryLogger(response::Error)));
    router_.Get("/api/v1/throw", [](Request&, ResponseWriter& w) {
      w.Header().Set("X-Partial", "yes");
      w.WriteHeader(201);
      w.Write("half an answer").Ignore();
      ThrowDeep(3);
    });
    router_.Get("/api/v1/throw-int", [](Request&, ResponseWriter&) { throw 42; });
    router_.Get("/api/v1/stream", [](Request&, ResponseWriter& w) {
      w.Write("streamed").Ignore();
      w.Flush().Ignore();
      throw std::logic_error("after the head");
    });
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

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
  EXPECT_EQ(LogCapture::Keys(*record),
            (std::vector<std::string>{"method", "path", "request_id", "panic", "stack"}));
  EXPECT_EQ(LogCapture::Attr(*record, "method"), "GET");
  EXPECT_EQ(LogCapture::Attr(*record, "path"), "/api/v1/throw");
  EXPECT_EQ(LogCapture::Attr(*record, "request_id"), "rid-9");
  EXPECT_EQ(LogCapture::Attr(*record, "panic"), "nil map write");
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

TEST_F(RecoveryTest, AStreamedAnswerIsCutOffNotCorrupted) {
  LogCapture logs;
  auto res = client_->Get("/api/v1/stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "streamed");
  EXPECT_TRUE(logs.Find("panic recovered"));
}

}  // namespace
}  // namespace pluvo::http::middleware
