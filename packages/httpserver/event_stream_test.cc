#include "packages/httpserver/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

constexpr std::string_view kRequest = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(EventFrameTest, WritesOneLinePerFieldAndDataLine) {
  struct Case {
    Event event;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.data = "hello"}, "data: hello\n\n"},
      {{.data = ""}, "data: \n\n"},
      {{.id = "7", .event = "agent.delta", .data = "{\"a\":1}"},
       "id: 7\nevent: agent.delta\ndata: {\"a\":1}\n\n"},
      {{.data = "one\ntwo\r\nthree\rfour"}, "data: one\ndata: two\ndata: three\ndata: four\n\n"},
      {{.data = "end\n"}, "data: end\ndata: \n\n"},
      // A line break inside id or event would end the field and forge another.
      {{.id = "1\ndata: forged", .event = "a\r\nb", .data = "x"},
       "id: 1data: forged\nevent: ab\ndata: x\n\n"},
      {{.data = "x", .retry_ms = 3000}, "retry: 3000\ndata: x\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EventFrame(c.event), c.want);
}

TEST(EventStreamTest, FramesArriveOneByOne) {
  std::mutex mu;
  std::condition_variable cv;
  int acknowledged = 0;
  std::atomic<bool> out_of_step{false};
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w);
    if (stream.Open()) return;
    for (int i = 1; i <= 3; ++i) {
      if (stream.Send({.id = std::to_string(i), .data = "frame " + std::to_string(i)})) return;
      // The next frame goes only after the client has seen this one.
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return acknowledged >= i; })) {
        out_of_step = true;
        return;
      }
    }
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(kRequest));
  std::string head = client.ReadUntil("\r\n\r\n", milliseconds(2000));
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  for (int i = 1; i <= 3; ++i) {
    std::string frame = "id: " + std::to_string(i) + "\ndata: frame " + std::to_string(i) + "\n\n";
    std::string got = client.ReadUntil(frame, milliseconds(2000));
    ASSERT_NE(got.find(frame), std::string::npos) << "frame " << i << " did not arrive: " << got;
    std::lock_guard lock(mu);
    acknowledged = i;
    cv.notify_all();
  }
  // The end of the stream: the last chunk.
  EXPECT_NE(client.ReadUntil("0\r\n\r\n", milliseconds(2000)).find("0\r\n\r\n"), std::string::npos);
  EXPECT_FALSE(out_of_step.load());
}

TEST(EventStreamTest, AClientThatLeavesCancelsTheHandlersContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::chrono::steady_clock::time_point cancelled_at;
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w);
    if (stream.Open() || stream.Send({.data = "ready"})) return;
    // No writes from here on: only the hang-up itself can end the wait.
    req.Context().WaitFor(std::chrono::seconds(20));
    std::lock_guard lock(mu);
    done = req.Context().Done();
    cancelled_at = std::chrono::steady_clock::now();
    cv.notify_all();
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(kRequest));
  ASSERT_NE(client.ReadUntil("data: ready\n\n", milliseconds(2000)).find("ready"),
            std::string::npos);
  auto closed_at = std::chrono::steady_clock::now();
  client.Close();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
  EXPECT_LT(cancelled_at - closed_at, milliseconds(1000));
}

TEST(EventStreamTest, WritesToAClientThatLeftFailAndCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool send_failed = false;
  bool context_done = false;
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w);
    if (stream.Open()) return;
    Error err;
    for (int i = 0; i < 500 && !err; ++i) {
      err = stream.Send({.data = std::string(1024, 'x')});
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::lock_guard lock(mu);
    finished = true;
    send_failed = static_cast<bool>(err);
    context_done = req.Context().Done();
    cv.notify_all();
  });
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kRequest));
    client.ReadUntil("data: x", milliseconds(2000));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(4), [&] { return finished; }));
  EXPECT_TRUE(send_failed);
  EXPECT_TRUE(context_done);
}

TEST(EventStreamTest, AQuietStreamSendsKeepAliveComments) {
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w, {.keep_alive = milliseconds(200), .keep_alive_comment = "ping"});
    if (stream.Open()) return;
    std::this_thread::sleep_for(milliseconds(500));
    if (stream.Send({.data = "event"})) return;
    std::this_thread::sleep_for(milliseconds(300));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(kRequest));
  std::string all = client.ReadUntil("0\r\n\r\n", milliseconds(3000));
  // Two pings before the event, one after it: silence, not time alone, sends them.
  size_t event_at = all.find("data: event\n\n");
  ASSERT_NE(event_at, std::string::npos) << all;
  EXPECT_EQ(Count(all.substr(0, event_at), ": ping\n\n"), 2u) << all;
  EXPECT_EQ(Count(all.substr(event_at), ": ping\n\n"), 1u) << all;
}

}  // namespace
}  // namespace pluvo::httpserver
