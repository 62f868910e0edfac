/*
 * Tests the router's matching, refusals, middleware order, body limits and event-loop check. Where
 * answers matter, a test serves router.AsHandler() from a TestServer and sends requests with an
 * httplib client over the loopback address; the refusal and loop tests ask the Router directly.
 * Echo turns the matched pattern and its captures into the response body, and Trace lists chain
 * members as they run, so both can be compared as plain strings. Routes are registered before the
 * server starts, because the first request closes the table.
 */
#include "packages/httpserver/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using testing::TestServer;

// Answers "pattern|name=value|..." so a test sees which route matched with what.
Handler Echo() {
  return [](Request& req, ResponseWriter& w) {
    std::string out = req.RoutePattern();
    for (const auto& [name, value] : req.Params()) out += "|" + name + "=" + value;
    w.Write(out).Ignore();
  };
}

struct MatchCase {
  std::string method;
  std::string path;
  int status;
  std::string body;
};

TEST(RouterTest, MatchesLiteralsBeforeParametersBeforeCatchAlls) {
  Router router;
  RouteGroup api = router.Group("/api/v1");
  api.Get("/projects", Echo());
  api.Post("/projects/import", Echo());
  api.Post("/projects/:projectId/archive", Echo());
  api.Get("/projects/:projectId", Echo());
  api.Get("/projects/:projectId/brief", Echo());
  api.Get("/files/*path", Echo());
  api.Get("/files/special", Echo());
  router.Get("/plugin-ui/:session/*asset", Echo());
  router.Get("/", Echo());
  // The body "none" differs from the router's built-in 404 text, so a pass also shows that this
  // handler was the one that ran.
  router.NoRoute([](Request&, ResponseWriter& w) {
    w.WriteHeader(404);
    w.Write("none").Ignore();
  });
  // A refused route is only recorded, and without this check it would show up later as a puzzling
  // 404.
  ASSERT_FALSE(router.Err());
  TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());

  // A trailing slash adds an empty segment: "/files/" gives the catch-all something to match,
  // while "/projects/p1/" leaves a segment that no route takes. The HEAD case expects an empty
  // body although the handler writes "none", since a response to HEAD carries no body.
  const std::vector<MatchCase> cases = {
      {"GET", "/", 200, "/"},
      {"GET", "/api/v1/projects", 200, "/api/v1/projects"},
      {"POST", "/api/v1/projects/import", 200, "/api/v1/projects/import"},
      // The literal branch fails further down, so the parameter branch is taken.
      {"POST", "/api/v1/projects/import/archive", 200,
       "/api/v1/projects/:projectId/archive|projectId=import"},
      {"GET", "/api/v1/projects/p1", 200, "/api/v1/projects/:projectId|projectId=p1"},
      {"GET", "/api/v1/projects/p1/brief", 200, "/api/v1/projects/:projectId/brief|projectId=p1"},
      // A parameter may match an empty segment; the guard above it decides what that means.
      {"GET", "/api/v1/projects//brief", 200, "/api/v1/projects/:projectId/brief|projectId="},
      {"GET", "/api/v1/files/special", 200, "/api/v1/files/special"},
      {"GET", "/api/v1/files/a/b.png", 200, "/api/v1/files/*path|path=/a/b.png"},
      {"GET", "/api/v1/files/", 200, "/api/v1/files/*path|path=/"},
      {"GET", "/api/v1/files", 404, "none"},
      {"GET", "/plugin-ui/s1/index.html", 200,
       "/plugin-ui/:session/*asset|session=s1|asset=/index.html"},
      {"GET", "/api/v1/projects/p1/", 404, "none"},
      {"PUT", "/api/v1/projects/p1", 404, "none"},
      // HEAD is a method of its own.
      {"HEAD", "/api/v1/projects", 404, ""},
      {"GET", "/API/v1/projects", 404, "none"},
  };
  for (const MatchCase& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    auto res = client.send(request);
    // Stops the test when no response came, because res is dereferenced next; the EXPECT lines let
    // the remaining cases run.
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }
}

