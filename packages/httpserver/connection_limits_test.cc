// What connections cost and how long they may wait, over real loopback sockets: idle and
// silent connections take no thread and give way to new ones, slow heads and bodies take no
// worker and close at their rate floor, waits end at their time-outs, bodies in memory stay
// within their budget, and streaming answers leave the worker pool.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/httpserver/event_stream.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/process_threads.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

Handler Ok() {
  return [](Request&, ResponseWriter& w) { w.Write("ok").Ignore(); };
}

void RaiseOpenFileLimit(rlim_t want) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Answered on a kept-alive connection: the status line and the "ok" body arrived.
bool Answered(RawClient& client, milliseconds timeout) {
  std::string answer = client.ReadUntil("\r\n\r\nok", timeout);
  return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
         answer.find("\r\n\r\nok") != std::string::npos;
}

// How long health may take beside a crowd. A server that left health waiting behind the
// crowd would hold it until a time-out or a rate floor closed a place; the tests below set
// those to kNeverInTheTest (or keep defaults of minutes), so that a loaded machine stays far
// inside this bound and a blocked health request far outside it.
constexpr auto kPrompt = std::chrono::seconds(30);
constexpr auto kNeverInTheTest = std::chrono::minutes(10);

TEST(ConnectionLimitsTest, HealthAnswersPromptlyBehindSilentAndIdleCrowds) {
  constexpr int kSilent = 1100;
  constexpr int kIdle = 1030;
  RaiseOpenFileLimit(16384);
  // Fewer places than the crowd: new ones take the places of idle ones.
  ServerOptions options;
  options.max_connections = 1024;
  options.header_timeout = kNeverInTheTest;
  options.idle_timeout = kNeverInTheTest;
  options.head_rate_period = kNeverInTheTest;
  TestServer server(Ok(), options);
  std::vector<std::unique_ptr<RawClient>> crowd;
  crowd.reserve(kSilent + kIdle);
  for (int i = 0; i < kSilent; ++i) {
    crowd.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(crowd.back()->connected()) << "silent socket " << i;
  }
  int answered = 0;
  for (int i = 0; i < kIdle; ++i) {
    crowd.push_back(std::make_unique<RawClient>(server.port()));
    RawClient& client = *crowd.back();
    ASSERT_TRUE(client.Send(kHealth));
    if (Answered(client, milliseconds(2000))) ++answered;
  }
  EXPECT_EQ(answered, kIdle) << "kept-alive clients answered";
  // The connection a new one displaced counts as open until its close has run.
  PLUVO_EXPECT_EVENTUALLY(server.server().OpenConnections() <= options.max_connections);

  auto start = Clock::now();
  RawClient health(server.port());
  ASSERT_TRUE(health.Send(kHealth));
  EXPECT_TRUE(Answered(health, kPrompt));
  EXPECT_LT(Clock::now() - start, kPrompt);
}

// Reads the whole body; answers its size, or 503 / 400 with the error.
Handler ReadsBody() {
  return [](Request& req, ResponseWriter& w) {
    Result<std::string_view> body = req.Body();
    if (!body.ok()) {
      w.WriteHeader(Is(body.error(), ErrBodyBudget()) ? 503 : 400);
      w.Write(body.error().Message()).Ignore();
      return;
    }
    w.Write(std::to_string(body->size())).Ignore();
  };
}

TEST(ConnectionLimitsTest, HealthAnswersPromptlyWhileSlowBodiesArrive) {
  // More slow bodies than workers, each far past what used to be read ahead.
  constexpr int kSlow = 300;
  RaiseOpenFileLimit(4096);
  ServerOptions options;
  options.read_timeout = kNeverInTheTest;
  options.body_rate_period = kNeverInTheTest;
  TestServer server(ReadsBody(), options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(
        slow.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nab"));
  }
  PLUVO_ASSERT_EVENTUALLY(server.server().OpenConnections() >= static_cast<size_t>(kSlow));

  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    RawClient health(server.port());
    ASSERT_TRUE(health.Send(kHealth));
    EXPECT_EQ(health.ReadUntil("\r\n\r\n0", kPrompt).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - start, kPrompt) << "round " << round;
  }
  // Waiting bodies hold no worker thread.
  EXPECT_LT(testing::ProcessThreads(), 64u);
  for (auto& client : slow) EXPECT_FALSE(client->ClosedByPeer(milliseconds(0)));
}

