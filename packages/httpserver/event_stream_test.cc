/*
 * Runs event streams over real connections: a test server's handler opens and writes a stream on
 * one thread while the test reads the raw bytes as a client, so chunk framing, flush timing and
 * hang-ups are seen as a client would see them. One plain table test checks the frame text alone.
 * In the others, handler and test body move in lockstep through state guarded by a mutex and
 * condition variable, or through atomics. That state is declared before the server, because
 * handlers capture it by reference and it must outlive them. The waits between the two sides are
 * bounded, so a broken stream fails a test instead of hanging it.
 */
#include "packages/httpserver/event_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/httpserver/testing/process_threads.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

// HTTP/1.1 without "Connection: close", so the stream is chunked and the tests can recognise its
// end by the zero chunk "0\r\n\r\n".
constexpr std::string_view kRequest = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";

// The search resumes one byte after each match, so overlapping matches count too: "aa" in "aaa"
// gives 2.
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
  // The wanted texts also fix the line order (id, event, then data, with retry ahead of data) and
  // the edge cases: empty data still gives one "data:" line, "\r\n" counts as one break and not
  // two, and a trailing "\n" gives a final empty data line.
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
      // Waiting on the client's acknowledgement proves that each Send flushes by itself. If frame
      // 1 sat in a buffer until frame 2, the client would never acknowledge it and this wait would
      // run out.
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
    // The lock lasts only to the end of this pass, so the handler can wake and send the next frame
    // while the client reads.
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
    // No writes from here on: only the hang-up itself can end the wait, which lasts far
    // longer than the bound below.
    req.Context().WaitFor(std::chrono::minutes(10));
    // The flag and the time are written under the lock that the test's wait takes, so once the
    // test sees done as true it also sees the matching time. If the wait above ended without a
    // cancel, done stays false and the test fails.
    std::lock_guard lock(mu);
    done = req.Context().Done();
    cancelled_at = std::chrono::steady_clock::now();
    cv.notify_all();
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(kRequest));
  ASSERT_NE(client.ReadUntil("data: ready\n\n", milliseconds(2000)).find("ready"),
            std::string::npos);
  // Taken before the close, so the measured span covers the whole hang-up and cannot come out
  // negative.
  auto closed_at = std::chrono::steady_clock::now();
  client.Close();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  EXPECT_LT(cancelled_at - closed_at, std::chrono::seconds(30));
}

TEST(EventStreamTest, WritesToAClientThatLeftFailAndCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool client_left = false;
  bool finished = false;
  bool send_failed = false;
  bool context_done = false;
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w);
    if (stream.Open() || stream.Send({.data = "first"})) return;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return client_left; });
    }
    // The first writes after the hang-up may still be taken; the reset fails the next.
    Error err;
    // At most 500 rounds of 10 ms, about 5 seconds of pauses, which stays under the 6 seconds the
    // test waits for the result.
    for (int i = 0; i < 500 && !err; ++i) {
      err = stream.Send({.data = std::string(1024, 'x')});
      if (!err) req.Context().WaitFor(milliseconds(10));
    }
    std::lock_guard lock(mu);
    finished = true;
    send_failed = static_cast<bool>(err);
    context_done = req.Context().Done();
    cv.notify_all();
  });
  {
    // The inner scope destroys the client, so the connection is gone before client_left lets the
    // handler write again.
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kRequest));
    client.ReadUntil("data: first", milliseconds(2000));
  }
  std::unique_lock lock(mu);
  client_left = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(6), [&] { return finished; }));
  EXPECT_TRUE(send_failed);
  EXPECT_TRUE(context_done);
}

// Steps of a stream handler that the test moves on once the client has seen enough.
class Steps {
 public:
  // The step only ever rises: Reach(1) after Reach(2) changes nothing, so a waiter cannot be sent
  // back.
  void Reach(int step) {
    std::lock_guard lock(mu_);
    step_ = std::max(step_, step);
    cv_.notify_all();
  }
  // Returns at once when the step was already reached, so it does not matter which side arrives
  // first; false means 10 seconds passed without it.
  bool Wait(int step) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return step_ >= step; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int step_ = 0;
};