TEST(RouterTest, RefusesConflictingRegistrations) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> routes;  // method, pattern
  };
  // In "two parameter names" the POST route goes into a separate tree and plays no part; the third
  // route is refused because the GET node below "a" already calls its parameter "id".
  const std::vector<Case> cases = {
      {"repeat", {{"GET", "/a/:id"}, {"GET", "/a/:id"}}},
      {"two parameter names", {{"GET", "/a/:id"}, {"POST", "/a/x"}, {"GET", "/a/:key/b"}}},
      {"catch-all not last", {{"GET", "/a/*rest/b"}}},
      {"catch-all renamed", {{"GET", "/a/*one"}, {"GET", "/a/*two"}}},
      {"no leading slash", {{"GET", "a/b"}}},
      {"unnamed parameter", {{"GET", "/a/:"}}},
  };
  for (const Case& c : cases) {
    // Err() keeps the first refusal, so a router shared between cases would let one failure pass
    // for all that follow.
    Router router;
    for (const auto& [method, pattern] : c.routes) router.Handle(method, pattern, Echo());
    EXPECT_TRUE(router.Err()) << c.name;
  }
  // The accepted counterpart: "/a/:id" and "/a/:id/b" share one parameter node under the same
  // name, and a literal may stand beside it.
  Router fine;
  fine.Get("/a/:id", Echo());
  fine.Post("/a/:other", Echo());  // another method has a tree of its own
  fine.Get("/a/:id/b", Echo());
  fine.Get("/a/literal", Echo());
  EXPECT_FALSE(fine.Err());
  // Sharing nodes in a tree does not lower the count, since each accepted registration appends a
  // route.
  EXPECT_EQ(fine.RouteCount(), 4u);
}

// Each member records its name before and after the rest of the chain.
class Trace {
 public:
  // The middleware keeps a pointer to this Trace, so the Trace must outlive the server that runs
  // it. With stop set it answers 403 without calling next and leaves no closing entry.
  Middleware Member(std::string name, bool stop = false) {
    return [this, name, stop](Request& req, ResponseWriter& w, const Next& next) {
      Add(name + ">" + req.RoutePattern());
      if (stop) {
        w.WriteHeader(403);
        return;
      }
      next();
      // Runs once the inner members have returned, so it sees their answer: status 201 with the
      // body "12345" is recorded as "first<201/5".
      Add(name + "<" + std::to_string(w.Status()) + "/" + std::to_string(w.BytesWritten()));
    };
  }
  void Add(std::string entry) {
    // Members may run on the server's threads while the test's own thread calls Take.
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Moving the list out leaves entries_ empty, so each request is compared with its own entries
    // only.
    return std::move(entries_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(RouterTest, RunsTheChainInOrderAndSeesTheAnswer) {
  Trace trace;
  Router router;
  router.Use(trace.Member("first"));
  RouteGroup api = router.Group("/api");
  // Registered before the group's Use below, so the route holds a copy of an empty list and
  // "group" is absent from its trace.
  api.Get("/before", [&](Request&, ResponseWriter& w) {
    trace.Add("handler");
    w.WriteHeader(201);
    w.Write("12345").Ignore();
  });
  api.Use(trace.Member("group"));
  api.Get("/after", [&](Request&, ResponseWriter& w) {
    trace.Add("handler");
    w.Write("ab").Ignore();
  });
  // Starts with a copy of the "group" member and adds "stop" for its own routes only.
  RouteGroup guarded = api.Group("/guarded");
  guarded.Use(trace.Member("stop", /*stop=*/true));
  // Its entry would appear in the trace if the chain went on past "stop".
  guarded.Get("/x", [&](Request&, ResponseWriter&) { trace.Add("never"); });
  // Installed after the routes, still runs for all of them.
  router.Use(trace.Member("second"));
  router.NoRoute([&](Request&, ResponseWriter& w) {
    trace.Add("no route");
    w.WriteHeader(404);
  });
  TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());

  ASSERT_TRUE(client.Get("/api/before"));
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"first>/api/before", "second>/api/before",
                                                    "handler", "second<201/5", "first<201/5"}));
  ASSERT_TRUE(client.Get("/api/after"));
  // Members close in reverse order, each seeing the 200 and the 2 bytes of "ab".
  EXPECT_EQ(trace.Take(),
            (std::vector<std::string>{"first>/api/after", "second>/api/after", "group>/api/after",
                                      "handler", "group<200/2", "second<200/2", "first<200/2"}));
  auto stopped = client.Get("/api/guarded/x");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 403);
  // "stop" has no closing entry, yet the members around it still finish and see the 403 with 0
  // bytes.
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"first>/api/guarded/x", "second>/api/guarded/x",
                                                    "group>/api/guarded/x", "stop>/api/guarded/x",
                                                    "group<403/0", "second<403/0", "first<403/0"}));
  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The pattern is empty when nothing matched, so the opening entries end at ">", and the group's
  // members do not run.
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"first>", "second>", "no route", "second<404/0",
                                                    "first<404/0"}));
}

