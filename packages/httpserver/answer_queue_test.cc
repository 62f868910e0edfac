// Answers the client does not take at once, over real loopback sockets: their handlers are
// done at once and the event loop sends the rest, a client that reads nothing for the write
// timeout is closed, and past the server's bound on waiting answers new requests are refused
// until a stalled answer gives way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/process_threads.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

// "/<n>" answers n bytes of a pattern, ending in "END"; counts the handlers that returned.
class Answers {
 public:
  explicit Answers(ServerOptions options = {})
      : server_(
            [this](Request& req, ResponseWriter& w) {
              const size_t n = std::stoul(req.Path().substr(1));
              (void)w.Write(Pattern(n));
              ++returned_;
            },
            options) {}
  static std::string Pattern(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 23);
    if (n >= 3) body.replace(n - 3, 3, "END");
    return body;
  }
  int port() const { return server_.port(); }
  int returned() const { return returned_.load(); }
  Server& server() { return server_.server(); }

 private:
  std::atomic<int> returned_{0};
  TestServer server_;
};

// What the kernel takes in for a client that reads nothing: little, so that an answer waits
// in the server and not in socket buffers.
constexpr int kSmallWindow = 4096;

std::string Get(size_t n) { return "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

std::string GetAndClose(size_t n) {
  return "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

std::string BodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

TEST(AnswerQueueTest, HandlersOfAnswersNobodyReadsReturnAtOnceAndTheLoopSendsThem) {
  constexpr int kClients = 30;
  constexpr size_t kSize = 1 << 20;
  ServerOptions options;
  options.max_workers = 4;
  Answers answers(options);
  RawClient warm(answers.port());
  ASSERT_TRUE(warm.Send(Get(10)));
  ASSERT_NE(warm.ReadUntil("END", milliseconds(5000)).find("200 OK"), std::string::npos);
  const size_t before = testing::ProcessThreads();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(answers.port(), kSmallWindow));
    ASSERT_TRUE(clients.back()->Send(Get(kSize)));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return answers.returned() == kClients + 1; },
                                      std::chrono::seconds(30)));
  EXPECT_LE(testing::ProcessThreads(), before + 4);

  const std::string want = Answers::Pattern(kSize);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::string answer = clients[i]->ReadUntil("END", milliseconds(10000));
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(BodyOf(answer).find(want) != std::string::npos) << BodyOf(answer).size();
    // The connection carries the next request.
    ASSERT_TRUE(clients[i]->Send(Get(5)));
    EXPECT_NE(clients[i]->ReadUntil("END", milliseconds(5000)).find("200 OK"), std::string::npos);
  }
}

TEST(AnswerQueueTest, AClientThatReadsNothingForTheWriteTimeoutIsClosed) {
  ServerOptions options;
  options.write_timeout = milliseconds(300);
  Answers answers(options);
  RawClient client(answers.port(), kSmallWindow);
  ASSERT_TRUE(client.Send(Get(3 << 20)));
  ASSERT_TRUE(testsupport::Eventually([&] { return answers.returned() == 1; }));
  EXPECT_TRUE(testsupport::Eventually([&] { return answers.server().OpenConnections() == 0; },
                                      std::chrono::seconds(20)));
}

TEST(AnswerQueueTest, PastTheBoundOnWaitingAnswersRequestsAreRefusedUntilAStalledOneGivesWay) {
  ServerOptions options;
  options.answer_memory_budget = 64 << 10;
  Answers answers(options);
  auto refused = [](const std::string& answer) {
    return answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
           answer.find("\r\nRetry-After: ") != std::string::npos;
  };

  // An answer far past its connection's bound (and what the kernel holds) keeps its handler
  // waiting: that one never gives way, and a new request is refused while it waits.
  {
    RawClient waiting(answers.port(), kSmallWindow);
    ASSERT_TRUE(waiting.Send(Get(12 << 20)));
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          RawClient probe(answers.port());
          probe.Send(GetAndClose(5));
          return refused(probe.ReadAll(milliseconds(5000)));
        },
        std::chrono::seconds(20)));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return answers.server().OpenConnections() == 0; },
                                      std::chrono::seconds(20)));

  // An answer left to the event loop whose client takes nothing gives way after a while:
  // a new request is served, and the stalled client's connection is closed for it. (Past
  // what the kernel holds for the client, and within the connection's own bound.)
  const int returned = answers.returned();
  RawClient stalled(answers.port(), kSmallWindow);
  ASSERT_TRUE(stalled.Send(Get(5 << 20)));
  ASSERT_TRUE(testsupport::Eventually([&] { return answers.returned() > returned; }));
  std::string served;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        RawClient probe(answers.port());
        probe.Send(GetAndClose(5));
        served = probe.ReadAll(milliseconds(5000));
        return served.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(stalled.ClosedByPeer(milliseconds(20000)));
}

// Past the bound on answers waiting for their clients, a request waits for room instead of
// adding one more answer nobody takes: its handler runs once the clients ahead have taken
// theirs, and every answer that ends, ends whole (or is refused with Retry-After).
TEST(AnswerQueueTest, PastTheBoundRequestsWaitForTheAnswersAheadToBeTaken) {
  constexpr int kHeld = 5;
  // Past what the kernel holds for a client, and within the connection's own bound.
  constexpr size_t kSize = 5 << 20;
  ServerOptions options;
  options.answer_memory_budget = 64 << 10;
  // One handler at a time: each request starts after the answer before it was queued.
  options.max_workers = 1;
  Answers answers(options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawClient>(answers.port(), kSmallWindow));
  }
  for (auto& client : held) ASSERT_TRUE(client->Send(GetAndClose(kSize)));
  ASSERT_TRUE(testsupport::Eventually([&] { return answers.returned() >= 1; }));
  // While nobody reads, the first answer holds the bound: no other handler makes one more.
  // (A wait that lets the rest run would show here as more answers made.)
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(answers.returned(), 1);

  auto refused = [](const std::string& answer) {
    return answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
           answer.find("\r\nRetry-After: ") != std::string::npos;
  };
  // Each client reads as its answer comes, in whatever order the server makes them.
  auto over = [&](const std::string& answer) {
    return (answer.size() >= 7 && answer.substr(answer.size() - 7) == "\r\n0\r\n\r\n") ||
           (refused(answer) && answer.find("try again later") != std::string::npos);
  };
  std::vector<std::string> got(kHeld);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        bool every = true;
        for (int i = 0; i < kHeld; ++i) {
          for (std::string more = "-"; !over(got[i]) && !more.empty();) {
            more = held[i]->ReadArrival(milliseconds(20));
            got[i] += more;
          }
          every = every && over(got[i]);
        }
        return every;
      },
      std::chrono::seconds(30)))
      << [&] {
           std::string sizes = "returned " + std::to_string(answers.returned()) + ":";
           for (const std::string& answer : got) sizes += " " + std::to_string(answer.size());
           return sizes;
         }();
  const std::string want = Answers::Pattern(kSize);
  int whole = 0;
  for (const std::string& answer : got) {
    if (refused(answer)) continue;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(BodyOf(answer).find(want), std::string::npos);
    ++whole;
  }
  EXPECT_GE(whole, 1);
  EXPECT_EQ(answers.returned(), whole);
}

}  // namespace
}  // namespace pluvo::httpserver
