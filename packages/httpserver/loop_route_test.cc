// Routes whose handlers run on the event loop (RouteOptions::on_loop), over real loopback
// sockets: they are answered while every worker is held, run the whole middleware chain,
// keep their place in a pipeline beside requests that go to a worker (those with a body
// among them), and their connections still time out; a handler that throws answers 500.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

constexpr auto kLoopWait = milliseconds(10000);

std::string LoopGet(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// The body of the next answer, or what came when it is not a whole 200.
std::string NextLoopAnswer(RawClient& client) {
  std::string answer = client.ReadUntil("|", kLoopWait);
  size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || body == std::string::npos ||
      answer.back() != '|') {
    return "no answer: " + answer;
  }
  return answer.substr(body + 4, answer.size() - body - 5);
}

// A router with /loop/:name on the loop and /work/:name on workers, both for GET and POST,
// answering "<where> <method> <name> <body>|"; /work/hold waits until released. Every
// answer passes a router-wide middleware that stamps it after the handler ran.
struct LoopRoutes {
  LoopRoutes() {
    router.Use([](Request& req, ResponseWriter& w, const Next& next) {
      w.Header().Set("X-Route", req.RoutePattern());
      next();
    });
    auto echo = [](std::string where) {
      return [where](Request& req, ResponseWriter& w) {
        std::string text = where + " " + req.Method() + " " + req.Param("name");
        Result<std::string_view> body = req.Body();
        if (body.ok() && !body->empty()) text += " " + std::string(*body);
        w.Write(text + "|").Ignore();
      };
    };
    for (const char* method : {"GET", "POST"}) {
      router.Handle(method, "/loop/:name", echo("loop"), {.on_loop = true});
      router.Handle(method, "/work/:name", echo("work"));
    }
    router.Get("/work/hold/:name", [this](Request& req, ResponseWriter& w) {
      held.Fire();
      if (!release.WaitOrEnd(req.Context())) return;
      w.Write("held " + req.Param("name") + "|").Ignore();
    });
    router.Get("/loop-throws", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); },
               {.on_loop = true});
  }
  ServerOptions Options(size_t workers) {
    ServerOptions options;
    options.max_workers = workers;
    options.on_loop = router.AsLoopCheck();
    return options;
  }
  Router router;
  OneShot held;
  OneShot release;
};

TEST(LoopRouteTest, IsAnsweredWhileEveryWorkerIsHeld) {
  LoopRoutes f;
  TestServer server(f.router.AsHandler(), f.Options(1));
  RawClient holder(server.port());
  ASSERT_TRUE(holder.Send(LoopGet("/work/hold/h")));
  f.held.Wait();

  RawClient client(server.port());
  ASSERT_TRUE(client.Send(LoopGet("/loop/a")));
  EXPECT_EQ(NextLoopAnswer(client), "loop GET a");
  // Kept alive: the next one on the same connection too.
  ASSERT_TRUE(client.Send(LoopGet("/loop/b")));
  EXPECT_EQ(NextLoopAnswer(client), "loop GET b");

  f.release.Fire();
  EXPECT_EQ(NextLoopAnswer(holder), "held h");
}

TEST(LoopRouteTest, PipelinedRequestsAreAnsweredInOrderWhereverTheyRun) {
  struct Case {
    std::string name;
    std::string sent;
    std::vector<std::string> answers;
  };
  const std::string post_loop = "POST /loop/p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz";
  const std::vector<Case> cases = {
      {"loop routes only",
       LoopGet("/loop/a") + LoopGet("/loop/b") + LoopGet("/loop/c"),
       {"loop GET a", "loop GET b", "loop GET c"}},
      {"a worker route between loop routes",
       LoopGet("/loop/a") + LoopGet("/work/b") + LoopGet("/loop/c"),
       {"loop GET a", "work GET b", "loop GET c"}},
      // A body is read on a worker, even for a loop route.
      {"a loop route with a body",
       LoopGet("/loop/a") + post_loop + LoopGet("/loop/c"),
       {"loop GET a", "loop POST p xyz", "loop GET c"}},
      {"a loop route behind a worker route",
       LoopGet("/work/a") + LoopGet("/loop/b"),
       {"work GET a", "loop GET b"}},
  };
  LoopRoutes f;
  TestServer server(f.router.AsHandler(), f.Options(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.sent));
    for (const std::string& want : c.answers) EXPECT_EQ(NextLoopAnswer(client), want);
    ASSERT_TRUE(client.Send(LoopGet("/loop/end")));
    EXPECT_EQ(NextLoopAnswer(client), "loop GET end");
  }
}

TEST(LoopRouteTest, TheChainRunsWholeAndAThrowAnswers500) {
  LoopRoutes f;
  TestServer server(f.router.AsHandler(), f.Options(1));
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(LoopGet("/loop/a")));
  std::string answer = client.ReadUntil("|", kLoopWait);
  EXPECT_NE(answer.find("X-Route: /loop/:name\r\n"), std::string::npos) << answer;

  ASSERT_TRUE(client.Send(LoopGet("/loop-throws")));
  answer = client.ReadUntil("Internal Server Error", kLoopWait);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
  // The loop goes on serving.
  RawClient next(server.port());
  ASSERT_TRUE(next.Send(LoopGet("/loop/b")));
  EXPECT_EQ(NextLoopAnswer(next), "loop GET b");
}

TEST(LoopRouteTest, AConnectionIdleAfterALoopAnswerTimesOut) {
  LoopRoutes f;
  ServerOptions options = f.Options(1);
  options.idle_timeout = milliseconds(300);
  TestServer server(f.router.AsHandler(), options);
  RawClient idle(server.port());
  ASSERT_TRUE(idle.Send(LoopGet("/loop/a") + LoopGet("/loop/b")));
  ASSERT_EQ(NextLoopAnswer(idle), "loop GET a");
  ASSERT_EQ(NextLoopAnswer(idle), "loop GET b");
  EXPECT_TRUE(idle.ClosedByPeer(milliseconds(5000)));
  EXPECT_TRUE(testsupport::Eventually([&] { return server.server().OpenConnections() == 0; }));
}

}  // namespace
}  // namespace pluvo::httpserver
