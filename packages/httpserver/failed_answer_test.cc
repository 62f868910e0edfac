// Answers whose handler fails, over real loopback sockets: a failure before the head has gone
// is answered 503 with Retry-After when memory ran out (500 for other throws); after it, the
// client sees an answer that is visibly not complete (a chunked one without its last chunk,
// a sized one short, and the connection closed), never a complete 200.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/httpserver/event_stream.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::seconds;
using testing::RawClient;
using testing::TestServer;

// Everything the server sent for one request, until it closed the connection.
std::string Exchange(int port, std::string_view path) {
  RawClient client(port);
  client.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return client.ReadAll(seconds(10));
}

bool Closed(int port, std::string_view path) {
  RawClient client(port);
  client.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return client.ClosedByPeer(seconds(10));
}

std::string Large(size_t n) { return std::string(n, 'x'); }

struct FailureCase {
  const char* name;
  std::function<void(Request&, ResponseWriter&)> handler;
  // Before the head: the refusal's status line, and whether it carries Retry-After.
  // After it: empty, and the cut answer's head must still be a 200's.
  const char* refusal;
  bool retry_after;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedAnswerTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedAnswerTest, IsRefusedBeforeItsHeadAndCutAfterItNeverCompleted) {
  const FailureCase& c = GetParam();
  TestServer server(c.handler);
  const std::string answer = Exchange(server.port(), "/");
  if (c.refusal != nullptr) {
    EXPECT_EQ(answer.rfind(std::string(c.refusal) + "\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("\r\nRetry-After: 1\r\n") != std::string::npos, c.retry_after) << answer;
    // Nothing the handler had written before it failed reaches the client.
    EXPECT_EQ(answer.find("partial"), std::string::npos) << answer;
    return;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  const bool chunked = answer.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  if (chunked) {
    EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos) << "a cut answer ended whole";
  } else {
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    const size_t at = answer.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << answer.substr(0, head_end);
    EXPECT_LT(answer.size() - head_end - 4, std::stoul(answer.substr(at + 16)));
  }
  EXPECT_TRUE(Closed(server.port(), "/"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedAnswerTest,
    ::testing::Values(FailureCase{"OutOfMemoryBeforeAnyWrite",
                                  [](Request&, ResponseWriter&) { throw std::bad_alloc(); },
                                  "HTTP/1.1 503 Service Unavailable", true},
                      FailureCase{"OutOfMemoryWithABufferedBody",
                                  [](Request&, ResponseWriter& w) {
                                    w.Header().Set("Content-Type", "application/json");
                                    w.Write("partial").Ignore();
                                    throw std::bad_alloc();
                                  },
                                  "HTTP/1.1 503 Service Unavailable", true},
                      FailureCase{"OtherThrowBeforeTheHead",
                                  [](Request&, ResponseWriter& w) {
                                    w.Write("partial").Ignore();
                                    throw std::runtime_error("broken");
                                  },
                                  "HTTP/1.1 500 Internal Server Error", false},
                      FailureCase{"OutOfMemoryAfterAFlushedChunk",
                                  [](Request&, ResponseWriter& w) {
                                    w.Write("partial").Ignore();
                                    w.Flush().Ignore();
                                    throw std::bad_alloc();
                                  },
                                  nullptr, false},
                      FailureCase{"OutOfMemoryWithALargeChunkQueued",
                                  [](Request&, ResponseWriter& w) {
                                    // Past what goes out whole: the head and the chunk are on their
                                    // way.
                                    w.Write(Large(1 << 20)).Ignore();
                                    throw std::bad_alloc();
                                  },
                                  nullptr, false},
                      FailureCase{"ThrowInASizedAnswer",
                                  [](Request&, ResponseWriter& w) {
                                    w.Header().Set("Content-Length", "100");
                                    w.Write("partial").Ignore();
                                    w.Flush().Ignore();
                                    throw std::runtime_error("broken");
                                  },
                                  nullptr, false},
                      FailureCase{
                          "OutOfMemoryInAnEventStreamThatKeepsItsPlace",
                          [](Request& req, ResponseWriter& w) {
                            EventStream stream(req, w, {.keeps_place = true});
                            if (stream.Open()) return;
                            stream.Send(Event{.event = "message", .data = "partial"}).Ignore();
                            throw std::bad_alloc();
                          },
                          nullptr, false},
                      FailureCase{"AHandlerThatGivesUpHalfway",
                                  [](Request&, ResponseWriter& w) {
                                    w.Write("partial").Ignore();
                                    w.Flush().Ignore();
                                    w.Abort();
                                  },
                                  nullptr, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// What a handler does after its answer is complete cannot cut it: the client has it whole.
TEST(FailedAnswerAfterTheEndTest, AThrowAfterTheLastPiecesLeavesTheAnswerWhole) {
  const std::string body = Large(256 << 10);
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w, {.keeps_place = true});
    if (stream.Open()) return;
    stream.SendLast(Event{.event = "message", .data = body}).Ignore();
    throw std::bad_alloc();
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = client.ReadUntil("\r\n0\r\n\r\n", seconds(10));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("data: " + body + "\n\n\r\n0\r\n\r\n"), std::string::npos) << answer.size();
}

}  // namespace
}  // namespace pluvo::httpserver