// A handler about to wait for a person gives its place up: with one worker, another
// request is served while it waits. A stream whose handler works between its frames sends
// its head as it starts all the same.
TEST(ConnectionLimitsTest, AHandlerWaitingForAPersonLeavesItsPlaceToOthers) {
  ServerOptions options;
  options.max_workers = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  auto hold = [&] {
    entered.fetch_add(1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/person") {
          GiveUpWorkerPlace();
          hold();
        } else if (req.Path() == "/working") {
          EventStream stream(req, w, {.keeps_place = true});
          if (stream.Open()) return;
          hold();
          (void)stream.SendLast(Event{.data = "done"});
          return;
        }
        w.Write("ok").Ignore();
      },
      options);
  auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };

  RawClient person(server.port());
  ASSERT_TRUE(person.Send("GET /person HTTP/1.1\r\nHost: x\r\n\r\n"));
  PLUVO_ASSERT_EVENTUALLY(entered.load() == 1);
  RawClient health(server.port());
  ASSERT_TRUE(health.Send(kHealth));
  EXPECT_TRUE(Answered(health, milliseconds(10000))) << "the waiting handler kept its place";
  let_go();
  EXPECT_TRUE(Answered(person, milliseconds(10000)));

  {
    std::lock_guard lock(mu);
    release = false;
  }
  RawClient working(server.port());
  ASSERT_TRUE(working.Send("GET /working HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Its head goes out as it starts, while it still works.
  EXPECT_NE(working.ReadUntil("text/event-stream", milliseconds(10000)).find("text/event-stream"),
            std::string::npos);
  PLUVO_ASSERT_EVENTUALLY(entered.load() == 2);
  let_go();
  EXPECT_NE(working.ReadUntil("data: done", milliseconds(10000)).find("data: done"),
            std::string::npos);
}

TEST(ConnectionLimitsTest, HandlersWaitingForSlowBodiesLeaveThePoolToOthers) {
  // Each body fills the read-ahead window at once, so its handler runs and waits for the rest.
  constexpr int kSlow = 12;
  constexpr size_t kFirst = 1024 * 1024 + 1024;
  constexpr size_t kBody = kFirst + 1024;
  ServerOptions options;
  options.max_workers = 4;
  options.read_timeout = kNeverInTheTest;
  options.body_rate_period = kNeverInTheTest;
  std::atomic<int> reading{0};
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/api/v1/health") {
          w.Write("ok").Ignore();
          return;
        }
        size_t got = 0;
        Error err = req.StreamBody([&](std::string_view chunk) {
          if (got == 0) reading.fetch_add(1);
          got += chunk.size();
          return Error();
        });
        w.Write(err ? err.Message() : "got " + std::to_string(got)).Ignore();
      },
      options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(kBody) + "\r\n\r\n" + std::string(kFirst, 'u')));
  }
  // More handlers than workers read their bodies at once.
  PLUVO_ASSERT_EVENTUALLY(reading.load() == kSlow);
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    RawClient health(server.port());
    ASSERT_TRUE(health.Send(kHealth));
    EXPECT_TRUE(Answered(health, kPrompt)) << "round " << round;
    EXPECT_LT(Clock::now() - start, kPrompt) << "round " << round;
  }
  // Each waiting handler gets a place back and finishes its body.
  for (auto& client : slow) ASSERT_TRUE(client->Send(std::string(kBody - kFirst, 'v')));
  for (auto& client : slow) {
    EXPECT_NE(client->ReadUntil("got " + std::to_string(kBody), milliseconds(5000))
                  .find("got " + std::to_string(kBody)),
              std::string::npos);
  }
}

