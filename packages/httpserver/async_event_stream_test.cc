// Event streams that leave their handler: written from the event loop, they hold no worker
// thread and no place in the connection table; the client hanging up, a client that stops
// reading and a server shutdown each end them and call their close callback once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/event_stream.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

constexpr auto kStreamWait = milliseconds(5000);

size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

std::string ChunkOf(std::string_view frame) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
  return size + std::string(frame) + "\r\n";
}

// The open streams of a test server, and how often each one's close callback ran.
class OpenedStreams {
 public:
  // A handler that opens a stream with these options, keeps it and returns.
  Handler Opener(AsyncEventStreamOptions options = {}) {
    return [this, options](Request& req, ResponseWriter& w) {
      AsyncEventStreamOptions mine = options;
      auto closed = std::make_shared<std::atomic<int>>(0);
      mine.on_close = [closed] { closed->fetch_add(1); };
      Result<std::shared_ptr<AsyncEventStream>> stream =
          AsyncEventStream::Open(req, w, std::move(mine));
      if (!stream.ok()) return;
      std::lock_guard lock(mu_);
      open_.push_back({*stream, closed, req.Path()});
    };
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  std::shared_ptr<AsyncEventStream> stream(size_t i) {
    std::lock_guard lock(mu_);
    return open_.at(i).stream;
  }
  int closed(size_t i) {
    std::lock_guard lock(mu_);
    return open_.at(i).closed->load();
  }
  std::string path(size_t i) {
    std::lock_guard lock(mu_);
    return open_.at(i).path;
  }

 private:
  struct Open {
    std::shared_ptr<AsyncEventStream> stream;
    std::shared_ptr<std::atomic<int>> closed;
    std::string path;
  };
  std::mutex mu_;
  std::vector<Open> open_;
};

std::unique_ptr<RawClient> OpenStreamClient(int port, std::string_view path = "/events",
                                            std::string_view proto = "HTTP/1.1") {
  auto client = std::make_unique<RawClient>(port);
  EXPECT_TRUE(
      client->Send("GET " + std::string(path) + " " + std::string(proto) + "\r\nHost: x\r\n\r\n"));
  return client;
}

TEST(AsyncEventStreamTest, FramesGoOutByteForByteAfterTheHandlerReturned) {
  struct Case {
    std::string proto;
    bool chunked;
  };
  const Case cases[] = {{"HTTP/1.1", true}, {"HTTP/1.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto);
    OpenedStreams streams;
    TestServer server(streams.Opener());
    auto client = OpenStreamClient(server.port(), "/events", c.proto);
    std::string head = client->ReadUntil("\r\n\r\n", kStreamWait);
    PLUVO_ASSERT_EVENTUALLY(streams.size() == 1);
    EXPECT_EQ(head.rfind(c.proto + " 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, c.chunked) << head;

    auto shared = std::make_shared<const std::string>("event: shared\ndata: {\"a\":1}\n\n");
    std::shared_ptr<AsyncEventStream> stream = streams.stream(0);
    ASSERT_TRUE(stream->Send({.id = "1", .event = "note", .data = "one\ntwo"}));
    ASSERT_TRUE(stream->SendFrame(shared));
    ASSERT_TRUE(stream->Comment("hello\nworld"));
    stream->Close();
    EXPECT_TRUE(stream->Ended());
    EXPECT_FALSE(stream->Send({.data = "late"}));

    const std::string frames[] = {"id: 1\nevent: note\ndata: one\ndata: two\n\n", *shared,
                                  ": helloworld\n\n"};
    std::string want;
    for (const std::string& frame : frames) want += c.chunked ? ChunkOf(frame) : frame;
    if (c.chunked) want += "0\r\n\r\n";
    // The end of the stream closes the connection.
    EXPECT_EQ(client->ReadAll(kStreamWait), want);
    PLUVO_EXPECT_EVENTUALLY(streams.closed(0) == 1 && server.server().OpenStreams() == 0);
  }
}

TEST(AsyncEventStreamTest, OpenStreamsHoldNoWorkerThreadNorAConnectionPlace) {
  constexpr int kStreams = 40;
  OpenedStreams streams;
  // Two places for connections: every stream beyond them would wait in the backlog if
  // streams kept theirs.
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/plain") {
          w.Write("plain").Ignore();
          return;
        }
        streams.Opener({.keep_alive = milliseconds(20)})(req, w);
      },
      {.max_connections = 2});
  // The first stream brings up the worker, the event loop and the shared timer.
  // Each client has a path of its own: the handlers may open the streams in another order.
  auto path_of = [](int i) { return "/events/" + std::to_string(i); };
  std::vector<std::unique_ptr<RawClient>> clients;
  clients.push_back(OpenStreamClient(server.port(), path_of(0)));
  ASSERT_NE(clients[0]->ReadUntil(": keep-alive\n\n", kStreamWait).find("keep-alive"),
            std::string::npos);
  const size_t before = ThreadsOfProcess();
  for (int i = 1; i < kStreams; ++i) {
    clients.push_back(OpenStreamClient(server.port(), path_of(i)));
    ASSERT_NE(clients.back()->ReadUntil("\r\n\r\n", kStreamWait).find("200 OK"), std::string::npos)
        << "stream " << i;
  }
  PLUVO_ASSERT_EVENTUALLY(streams.size() == kStreams);
  // The server counts a stream once its handler has returned, a moment after it opened.
  PLUVO_EXPECT_EVENTUALLY(server.server().OpenStreams() == static_cast<size_t>(kStreams));
  // A handler that returned gave its worker back: the streams still run on the threads
  // that were there for one. Under load a stream's handler can start before the last one's
  // worker is back, and the pool keeps up to 8 such workers idle for a while, so the bound
  // is that, far below one thread per stream.
  constexpr size_t kPoolSlack = 8 + 1;  // kept idle, and one on its way out
  static_assert(kStreams > 2 * kPoolSlack);
  PLUVO_EXPECT_EVENTUALLY(ThreadsOfProcess() <= before + kPoolSlack);

  for (int k = 0; k < kStreams; ++k) {
    const std::string path = streams.path(k);
    ASSERT_TRUE(streams.stream(k)->Send({.data = "to " + path.substr(path.rfind('/') + 1)}));
  }
  for (int i = 0; i < kStreams; ++i) {
    std::string frame = "data: to " + std::to_string(i) + "\n\n";
    std::string got = clients[i]->ReadUntil(frame, kStreamWait);
    ASSERT_NE(got.find(frame), std::string::npos) << "stream " << i << ": " << got;
    // Silence is filled from the shared timer.
    got = clients[i]->ReadUntil(": keep-alive\n\n", kStreamWait);
    ASSERT_NE(got.find(": keep-alive\n\n"), std::string::npos) << "stream " << i << ": " << got;
  }
  RawClient plain(server.port());
  ASSERT_TRUE(plain.Send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(plain.ReadUntil("plain", kStreamWait).find("200 OK"), std::string::npos);
  PLUVO_EXPECT_EVENTUALLY(ThreadsOfProcess() <= before + kPoolSlack);
}

TEST(AsyncEventStreamTest, AClientThatHangsUpEndsItsStreamOnce) {
  OpenedStreams streams;
  TestServer server(streams.Opener());
  auto leaving = OpenStreamClient(server.port());
  auto staying = OpenStreamClient(server.port(), "/staying");
  leaving->ReadUntil("\r\n\r\n", kStreamWait);
  staying->ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(streams.size() == 2);
  size_t gone = streams.path(0) == "/events" ? 0 : 1;
  leaving->Close();
  // Nobody writes to it: the hang-up alone ends it.
  PLUVO_ASSERT_EVENTUALLY(streams.closed(gone) == 1);
  EXPECT_TRUE(streams.stream(gone)->Ended());
  EXPECT_FALSE(streams.stream(gone)->Send({.data = "after"}));
  streams.stream(gone)->Close();
  // The staying stream is handed to the server after its head went out, and the leaving one
  // counted off after its close was told: wait for both.
  PLUVO_EXPECT_EVENTUALLY(server.server().OpenStreams() == 1u);
  ASSERT_TRUE(streams.stream(1 - gone)->Send({.data = "still here"}));
  EXPECT_NE(staying->ReadUntil("data: still here\n\n", kStreamWait).find("still here"),
            std::string::npos);
  EXPECT_EQ(streams.closed(gone), 1);
  EXPECT_EQ(streams.closed(1 - gone), 0);
}

TEST(AsyncEventStreamTest, AClientThatStopsReadingLosesOnlyItsStream) {
  OpenedStreams streams;
  TestServer server(streams.Opener());
  auto stalled = OpenStreamClient(server.port(), "/stalled");
  auto reader = OpenStreamClient(server.port(), "/reader");
  stalled->ReadUntil("\r\n\r\n", kStreamWait);
  reader->ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(streams.size() == 2);
  size_t slow = streams.path(0) == "/stalled" ? 0 : 1;
  auto frame = std::make_shared<const std::string>("data: " + std::string(32 * 1024, 'x') + "\n\n");
  // Both get the same frames until the stalled client's socket and backlog are full.
  int sent = 0;
  bool slow_ended = false;
  while (!slow_ended && sent < 100000) {
    streams.stream(slow)->SendFrame(frame);
    ASSERT_TRUE(streams.stream(1 - slow)->SendFrame(frame)) << "after " << sent;
    ++sent;
    std::string got = reader->ReadUntil(*frame, kStreamWait);
    ASSERT_NE(got.find(*frame), std::string::npos) << "frame " << sent;
    slow_ended = streams.stream(slow)->Ended();
  }
  EXPECT_TRUE(slow_ended);
  PLUVO_EXPECT_EVENTUALLY(streams.closed(slow) == 1);
  EXPECT_TRUE(stalled->ClosedByPeer(kStreamWait));
  ASSERT_TRUE(streams.stream(1 - slow)->Send({.data = "after"}));
  EXPECT_NE(reader->ReadUntil("data: after\n\n", kStreamWait).find("after"), std::string::npos);
  EXPECT_EQ(streams.closed(1 - slow), 0);
}

TEST(AsyncEventStreamTest, TheSharedTimerPingsAndAFailedCheckEndsTheStream) {
  std::atomic<bool> valid{true};
  std::atomic<int> checks{0};
  OpenedStreams streams;
  TestServer server(streams.Opener({.keep_alive = milliseconds(30),
                                    .keep_alive_frame = ": ping\nevent: stream.ping\ndata: {}\n\n",
                                    .check_interval = milliseconds(10),
                                    .check = [&] {
                                      checks.fetch_add(1);
                                      return valid.load();
                                    }}));
  auto client = OpenStreamClient(server.port());
  client->ReadUntil("\r\n\r\n", kStreamWait);
  const std::string ping = ChunkOf(": ping\nevent: stream.ping\ndata: {}\n\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client->ReadUntil(ping, kStreamWait), ping) << "ping " << i;
  }
  EXPECT_GE(checks.load(), 1);
  valid.store(false);
  PLUVO_ASSERT_EVENTUALLY(streams.size() == 1 && streams.closed(0) == 1);
  std::string rest = client->ReadAll(kStreamWait);
  ASSERT_GE(rest.size(), 5u) << rest;
  EXPECT_EQ(rest.substr(rest.size() - 5), "0\r\n\r\n") << rest;
}

// A hold far longer than the test: the first frame goes at once, the frames after it wait
// and go together with the keep-alive, which does not wait, and the stream's end takes
// what waits along at once.
TEST(AsyncEventStreamTest, AWriteHoldGathersFramesButHoldsNeitherThePingNorTheEnd) {
  OpenedStreams streams;
  TestServer server(streams.Opener({.keep_alive = milliseconds(1000),
                                    .keep_alive_frame = ": ping\n\n",
                                    .write_hold = std::chrono::seconds(60)}));
  auto client = OpenStreamClient(server.port());
  client->ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(streams.size() == 1);
  std::shared_ptr<AsyncEventStream> stream = streams.stream(0);
  auto frame = [](int i) { return "data: " + std::to_string(i) + "\n\n"; };

  ASSERT_TRUE(stream->Send({.data = "0"}));
  EXPECT_EQ(client->ReadArrival(kStreamWait), ChunkOf(frame(0)));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(stream->Send({.data = std::to_string(i)}));
  const std::string ping = ChunkOf(": ping\n\n");
  // One write, so one arrival for a client that waits in its read.
  EXPECT_EQ(client->ReadArrival(kStreamWait),
            ChunkOf(frame(1)) + ChunkOf(frame(2)) + ChunkOf(frame(3)) + ping);

  ASSERT_TRUE(stream->Send({.data = "4"}));
  stream->Close();
  EXPECT_EQ(client->ReadAll(kStreamWait), ChunkOf(frame(4)) + "0\r\n\r\n");
  PLUVO_EXPECT_EVENTUALLY(streams.closed(0) == 1);
}

// A producer's queue that streams pull from on the event loop.
class Producer {
 public:
  void Push(std::string frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  AsyncEventStreamOptions Options() {
    return {.pull = [this](AsyncEventStream& stream) {
      std::lock_guard lock(mu_);
      for (std::string& frame : frames_) {
        stream.SendFrame(std::make_shared<const std::string>(std::move(frame)));
      }
      frames_.clear();
    }};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

TEST(AsyncEventStreamTest, APullingStreamTakesEventsWhileItsClientKeepsUp) {
  Producer producer;
  OpenedStreams streams;
  TestServer server(streams.Opener(producer.Options()), {.write_timeout = milliseconds(300)});
  auto reader = OpenStreamClient(server.port(), "/reader");
  reader->ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(streams.size() == 1);
  std::string want;
  for (int i = 0; i < 3; ++i) {
    std::string frame = "data: " + std::to_string(i) + "\n\n";
    producer.Push(frame);
    want += ChunkOf(frame);
  }
  streams.stream(0)->Wake();
  EXPECT_EQ(reader->ReadUntil(ChunkOf("data: 2\n\n"), kStreamWait), want);

  // A client that reads nothing: once its socket is full the stream no longer takes the
  // producer's events, and after the write timeout it ends.
  auto stalled = OpenStreamClient(server.port(), "/stalled");
  stalled->ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(streams.size() == 2);
  const std::string big = "data: " + std::string(16 * 1024, 'x') + "\n\n";
  PLUVO_ASSERT_EVENTUALLY([&] {
    if (producer.size() == 0) {
      for (int k = 0; k < 16; ++k) producer.Push(big);
    }
    streams.stream(1)->Wake();
    return streams.closed(1) == 1;
  }());
  // An ended stream takes nothing more. (Whether the last pull before the end emptied the
  // queue depends on how far the kernel grew the socket's buffers.)
  producer.Push(big);
  const size_t left = producer.size();
  streams.stream(1)->Wake();
  EXPECT_EQ(producer.size(), left);
  EXPECT_EQ(streams.closed(0), 0);
  EXPECT_TRUE(stalled->ClosedByPeer(kStreamWait));
}

// What a client reads at its own pace, through a small receive buffer: every byte, until
// what it waited for has come or the server closed.
std::string ReadSlowlyUntil(RawClient& client, std::string_view marker) {
  std::string got;
  while (got.size() < marker.size() ||
         got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
    std::string piece = client.ReadArrival(kStreamWait);
    if (piece.empty()) break;
    got += piece;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return got;
}

// A client that reads, however slowly, is never cut: frames far larger than its socket takes
// at once reach it whole, pulled or sent, and so does what follows them.
TEST(AsyncEventStreamTest, AReadingClientGetsFramesOfAnySize) {
  const std::string big = "data: " + std::string(3u << 20, 'x') + "\n\n";
  const std::string end = "data: end\n\n";
  Producer producer;
  OpenedStreams pulled;
  TestServer pulling(pulled.Opener(producer.Options()));
  RawClient reader(pulling.port(), 16 * 1024);
  ASSERT_TRUE(reader.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  reader.ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(pulled.size() == 1);
  for (int i = 0; i < 3; ++i) producer.Push(big);
  producer.Push(end);
  pulled.stream(0)->Wake();
  std::string got = ReadSlowlyUntil(reader, ChunkOf(end));
  const std::string want = ChunkOf(big) + ChunkOf(big) + ChunkOf(big) + ChunkOf(end);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(pulled.closed(0), 0);
  EXPECT_FALSE(pulled.stream(0)->Ended());

  // Sent rather than pulled: a frame above the stream's backlog bound goes whole when
  // nothing waits before it.
  OpenedStreams sent;
  TestServer sending(sent.Opener());
  RawClient client(sending.port(), 16 * 1024);
  ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(sent.size() == 1);
  ASSERT_TRUE(sent.stream(0)->SendFrame(std::make_shared<const std::string>(big)));
  got = ReadSlowlyUntil(client, ChunkOf(big));
  EXPECT_EQ(got.size(), ChunkOf(big).size());
  ASSERT_TRUE(sent.stream(0)->Send({.data = "end"}));
  EXPECT_EQ(ReadSlowlyUntil(client, ChunkOf(end)), ChunkOf(end));
  EXPECT_EQ(sent.closed(0), 0);
}

TEST(AsyncEventStreamTest, ShutdownEndsEveryOpenStream) {
  constexpr int kStreams = 3;
  OpenedStreams streams;
  TestServer server(streams.Opener({.keep_alive = std::chrono::seconds(30)}));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(OpenStreamClient(server.port()));
    clients.back()->ReadUntil("\r\n\r\n", kStreamWait);
  }
  PLUVO_ASSERT_EVENTUALLY(streams.size() == kStreams);
  ASSERT_TRUE(streams.stream(0)->Send({.data = "last"}));
  // A stream has no end of its own: shutdown does not wait out its grace for them.
  auto start = std::chrono::steady_clock::now();
  PLUVO_EXPECT_OK(server.Stop(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    std::string rest = clients[i]->ReadAll(kStreamWait);
    EXPECT_EQ(rest, (i == 0 ? ChunkOf("data: last\n\n") : "") + "0\r\n\r\n");
    EXPECT_EQ(streams.closed(i), 1);
    EXPECT_TRUE(streams.stream(i)->Ended());
  }
}

TEST(AsyncEventStreamTest, StreamsBeyondTheirBoundEndAtOnce) {
  OpenedStreams streams;
  TestServer server(streams.Opener(), {.max_streams = 1});
  auto first = OpenStreamClient(server.port());
  first->ReadUntil("\r\n\r\n", kStreamWait);
  PLUVO_ASSERT_EVENTUALLY(server.server().OpenStreams() == 1);
  auto second = OpenStreamClient(server.port());
  std::string answer = second->ReadAll(kStreamWait);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 5), "0\r\n\r\n") << answer;
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams.closed(1), 1);
  EXPECT_TRUE(streams.stream(1)->Ended());
  EXPECT_EQ(streams.closed(0), 0);
}

}  // namespace
}  // namespace pluvo::httpserver
