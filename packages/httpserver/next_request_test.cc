// The requests after the first on a kept-alive connection, over real loopback sockets: a
// worker serves the ones whose bytes it already holds, in order, and gives the connection
// back to the event loop otherwise; the loop hands it to a worker again once the next
// request is in, closes it when it stays idle too long, and lets a next request trickle in
// without holding a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

constexpr auto kEchoWait = milliseconds(10000);

// Answers "<method> <path> <body>|": the bar ends every answer, so that a client reading
// answers one after another can tell them apart.
Handler EchoLine() {
  return [](Request& req, ResponseWriter& w) {
    Result<std::string_view> body = req.Body();
    std::string text = req.Method() + " " + req.Path();
    if (body.ok() && !body->empty()) text += " " + std::string(*body);
    w.Write(text + "|").Ignore();
  };
}

std::string GetHead(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// The body of the next answer on the connection, or what came when it is not a whole 200.
std::string NextEchoed(RawClient& client) {
  std::string answer = client.ReadUntil("|", kEchoWait);
  size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || body == std::string::npos ||
      answer.back() != '|') {
    return "no answer: " + answer;
  }
  return answer.substr(body + 4, answer.size() - body - 5);
}

TEST(NextRequestTest, PipelinedBytesAreServedInOrderBeforeAndAfterTheHandBack) {
  struct Step {
    std::string send;
    std::vector<std::string> answers;  // those that must come before the next step
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"whole requests in one send",
       {{GetHead("/a") + GetHead("/b") + GetHead("/c"), {"GET /a", "GET /b", "GET /c"}}}},
      {"a next head split after the answer",
       {{GetHead("/a") + "GET /b HTTP/1.1\r\nHo", {"GET /a"}}, {"st: x\r\n\r\n", {"GET /b"}}}},
      {"a next body split after the answer",
       {{GetHead("/a") + "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc", {"GET /a"}},
        {"def", {"POST /b abcdef"}}}},
      {"a body with the next request right behind it",
       {{"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz" + GetHead("/b"),
         {"POST /a xyz", "GET /b"}}}},
      {"a chunked body with the next request right behind it",
       {{"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n" +
             GetHead("/b"),
         {"POST /a xyz", "GET /b"}}}},
      {"a next request sent once the answer was read",
       {{GetHead("/a"), {"GET /a"}}, {GetHead("/b"), {"GET /b"}}}},
  };
  ServerOptions options;
  options.max_workers = 2;
  TestServer server(EchoLine(), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    for (const Step& step : c.steps) {
      ASSERT_TRUE(client.Send(step.send));
      for (const std::string& want : step.answers) EXPECT_EQ(NextEchoed(client), want);
    }
    // The connection goes on after them.
    ASSERT_TRUE(client.Send(GetHead("/end")));
    EXPECT_EQ(NextEchoed(client), "GET /end");
  }
}

TEST(NextRequestTest, EveryRequestOfManyKeptAliveClientsIsAnsweredOnFewWorkers) {
  // Each answer goes back to the event loop before its client sends the next request, so
  // every request crosses the hand-back; one that is lost there never gets its answer.
  constexpr int kClients = 8;
  constexpr int kRequests = 200;
  ServerOptions options;
  options.max_workers = 2;
  TestServer server(EchoLine(), options);
  std::vector<int> answered(kClients, 0);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        RawClient client(server.port());
        for (int n = 0; n < kRequests; ++n) {
          const std::string path = "/" + std::to_string(i) + "/" + std::to_string(n);
          if (!client.Send(GetHead(path)) || NextEchoed(client) != "GET " + path) return;
          ++answered[i];
        }
      });
    }
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], kRequests) << "client " << i;
}

TEST(NextRequestTest, ANextRequestThatTricklesInHoldsNoWorker) {
  ServerOptions options;
  options.max_workers = 1;
  TestServer server(EchoLine(), options);
  RawClient slow(server.port());
  ASSERT_TRUE(slow.Send(GetHead("/first")));
  ASSERT_EQ(NextEchoed(slow), "GET /first");

  const std::string next = GetHead("/second");
  ASSERT_TRUE(slow.Send(next.substr(0, 10)));
  // The only worker is free while that head is on its way.
  RawClient other(server.port());
  ASSERT_TRUE(other.Send(GetHead("/other")));
  EXPECT_EQ(NextEchoed(other), "GET /other");

  for (char byte : next.substr(10)) ASSERT_TRUE(slow.Send(std::string(1, byte)));
  EXPECT_EQ(NextEchoed(slow), "GET /second");
  ASSERT_TRUE(slow.Send(GetHead("/third")));
  EXPECT_EQ(NextEchoed(slow), "GET /third");
}

TEST(NextRequestTest, WhatAHandlerReleasesAfterTheAnswerIsFreedOnceTheConnectionWaitsAgain) {
  // The held data's release waits for the client to have the answer and the next request's
  // answer: a release before the answer went out, or one that kept the connection from its
  // next request, would wait in vain and report it.
  struct Gate {
    std::promise<void> answered;
    std::atomic<bool> released{false};
    std::atomic<bool> in_time{false};
  };
  auto gate = std::make_shared<Gate>();
  std::shared_future<void> answered = gate->answered.get_future().share();
  Handler handler = [gate, answered](Request& req, ResponseWriter& w) {
    if (req.Path() == "/write") {
      std::shared_ptr<const void> held(new int(0), [gate, answered](const int* p) {
        delete p;
        gate->in_time = answered.wait_for(kEchoWait) == std::future_status::ready;
        gate->released = true;
      });
      w.ReleaseAfterAnswer(std::move(held));
    }
    w.Write(req.Path() + "|").Ignore();
  };
  ServerOptions options;
  options.max_workers = 2;
  TestServer server(handler, options);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(GetHead("/write")));
  EXPECT_EQ(NextEchoed(client), "/write");
  ASSERT_TRUE(client.Send(GetHead("/read")));
  EXPECT_EQ(NextEchoed(client), "/read");
  gate->answered.set_value();
  ASSERT_TRUE(testsupport::Eventually([&] { return gate->released.load(); }));
  EXPECT_TRUE(gate->in_time);
}

TEST(NextRequestTest, AKeptAliveConnectionIdlePastItsTimeOutIsClosed) {
  struct Case {
    std::string name;
    std::string sent;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"after one answer", GetHead("/a"), {"GET /a"}},
      {"after pipelined answers", GetHead("/a") + GetHead("/b"), {"GET /a", "GET /b"}},
  };
  ServerOptions options;
  options.max_workers = 1;
  options.idle_timeout = milliseconds(300);
  TestServer server(EchoLine(), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient idle(server.port());
    ASSERT_TRUE(idle.Send(c.sent));
    for (const std::string& want : c.answers) ASSERT_EQ(NextEchoed(idle), want);
    const auto answered = Clock::now();
    // Waiting for its next request takes no worker: another client is served meanwhile.
    RawClient other(server.port());
    ASSERT_TRUE(other.Send(GetHead("/other")));
    EXPECT_EQ(NextEchoed(other), "GET /other");
    EXPECT_TRUE(idle.ClosedByPeer(milliseconds(5000)));
    EXPECT_GE(Clock::now() - answered, milliseconds(250));
  }
  PLUVO_EXPECT_EVENTUALLY(server.server().OpenConnections() == 0);
}

}  // namespace
}  // namespace pluvo::httpserver