TEST(ConnectionLimitsTest, ABodyBelowItsFloorAfterAFirstBurstCloses) {
  struct Case {
    std::string name;
    size_t bytes_every_50ms;
    bool want_closed;
  };
  // The floor is 1024 bytes a second over 300 ms.
  const std::vector<Case> cases = {
      {"a trickle below the floor", 20, true},
      {"a steady body above it", 200, false},
  };
  ServerOptions options;
  options.max_workers = 1;
  options.body_rate_period = milliseconds(300);
  TestServer server(ReadsBody(), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n" +
                            std::string(1536 * 1024, 'b')));
    auto until = Clock::now() + milliseconds(1500);
    bool closed = false;
    while (!closed && Clock::now() < until) {
      closed = !client.Send(std::string(c.bytes_every_50ms, 't')) ||
               client.ClosedByPeer(milliseconds(50));
    }
    EXPECT_EQ(closed, c.want_closed);
  }
}

TEST(ConnectionLimitsTest, ClientsNoHandlerAdmittedLeaveTheBodyBudgetToOthers) {
  constexpr size_t kKiB = 1024;
  struct Case {
    std::string name;
    std::string path;  // where the unadmitted clients send
    size_t clients;
    size_t declared;  // their Content-Length
    size_t sent;      // what they send before they stall
  };
  const std::vector<Case> cases = {
      // A handler that reads its body before it checks its caller.
      {"a declared length is not reserved", "/open", 1, 4096 * kKiB, 1040 * kKiB},
      // Bytes read ahead before the guarded handler could refuse them.
      {"bytes read ahead of a guarded route", "/guarded", 4, 2048 * kKiB, 1000 * kKiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.body_memory_budget = 4096 * kKiB;
    TestServer server(
        [](Request& req, ResponseWriter& w) {
          if (req.Path() == "/guarded" && req.Header().Get("X-Token") != "t") {
            w.WriteHeader(401);
            return;
          }
          Result<std::string_view> body = req.Body();
          w.WriteHeader(body.ok() ? 200 : 503);
          w.Write(body.ok() ? std::to_string(body->size()) : body.error().Message()).Ignore();
        },
        options);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (size_t i = 0; i < c.clients; ++i) {
      stalled.push_back(std::make_unique<RawClient>(server.port()));
      // A guarded route may refuse and hang up before all of it is sent: that is no fault.
      const bool sent =
          stalled.back()->Send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(c.declared) + "\r\n\r\n" + std::string(c.sent, 's'));
      if (c.path == "/open") {
        ASSERT_TRUE(sent);
      }
    }
    // Whatever they are answered, their bytes are in once this is over.
    for (auto& client : stalled) client->ReadUntil("\r\n\r\n", milliseconds(300));
    RawClient writer(server.port());
    ASSERT_TRUE(writer.Send("POST /guarded HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nContent-Length: " +
                            std::to_string(16 * kKiB) + "\r\n\r\n" + std::string(16 * kKiB, 'w')));
    std::string answer = writer.ReadUntil("\r\n\r\n", milliseconds(3000));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK")
        << writer.ReadAll(milliseconds(500));
  }
}

TEST(ConnectionLimitsTest, HealthAnswersPromptlyWhileHeadsTrickleIntoEveryPlace) {
  constexpr int kTrickling = 1100;  // more than the table's places
  RaiseOpenFileLimit(16384);
  ServerOptions options;
  options.max_connections = 1024;
  options.header_timeout = kNeverInTheTest;
  options.head_rate_period = kNeverInTheTest;
  TestServer server(Ok(), options);
  std::vector<std::unique_ptr<RawClient>> trickling;
  trickling.reserve(kTrickling);
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(trickling.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Trickle-1: a\r\n"));
  }
  PLUVO_ASSERT_EVENTUALLY(server.server().OpenConnections() >= options.max_connections);

  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    RawClient health(server.port());
    ASSERT_TRUE(health.Send(kHealth));
    EXPECT_TRUE(Answered(health, kPrompt)) << "round " << round;
    EXPECT_LT(Clock::now() - start, kPrompt) << "round " << round;
  }
}