TEST(EventStreamTest, AQuietStreamSendsKeepAliveComments) {
  Steps steps;
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w, {.keep_alive = milliseconds(50), .keep_alive_comment = "ping"});
    if (stream.Open()) return;
    if (!steps.Wait(1) || stream.Send({.data = "event"})) return;
    steps.Wait(2);
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(kRequest));
  std::string before = client.ReadUntil("\r\n\r\n", milliseconds(2000));
  before += client.ReadUntil(": ping\n\n", milliseconds(3000));
  before += client.ReadUntil(": ping\n\n", milliseconds(3000));
  // The handler is still held at step 1, so both pings come from silence alone and no event can be
  // among them.
  EXPECT_EQ(Count(before, ": ping\n\n"), 2u) << before;
  EXPECT_EQ(Count(before, "data: event"), 0u) << before;
  steps.Reach(1);
  std::string after = client.ReadUntil("data: event\n\n", milliseconds(3000));
  // Silence, not time alone, sends them: the next ping follows the event.
  after += client.ReadUntil(": ping\n\n", milliseconds(3000));
  // More pings may have gone out before the event, so only the text from the event onward is
  // counted.
  size_t event_at = after.find("data: event\n\n");
  ASSERT_NE(event_at, std::string::npos) << after;
  EXPECT_EQ(Count(after.substr(event_at), ": ping\n\n"), 1u) << after;
  steps.Reach(2);
  EXPECT_NE(client.ReadUntil("0\r\n\r\n", milliseconds(3000)).find("0\r\n\r\n"), std::string::npos);
}

TEST(EventStreamTest, AClientThatStopsReadingLosesItsStreamWhileOthersKeepTheirs) {
  std::atomic<int> cancelled{0};
  TestServer server([&](Request& req, ResponseWriter& w) {
    // Large comments fill the stalled client's socket fast; the shared timer must never
    // wait for it.
    bool stalled = req.Path() == "/stalled";
    // A 32 KiB comment every 2 ms offers up to about 16 MB a second, so buffers fill quickly for a
    // client that never reads.
    EventStream stream(req, w,
                       {.keep_alive = milliseconds(stalled ? 2 : 20),
                        .keep_alive_comment = stalled ? std::string(32 * 1024, 'k') : "ping"});
    if (stream.Open()) return;
    req.Context().WaitFor(std::chrono::seconds(30));
    // Counts only a wait ended by cancellation; one that merely lasts its 30 seconds adds nothing.
    if (req.Context().Done()) cancelled.fetch_add(1);
  });
  RawClient stalled(server.port());
  ASSERT_TRUE(stalled.Send("GET /stalled HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawClient reader(server.port());
  ASSERT_TRUE(reader.Send(kRequest));
  ASSERT_NE(reader.ReadUntil(": ping\n\n", milliseconds(3000)).find(": ping"), std::string::npos);
  // The stalled stream fails once its backlog is full, which ends its handler's wait.
  PLUVO_ASSERT_EVENTUALLY(cancelled.load() == 1);
  for (int i = 0; i < 3; ++i) {
    std::string got = reader.ReadUntil(": ping\n\n", milliseconds(3000));
    ASSERT_NE(got.find(": ping\n\n"), std::string::npos) << "ping " << i << ": " << got;
  }
  // Still 1 after three more pings: the reader's stream was not cancelled along with the stalled
  // one.
  EXPECT_EQ(cancelled.load(), 1);
}

TEST(EventStreamTest, OpenStreamsCostOnlyTheirHandlersThreads) {
  constexpr int kStreams = 20;
  Steps end;
  TestServer server([&](Request& req, ResponseWriter& w) {
    EventStream stream(req, w, {.keep_alive = milliseconds(5)});
    if (stream.Open() || stream.Send({.data = "ready"})) return;
    end.Wait(1);
  });
  {
    // The shared timer and a first worker exist before counting.
    RawClient warm(server.port());
    ASSERT_TRUE(warm.Send(kRequest));
    ASSERT_NE(warm.ReadUntil(": keep-alive\n\n", milliseconds(3000)).find("keep-alive"),
              std::string::npos);
  }
  size_t before = testing::ProcessThreads();
  std::vector<std::unique_ptr<RawClient>> clients;
  // All requests go out before any answer is read, so the 20 streams are open together when
  // threads are counted.
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->Send(kRequest));
  }
  // A keep-alive from each stream shows that its handler runs and its timer has fired, so a thread
  // per stream for keep-alive would exist by now: about 40 new threads against the 21 allowed.
  for (auto& client : clients) {
    ASSERT_NE(client->ReadUntil(": keep-alive\n\n", milliseconds(3000)).find("keep-alive"),
              std::string::npos);
  }
  // One handler thread a stream (at most one more for the warm-up stream's handler that
  // may still be ending); no keep-alive thread of their own.
  EXPECT_LE(testing::ProcessThreads(), before + kStreams + 1);
  // Releases the handlers, which otherwise would sit out their 10 second wait.
  end.Reach(1);
}

}  // namespace
}  // namespace pluvo::httpserver