TEST(RouterTest, AnyCoversNineMethods) {
  Router router;
  router.Any("/mcp", Echo());
  EXPECT_EQ(router.RouteCount(), 9u);
  TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  // CONNECT and TRACE are covered by the route count above and are not requested here.
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"}) {
    httplib::Request request;
    request.method = method;
    request.path = "/mcp";
    auto res = client.send(request);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200) << method;
  }
}

TEST(RouterTest, RoutesSetTheirOwnBodyLimit) {
  Router router;
  // Writes either the size or the error text, so the body of the answer tells whether the limit
  // was hit.
  auto read = [](Request& req, ResponseWriter& w) {
    Result<std::string_view> body = req.Body();
    w.Write(body.ok() ? "read " + std::to_string(body->size()) : body.error().Message()).Ignore();
  };
  // The same five bytes go to both routes: they exceed the 4 set here but fit the server's 8, so
  // only the route's option can explain the difference. Nine bytes then exceed the default.
  router.Post("/small", read, RouteOptions{.body_limit = 4});
  router.Post("/default", read);
  ServerOptions options;
  options.default_body_limit = 8;
  TestServer server(router.AsHandler(), options);
  httplib::Client client("127.0.0.1", server.port());
  auto small = client.Post("/small", "12345", "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "http: request body too large");
  auto fits = client.Post("/default", "12345", "text/plain");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "read 5");
  auto large = client.Post("/default", "123456789", "text/plain");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body, "http: request body too large");
}

TEST(RouterTest, TellsWhichRequestsTakeALoopRoute) {
  Router router;
  RouteGroup api = router.Group("/api/v1");
  api.Get("/health", Echo(), {.on_loop = true});
  api.Get("/projects/:projectId", Echo(), {.on_loop = true});
  api.Get("/projects/import", Echo());
  api.Post("/health", Echo());
  api.Get("/files/*path", Echo(), {.on_loop = true});
  ASSERT_FALSE(router.Err());
  // No server is needed, and asking the check does not mark the router as serving.
  const LoopCheck on_loop = router.AsLoopCheck();
  // HEAD on "/health" is false because no HEAD route exists, and "/health/x" because nothing is
  // registered below that literal.
  const struct {
    std::string method;
    std::string path;
    bool want;
  } cases[] = {
      {"GET", "/api/v1/health", true},
      {"POST", "/api/v1/health", false},
      {"HEAD", "/api/v1/health", false},
      {"GET", "/api/v1/projects/p1", true},
      // The literal route wins, and it runs on a worker.
      {"GET", "/api/v1/projects/import", false},
      {"GET", "/api/v1/files/a/b", true},
      {"GET", "/api/v1/health/x", false},
      {"GET", "/nowhere", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_loop(c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace pluvo::httpserver