TEST(ConnectionLimitsTest, SlowHeadsAndBodiesCloseAtTheirRateFloor) {
  struct Case {
    std::string name;
    std::string sent;  // what the client sends before it goes quiet
  };
  const std::vector<Case> cases = {
      {"a head", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n"},
      {"a body read ahead", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc"},
      {"a chunked body read ahead",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nabc"},
      {"a body its handler reads",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" + std::string(1500000, 'b')},
  };
  // The time-outs stay long: only the floor (about 300 bytes in 300 ms) can close these.
  ServerOptions options;
  options.head_rate_period = milliseconds(300);
  options.body_rate_period = milliseconds(300);
  TestServer server(ReadsBody(), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    auto start = Clock::now();
    ASSERT_TRUE(client.Send(c.sent));
    EXPECT_TRUE(client.ClosedByPeer(milliseconds(3000)));
    EXPECT_GE(Clock::now() - start, milliseconds(250));
  }
}

TEST(ConnectionLimitsTest, BodiesInMemoryStayWithinTheirBudget) {
  constexpr size_t kKiB = 1024;
  struct Case {
    std::string name;
    size_t budget;
    std::string framing;  // "length" or "chunked"
    size_t body;
    std::string want;  // the status line
  };
  const std::vector<Case> cases = {
      {"read ahead past the budget", 256 * kKiB, "length", 300 * kKiB,
       "HTTP/1.1 503 Service Unavailable"},
      {"read whole past the budget", 1536 * kKiB, "length", 2048 * kKiB,
       "HTTP/1.1 503 Service Unavailable"},
      {"a chunked body read whole past the budget", 1536 * kKiB, "chunked", 2048 * kKiB,
       "HTTP/1.1 503 Service Unavailable"},
      // What was read ahead becomes the kept body and is counted once.
      {"read whole within the budget", 2100 * kKiB, "length", 2048 * kKiB, "HTTP/1.1 200 OK"},
      {"a chunked body within the budget", 2100 * kKiB, "chunked", 2048 * kKiB, "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.body_memory_budget = c.budget;
    TestServer server(ReadsBody(), options);
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\n";
    if (c.framing == "chunked") {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", c.body);
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                 std::string(c.body, 'x') + "\r\n0\r\n\r\n";
    } else {
      request +=
          "Content-Length: " + std::to_string(c.body) + "\r\n\r\n" + std::string(c.body, 'x');
    }
    // Twice in a row: what a request held is given back when it ends.
    for (int round = 0; round < 2; ++round) {
      RawClient client(server.port());
      std::jthread sender([&] { client.Send(request); });
      std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(5000));
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.want) << "round " << round;
      if (c.want == "HTTP/1.1 200 OK") {
        EXPECT_EQ(client.ReadUntil(std::to_string(c.body), milliseconds(2000)),
                  std::to_string(c.body));
      } else {
        EXPECT_NE(client.ReadAll(milliseconds(2000)).find("over the server's budget"),
                  std::string::npos);
      }
      client.Close();
    }
  }
}

TEST(ConnectionLimitsTest, AFullTableClosesItsOldestIdleConnection) {
  ServerOptions options;
  options.max_connections = 2;
  // Each connection lands on a loop of its own: the bound and the choice span the loops.
  options.io_threads = 3;
  TestServer server(Ok(), options);
  RawClient oldest(server.port());
  RawClient newer(server.port());
  for (RawClient* client : {&oldest, &newer}) {
    ASSERT_TRUE(client->Send(kHealth));
    ASSERT_TRUE(Answered(*client, milliseconds(2000)));
  }
  RawClient third(server.port());
  ASSERT_TRUE(third.Send(kHealth));
  EXPECT_TRUE(Answered(third, milliseconds(2000)));
  EXPECT_TRUE(oldest.ClosedByPeer(milliseconds(2000)));
  // The newer idle connection kept its place and still serves.
  ASSERT_TRUE(newer.Send(kHealth));
  EXPECT_TRUE(Answered(newer, milliseconds(2000)));
}

TEST(ConnectionLimitsTest, IdleKeptAliveConnectionsAreKeptByTheDefaultBound) {
  constexpr int kIdle =
      2000;  // well past what one place a descriptor of a default soft limit gives
  RaiseOpenFileLimit(16384);
  TestServer server(Ok());
  ASSERT_GE(server.server().MaxConnections(), static_cast<size_t>(kIdle) + 1)
      << "the open-file limit leaves too few descriptors for this case";
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->Send(kHealth)) << "client " << i;
    ASSERT_TRUE(Answered(*idle.back(), milliseconds(2000))) << "client " << i;
  }
  EXPECT_EQ(server.server().OpenConnections(), static_cast<size_t>(kIdle));

  // Health answers at once beside them, and takes no idle one's place.
  auto start = Clock::now();
  RawClient health(server.port());
  ASSERT_TRUE(health.Send(kHealth));
  EXPECT_TRUE(Answered(health, kPrompt));
  EXPECT_LT(Clock::now() - start, kPrompt);

  int closed = 0;
  for (int i = 0; i < kIdle; ++i) {
    if (!idle[i]->Send(kHealth) || !Answered(*idle[i], milliseconds(2000))) ++closed;
  }
  EXPECT_EQ(closed, 0) << "idle connections closed although places were left";
}

TEST(ConnectionLimitsTest, WaitsEndAtTheirTimeOuts) {
  struct Case {
    std::string name;
    std::string sent;  // what the client sends before it goes quiet
  };
  const std::vector<Case> cases = {
      {"a silent connection", ""},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"a kept-alive connection after its answer", std::string(kHealth)},
      {"a short body that never ends",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  ServerOptions options;
  options.header_timeout = milliseconds(300);
  options.idle_timeout = milliseconds(300);
  options.read_timeout = milliseconds(300);
  options.io_threads = 2;  // the sweep of one loop closes the waits of every loop
  TestServer server(Ok(), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    auto start = Clock::now();
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent));
    }
    EXPECT_TRUE(client.ClosedByPeer(milliseconds(3000)));
    EXPECT_GE(Clock::now() - start, milliseconds(250));
  }
}

