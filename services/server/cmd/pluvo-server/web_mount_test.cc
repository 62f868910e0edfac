/*
 * Tests the mount first as a plain function of its two paths, then behind a live server, where an
 * inner handler or router reports what reached it. Requests whose exact bytes or timing matter,
 * such as escaped targets and half-sent bodies, are written through RawClient, while simple ones
 * go through httplib. Handlers run on the server's threads, so the recording test shares its state
 * under a mutex and the body test counts with atomics. State captured by reference is declared
 * before the server, so it is still there while the server shuts down.
 */
#include "services/server/cmd/pluvo-server/web_mount.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/process_threads.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::cmd {
namespace {

TEST(MountedWebHandlerTest, AcceptsOnlyDistinctNonOverlappingRootPaths) {
  struct Case {
    std::string web;
    std::string api;
    bool ok;
  };
  // "/studio-api" is accepted beside "/studio" although the text overlaps, because both get a "/"
  // before they are compared: "/studio-api/" does not start with "/studio/", whereas
  // "/studio/api/" does.
  const Case cases[] = {
      {"/studio/", "/studio-api", true},  // one trailing "/" of the web base is dropped
      {"/studio", "/api-gw/v2", true},
      {"", "", true},
      {"/studio", "/studio/api", false},  // the API base lies inside the web base
      {"/studio/api", "/studio", false},
      {"/studio", "/studio", false},
      {"/", "/api", false},
      {"/studio", "/api/", false},
      {"/studio", "", false},  // one path without the other
      {"", "/api", false},
      {"studio", "/api", false},
      {"/studio//x", "/api", false},
      {"/studio/../x", "/api", false},
      {"/st%75dio", "/api", false},
      {"/studio", "/a?b", false},
      {"/studio", "/a#b", false},
      {"/stu\\dio", "/api", false},
  };
  for (const Case& c : cases) {
    Result<httpserver::Handler> got =
        MountedWebHandler([](httpserver::Request&, httpserver::ResponseWriter&) {}, c.web, c.api);
    EXPECT_EQ(got.ok(), c.ok) << c.web << " " << c.api;
    if (!got.ok()) {
      // One message covers every refusal, so a row shows that the pair is refused but not by which
      // rule. "/studio//x" and "/studio/../x" fail because Clean would change them, "/st%75dio"
      // because of its "%".
      EXPECT_EQ(got.error().Message(), kInvalidMountPaths);
    }
  }
}

// The answer's head and body to a GET of target exactly as written.
std::string RawGet(int port, const std::string& target) {
  httpserver::testing::RawClient client(port);
  // The target goes out unescaped and unnormalized, which the escape cases depend on. "Connection:
  // close" has the server end the connection after its answer, so reading to the end need not wait
  // for a timeout.
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return client.ReadAll(std::chrono::seconds(5));
}

// What the application behind the mount saw.
struct Seen {
  // Guards the fields below, which the handler writes on a server thread and the test reads on its
  // own.
  std::mutex mu;
  std::string path;
  std::string target;
  std::string query_y;
  std::string body;
};

TEST(MountedWebHandlerTest, MapsThePrefixesOntoTheApplicationsOwnPaths) {
  Seen seen;
  httpserver::Handler inner = [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // The body is read before the lock is taken, so a body still on its way does not hold up a
    // reader of seen.
    Result<std::string_view> body = req.Body();
    std::lock_guard lock(seen.mu);
    seen.path = req.Path();
    seen.target = req.Target();
    seen.query_y = req.Query("y");
    // A failed read is recorded as its message in angle brackets, so it shows up in a failed
    // comparison instead of looking like an empty body.
    seen.body = body.ok() ? std::string(*body) : "<" + body.error().Message() + ">";
    w.WriteHeader(200);
    w.Write("inner").Ignore();
  };
  Result<httpserver::Handler> mounted = MountedWebHandler(inner, "/studio/", "/studio-api");
  PLUVO_ASSERT_OK(mounted);
  httpserver::testing::TestServer server(*mounted);

  std::string redirect = RawGet(server.port(), "/studio?tab=a%20b&x=1");
  EXPECT_EQ(redirect.rfind("HTTP/1.1 308", 0), 0u) << redirect;
  // The query is copied undecoded: "%20" must still be "%20" in the Location header.
  EXPECT_NE(redirect.find("Location: /studio/?tab=a%20b&x=1\r\n"), std::string::npos) << redirect;

  struct Case {
    std::string request;
    std::string path;
    std::string target;
    std::string query_y;
  };
  // "/studio-api" has 11 characters, so "/studio-api/projects" leaves "/projects", which is put
  // behind "/api/v1". The target keeps "y=a+b%21" as sent while the query value is decoded to "a
  // b!". "/studio-apis/x" passes through unmapped, since the prefix has to end at a "/".
  const Case cases[] = {
      {"/studio-api/projects?x=1&y=a+b%21", "/api/v1/projects", "/api/v1/projects?x=1&y=a+b%21",
       "a b!"},
      {"/studio-api", "/api/v1", "/api/v1", ""},
      {"/studio-api/a%20b", "/api/v1/a b", "/api/v1/a%20b", ""},
      {"/studio/index.html", "/index.html", "/index.html", ""},
      {"/studio/", "/", "/", ""},
      {"/api/v1/health?y=1", "/api/v1/health", "/api/v1/health?y=1", "1"},
      {"/studio-apis/x", "/studio-apis/x", "/studio-apis/x", ""},
  };
  for (const Case& c : cases) {
    std::string answer = RawGet(server.port(), c.request);
    // The blank line ends the head, so "inner" right behind it proves that the application wrote
    // the body.
    EXPECT_NE(answer.find("\r\n\r\ninner"), std::string::npos) << answer;
    // Released at the end of each round. If it were still held during the next RawGet, the handler
    // would block on it and no answer would come.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.path, c.path) << c.request;
    EXPECT_EQ(seen.target, c.target) << c.request;
    EXPECT_EQ(seen.query_y, c.query_y) << c.request;
  }

  httplib::Client client("127.0.0.1", server.port());
  // A body reaches the application through the mapped request.
  const std::string payload(300 * 1024, 'z');
  httplib::Result posted = client.Post("/studio-api/upload", payload, "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  // Taken only after the POST has returned, because the handler needs the same mutex to finish.
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.path, "/api/v1/upload");
  EXPECT_EQ(seen.body, payload);
}

// Bodies behind the mount arrive as they would without it: a handler that reads its body
// whole gets it gathered, one that receives it gets its pieces, and no thread waits for a
// client that stopped sending halfway.
TEST(MountedWebHandlerTest, ForwardedBodiesHoldNoThreadWhileTheyArrive) {
  std::atomic<int> deferred{0};
  std::atomic<int> receiving{0};
  httpserver::Router router;
  // Wraps both routes. The check runs after next() has returned, so a request is counted once its
  // call chain has given the thread back with the answer still open.
  router.Use(
      [&](httpserver::Request&, httpserver::ResponseWriter& w, const httpserver::Next& next) {
        next();
        if (w.Deferred()) ++deferred;
      });
  router.Post("/api/v1/whole", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    Result<std::string_view> body = req.Body();
    if (!body.ok()) return w.WriteHeader(400);
    // The size shows that nothing was lost, and the first four bytes that the start of the body
    // was kept.
    w.Write("whole " + std::to_string(body->size()) + " " + std::string(body->substr(0, 4)))
        .Ignore();
  });
  router.Post(
      "/api/v1/pieces",
      [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
        ++receiving;
        // Shared by both callbacks, which run after this handler has returned; a local variable
        // would be gone by then.
        auto size = std::make_shared<size_t>(0);
        req.ReceiveBody(
            w,
            [size](std::string_view piece) {
              *size += piece.size();
              return Error();
            },
            [size](const Error& err, httpserver::Request& req, httpserver::ResponseWriter& w) {
              // Reading the path here shows that the forwarded request is still alive when its
              // body ends, and that it carries the mapped path.
              w.Write((err ? err.Message() : "pieces " + std::to_string(*size)) + " at " +
                      req.Path())
                  .Ignore();
            });
      },
      {.receives_body = true});
  Result<httpserver::Handler> mounted =
      MountedWebHandler(router.AsHandler(), "/studio", "/studio-api");
  PLUVO_ASSERT_OK(mounted);
  httpserver::ServerOptions options;
  // Far fewer workers than the 30 clients below: if a stalled body held its worker, four clients
  // would use them all up.
  options.max_workers = 4;
  httpserver::testing::TestServer server(*mounted, options);
  auto head = [](const std::string& path, size_t length) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // A complete request goes first, so that threads started on first use are already part of the
  // count taken below.
  httpserver::testing::RawClient warm(server.port());
  ASSERT_TRUE(warm.Send(head("/studio-api/whole", 4) + "warm"));
  ASSERT_NE(warm.ReadUntil("whole 4 warm", std::chrono::seconds(5)).find("200 OK"),
            std::string::npos);
  const size_t before = httpserver::testing::ProcessThreads();

