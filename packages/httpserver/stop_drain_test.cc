// The drain of a stop over real loopback sockets: every kept-alive connection open at the
// stop gets an answer to what it sent, that answer closes it, and the stop ends by itself
// once they are done, or within its grace with the bodies still arriving answered 503.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/context.h"
#include "packages/base/testing/eventually.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

constexpr std::string_view kStopBody =
    R"({"code":503,"message":"stopping","data":null,"success":false})";
constexpr size_t kMiB = 1024 * 1024;

ServerOptions StopOptions() {
  ServerOptions options;
  options.stopping_answer = {"application/json; charset=utf-8", std::string(kStopBody), "2"};
  return options;
}

std::string GetRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string PostHead(std::string_view path, size_t length, bool expect_continue = false) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
         (expect_continue ? "Expect: 100-continue\r\n" : "") +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Handlers wait in it until the test opens it.
class StopGate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kEventuallyTimeout, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// The last answer on a connection: what the server sent until it closed it.
struct Answer {
  std::string status;  // the status line
  std::string head;    // every line of the head, each with its CRLF
  std::string body;
  bool closed = false;

  bool Has(std::string_view field) const {
    return ("\r\n" + head).find("\r\n" + std::string(field) + "\r\n") != std::string::npos;
  }
};

Answer ReadLastAnswer(RawClient& client) {
  std::string bytes = client.ReadAll(30s);
  Answer answer;
  answer.closed = client.ClosedByPeer(0ms);
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (bytes.starts_with(kContinue)) bytes.erase(0, kContinue.size());
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    answer.head = bytes;
    return answer;
  }
  answer.head = bytes.substr(0, end + 2);
  answer.body = bytes.substr(end + 4);
  answer.status = bytes.substr(0, bytes.find("\r\n"));
  return answer;
}

void ExpectStoppingAnswer(const Answer& answer) {
  EXPECT_EQ(answer.status, "HTTP/1.1 503 Service Unavailable") << answer.head;
  EXPECT_TRUE(answer.Has("Retry-After: 2")) << answer.head;
  EXPECT_TRUE(answer.Has("Content-Type: application/json; charset=utf-8")) << answer.head;
  EXPECT_TRUE(answer.Has("Connection: close")) << answer.head;
  EXPECT_EQ(answer.body, kStopBody);
  EXPECT_TRUE(answer.closed);
}

// Four kept-alive connections at the stop: one idle, one whose handler runs, one whose
// streamed answer began before it, one whose body is half there. No grace ends here: the
// stop ends once they are all answered.
TEST(StopDrainTest, KeptAliveConnectionsOpenAtTheStopAreAnsweredThenClosed) {
  StopGate held;
  StopGate streaming;
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/held") {
          held.Enter();
          w.Write("held").Ignore();
        } else if (req.Path() == "/stream") {
          w.Write("part").Ignore();
          w.Flush().Ignore();
          streaming.Enter();
          w.Write("rest").Ignore();
        } else if (req.Path() == "/upload") {
          Result<std::string_view> body = req.Body();
          w.Write(body.ok() ? std::to_string(body->size()) : body.error().Message()).Ignore();
        } else {
          w.Write("ok").Ignore();
        }
      },
      StopOptions());

  RawClient idle(server.port());
  ASSERT_TRUE(idle.Send(GetRequest("/ok")));
  ASSERT_NE(idle.ReadUntil("\r\n\r\nok", 30s).find("HTTP/1.1 200"), std::string::npos);
  RawClient silent(server.port());
  ASSERT_TRUE(silent.Send(GetRequest("/ok")));
  ASSERT_NE(silent.ReadUntil("\r\n\r\nok", 30s).find("HTTP/1.1 200"), std::string::npos);
  RawClient busy(server.port());
  ASSERT_TRUE(busy.Send(GetRequest("/held")));
  ASSERT_TRUE(held.WaitInside(1));
  RawClient streamed(server.port());
  ASSERT_TRUE(streamed.Send(GetRequest("/stream")));
  const std::string stream_head = streamed.ReadUntil("part", 30s);
  ASSERT_NE(stream_head.find("Transfer-Encoding: chunked"), std::string::npos) << stream_head;
  ASSERT_TRUE(streaming.WaitInside(1));
  RawClient uploading(server.port());
  ASSERT_TRUE(uploading.Send(PostHead("/upload", 2000, /*expect_continue=*/true)));
  // The server asks for the body once it has the head.
  ASSERT_NE(uploading.ReadUntil("100 Continue\r\n\r\n", 30s).find("100 Continue"),
            std::string::npos);
  ASSERT_TRUE(uploading.Send(std::string(1000, 'a')));

  server.BeginShutdown();
  auto [grace, end_grace] = WithCancel(Context::Background());
  std::atomic<bool> stopped{false};
  Error stop_error;
  std::jthread stopper([&, grace = grace] {
    stop_error = server.Stop(grace);
    stopped = true;
  });

  ASSERT_TRUE(idle.Send(GetRequest("/ok")));
  {
    SCOPED_TRACE("a request on the connection idle at the stop");
    ExpectStoppingAnswer(ReadLastAnswer(idle));
  }
  // As a client does after an answer that closes: a connection it keeps open stays until
  // the server's lingering close gives up on it.
  idle.Close();
  ASSERT_TRUE(uploading.Send(std::string(1000, 'b')));
  {
    SCOPED_TRACE("the body that arrives whole during the drain");
    Answer upload = ReadLastAnswer(uploading);
    EXPECT_EQ(upload.status, "HTTP/1.1 200 OK") << upload.head;
    EXPECT_EQ(upload.body, "2000");
    EXPECT_TRUE(upload.Has("Connection: close")) << upload.head;
    EXPECT_TRUE(upload.closed);
  }
  uploading.Close();
  // The stream's head promised to keep the connection before the stop: it is kept for the
  // next request, which is answered.
  streaming.Open();
  EXPECT_NE(streamed.ReadUntil("0\r\n\r\n", 30s).find("rest"), std::string::npos);
  ASSERT_TRUE(streamed.Send(GetRequest("/ok")));
  {
    SCOPED_TRACE("a request after a stream that began before the stop");
    ExpectStoppingAnswer(ReadLastAnswer(streamed));
  }
  streamed.Close();
  held.Open();
  {
    SCOPED_TRACE("the handler that ran at the stop");
    Answer answer = ReadLastAnswer(busy);
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.head;
    EXPECT_EQ(answer.body, "held");
    EXPECT_TRUE(answer.Has("Connection: close")) << answer.head;
    EXPECT_TRUE(answer.closed);
  }
  busy.Close();
  // Nothing is at work any more: the connection that never spoke again closes, and the stop
  // ends without waiting for its grace.
  EXPECT_TRUE(silent.ClosedByPeer(30s));
  EXPECT_TRUE(testsupport::Eventually([&] { return stopped.load(); }, 30s));
  end_grace();
  stopper.join();
  EXPECT_FALSE(stop_error);
}