// Handlers that hold on until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitInside(int n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ >= n; });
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

TEST(ConnectionLimitsTest, TimeABodyWaitsForAWorkerIsNotCountedAgainstItsClient) {
  ServerOptions options;
  options.max_workers = 1;
  options.body_rate_period = milliseconds(300);
  Gate gate;
  Handler reads_body = ReadsBody();
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/wait") {
          gate.Enter();
          w.Write("ok").Ignore();
          return;
        }
        reads_body(req, w);
      },
      options);
  RawClient busy(server.port());
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitInside(1, milliseconds(2000)));
  // A body past the read-ahead window, sent as fast as the server takes it, waits for the
  // only worker longer than the rate period.
  constexpr size_t kBody = 3 * 1024 * 1024;
  RawClient upload(server.port());
  std::jthread sender([&] {
    upload.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                "\r\n\r\n" + std::string(kBody, 'u'));
  });
  std::this_thread::sleep_for(milliseconds(600));  // time passing is the case, not a race
  gate.Open();
  EXPECT_TRUE(Answered(busy, milliseconds(2000)));
  std::string answer = upload.ReadUntil("\r\n\r\n" + std::to_string(kBody), milliseconds(5000));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer.substr(0, 200);
}

TEST(ConnectionLimitsTest, StreamsLeaveTheWorkerPoolAndBusyHandlersDoNot) {
  ServerOptions options;
  options.max_workers = 1;
  Gate gate;
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/events") {
          EventStream stream(req, w);
          if (stream.Open() || stream.Send({.data = "ready"})) return;
          req.Context().WaitFor(std::chrono::seconds(20));
          return;
        }
        if (req.Path() == "/wait") gate.Enter();
        w.Write("ok").Ignore();
      },
      options);
  // An open stream waits for its next event without the pool's only worker.
  RawClient stream(server.port());
  ASSERT_TRUE(stream.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(stream.ReadUntil("data: ready\n\n", milliseconds(2000)).find("ready"),
            std::string::npos);
  RawClient quick(server.port());
  ASSERT_TRUE(quick.Send(kHealth));
  EXPECT_TRUE(Answered(quick, milliseconds(2000)));

  // A handler that blocks keeps its worker: the next request waits for it.
  RawClient waiting(server.port());
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitInside(1, milliseconds(2000)));
  RawClient queued(server.port());
  ASSERT_TRUE(queued.Send(kHealth));
  EXPECT_EQ(queued.ReadUntil("ok", milliseconds(300)), "");
  gate.Open();
  EXPECT_TRUE(Answered(waiting, milliseconds(2000)));
  EXPECT_TRUE(Answered(queued, milliseconds(2000)));
}