  constexpr int kClients = 30;
  // Each client sends 1,150,976 of 2,097,152 bytes and then stops, which leaves 946,176
  // outstanding.
  constexpr size_t kFirst = (1 << 20) + (100 << 10);
  constexpr size_t kBody = 2 << 20;
  std::vector<std::unique_ptr<httpserver::testing::RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<httpserver::testing::RawClient>(server.port()));
    const std::string path = i % 2 == 0 ? "/studio-api/whole" : "/studio-api/pieces";
    ASSERT_TRUE(clients.back()->Send(head(path, kBody) + std::string(kFirst, 'b')));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return deferred.load() == kClients; },
                                      std::chrono::seconds(30)))
      << deferred.load() << " of " << kClients << " left their bodies to the event loop";
  // Only the 15 odd-numbered clients use the receiving route, and their handlers have started
  // although their bodies are incomplete.
  EXPECT_EQ(receiving.load(), kClients / 2);
  // The slack of 4 matches max_workers; one thread per waiting body would add about 30.
  EXPECT_LE(httpserver::testing::ProcessThreads(), before + 4);

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->Send(std::string(kBody - kFirst, 'e')));
    const std::string want = i % 2 == 0 ? "whole " + std::to_string(kBody) + " bbbb"
                                        : "pieces " + std::to_string(kBody) + " at /api/v1/pieces";
    // Reads up to the expected text, not to the end of the stream, since these requests leave the
    // connection open.
    std::string answer = clients[i]->ReadUntil(want, std::chrono::seconds(10));
    EXPECT_NE(answer.find(want), std::string::npos) << answer.substr(0, 300);
  }
}

TEST(MountedWebHandlerTest, WithoutPathsTheApplicationAnswersDirectly) {
  int calls = 0;
  httpserver::Handler inner = [&](httpserver::Request&, httpserver::ResponseWriter& w) {
    ++calls;
    w.WriteHeader(204);
  };
  Result<httpserver::Handler> mounted = MountedWebHandler(inner, "", "");
  PLUVO_ASSERT_OK(mounted);
  httpserver::testing::TestServer server(*mounted);
  httplib::Client client("127.0.0.1", server.port());
  // With a mount at "/studio" this path would answer 308. The 204 and the single call show that no
  // mapping is in place.
  httplib::Result res = client.Get("/studio");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pluvo::cmd