// The grace ends while bodies are still on their way and a handler still waits: each request
// is answered before its connection closes, and no handler takes a cut body for a whole one.
TEST(StopDrainTest, BodiesStillArrivingWhenTheGraceEndsAreAnswered503) {
  ServerOptions options = StopOptions();
  options.stop_answer_margin = 2s;
  std::atomic<int> entered{0};
  std::atomic<int> ran_ahead{0};
  std::atomic<int> cut_taken_whole{0};
  // As an upload route does: a body that did not come whole is a missing file.
  auto answer_body = [&](Request& req, ResponseWriter& w) {
    Result<std::string_view> body = req.Body();
    if (!body.ok()) {
      w.WriteHeader(400);
      w.Write("file is required").Ignore();
      return;
    }
    if (static_cast<int64_t>(body->size()) != req.ContentLength()) ++cut_taken_whole;
    w.Write("whole").Ignore();
  };
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/ahead") {
          ++ran_ahead;
          answer_body(req, w);
        } else if (req.Path() == "/read") {
          ++entered;
          answer_body(req, w);
        } else if (req.Path() == "/receive") {
          ++entered;
          req.ReceiveWholeBody(
              w, [&](const Error&, Request& req, ResponseWriter& w) { answer_body(req, w); });
        } else if (req.Path() == "/wait") {
          ++entered;
          req.Context().WaitFor(60s);
          w.WriteHeader(503);
          w.Write("the handler saw the stop").Ignore();
        }
      },
      options);

  const struct {
    const char* name;
    const char* path;
    size_t declared;
    size_t sent;
  } cases[] = {
      // Below the window read before a handler runs: the handler never starts.
      {"read ahead", "/ahead", 1000, 100},
      {"read by its handler", "/read", 4 * kMiB, 2 * kMiB},
      {"handed to its handler as it arrives", "/receive", 4 * kMiB, 2 * kMiB},
  };
  std::vector<std::unique_ptr<RawClient>> uploads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<RawClient>(server.port());
    const bool ahead = c.declared < kMiB;
    ASSERT_TRUE(client->Send(PostHead(c.path, c.declared, /*expect_continue=*/ahead)));
    if (ahead) {
      // The server asks for the body once it has the head.
      ASSERT_NE(client->ReadUntil("100 Continue\r\n\r\n", 30s).find("100"), std::string::npos);
    }
    ASSERT_TRUE(client->Send(std::string(c.sent, 'x')));
    uploads.push_back(std::move(client));
  }
  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.Send(GetRequest("/wait")));
  PLUVO_ASSERT_EVENTUALLY(entered.load() == 3);

  Error stop_error;
  std::jthread stopper([&] { stop_error = server.Stop(4s); });
  for (size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ExpectStoppingAnswer(ReadLastAnswer(*uploads[i]));
  }
  {
    SCOPED_TRACE("the handler that waited on its context");
    Answer answer = ReadLastAnswer(waiting);
    EXPECT_EQ(answer.status, "HTTP/1.1 503 Service Unavailable") << answer.head;
    EXPECT_EQ(answer.body, "the handler saw the stop");
    EXPECT_TRUE(answer.Has("Connection: close")) << answer.head;
    EXPECT_TRUE(answer.closed);
  }
  stopper.join();
  // Everything closed before the grace ran out: nothing had to be cut unanswered.
  EXPECT_FALSE(stop_error);
  EXPECT_EQ(ran_ahead.load(), 0);
  EXPECT_EQ(cut_taken_whole.load(), 0);
}

}  // namespace
}  // namespace pluvo::httpserver