TEST(ConnectionLimitsTest, OverTheBoundOnlyIdleConnectionsGiveWayOldestFirst) {
  // A busy request and an event stream hold two of the four places, idle ones the rest.
  ServerOptions options;
  options.max_connections = 4;
  Gate busy_gate;
  Gate stream_gate;
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path() == "/events") {
          EventStream stream(req, w);
          if (stream.Open() || stream.Send({.data = "ready"})) return;
          stream_gate.Enter();
          stream.Send({.data = "still here"}).Ignore();
          return;
        }
        if (req.Path() == "/wait") busy_gate.Enter();
        w.Write("ok").Ignore();
      },
      options);
  RawClient busy(server.port());
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(busy_gate.WaitInside(1, milliseconds(2000)));
  RawClient stream(server.port());
  ASSERT_TRUE(stream.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(stream.ReadUntil("data: ready\n\n", milliseconds(2000)).find("ready"),
            std::string::npos);
  RawClient oldest(server.port());
  RawClient newer(server.port());
  for (RawClient* client : {&oldest, &newer}) {
    ASSERT_TRUE(client->Send(kHealth));
    ASSERT_TRUE(Answered(*client, milliseconds(2000)));
  }

  // One over the bound: the idle connection that waited longest goes, nothing else.
  RawClient extra(server.port());
  ASSERT_TRUE(extra.Send(kHealth));
  EXPECT_TRUE(Answered(extra, milliseconds(2000)));
  EXPECT_TRUE(oldest.ClosedByPeer(milliseconds(2000)));
  ASSERT_TRUE(newer.Send(kHealth));
  EXPECT_TRUE(Answered(newer, milliseconds(2000)));

  // Two more: the idle ones go in the order they last waited, never the busy one or the stream.
  RawClient second(server.port());
  ASSERT_TRUE(second.Send(kHealth));
  EXPECT_TRUE(Answered(second, milliseconds(2000)));
  EXPECT_TRUE(extra.ClosedByPeer(milliseconds(2000)));
  RawClient third(server.port());
  ASSERT_TRUE(third.Send(kHealth));
  EXPECT_TRUE(Answered(third, milliseconds(2000)));
  EXPECT_TRUE(newer.ClosedByPeer(milliseconds(2000)));

  busy_gate.Open();
  EXPECT_TRUE(Answered(busy, milliseconds(2000)));
  stream_gate.Open();
  EXPECT_NE(stream.ReadUntil("data: still here\n\n", milliseconds(2000)).find("still here"),
            std::string::npos);
}

}  // namespace
}  // namespace pluvo::httpserver
