/*
 * Exercises the system handlers over loopback HTTP, and some of the services behind them by direct
 * calls. The HTTP tests build handler groups from real services or small fakes, bind them to short
 * paths with Route, call Start, and then check status and envelope. Announcements get their
 * upstream from a fake server with canned answers, so good, refused and malformed replies can be
 * told apart. The direct tests cover what the HTTP answers hide, such as the exact error text and
 * how availability is worked out.
 */
#include "services/server/internal/http/system/endpoints.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/loopback_routes.h"
#include "packages/base/testing/refusing_port.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::http::system {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using nlohmann::ordered_json;

// A stand-in for the online business service: one fixed answer per path.
class FakeBusinessService {
 public:
  // Sets or replaces the answer for a path. The lock is needed because the route's handler reads
  // the same map while serving.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::string URL() const { return server_.URL("/"); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  // Declared last because its handler uses the mutex and the map: they exist before the server
  // does and are destroyed after it.
  testsupport::LoopbackRoutes server_{
      {{"GET", ".*", [this](const testsupport::RoutedRequest& req, testsupport::RoutedAnswer& res) {
          std::lock_guard lock(mu_);
          auto it = answers_.find(req.path);
          // A path without a canned answer gets 404, so a client that builds a wrong URL fails
          // instead of receiving some other path's data.
          if (it == answers_.end()) {
            res.status = 404;
            return;
          }
          res.status = it->second.first;
          res.Content(it->second.second, "application/json");
        }}}};
};

// Holds one router and one server per test. A test registers its routes first and then calls
// Start, after which Get and Post can be used; before that server_ is null.
class SystemEndpointsTest : public ::testing::Test {
 protected:
  template <typename F>
  void Route(const std::string& method, const std::string& path, F handle) {
    // The handler is copied into the route, so each route keeps its own copy of the group it
    // calls.
    auto fn = [handle](Request& req, ResponseWriter& w) { handle(req, w); };
    // Only GET and POST are bound; another method name would register nothing.
    if (method == "GET") router_.Root().Get(path, fn);
    if (method == "POST") router_.Root().Post(path, fn);
  }
  void Start() { server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler()); }

  // Each request uses a fresh client, so no connection or header carries over from one check to
  // the next.
  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Get(path);
  }
  httplib::Result Post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Post(path, headers, body, "application/json");
  }

  // Declared before server_, so the router outlives the server built from its handler.
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
};

TEST_F(SystemEndpointsTest, AnnouncementsAnswerTheServiceOr502) {
  FakeBusinessService business;
  // The service's way of saying that there is no announcement: code "0" with null data.
  business.Answer("/api/v1/public/apps/pluvo/announcements/latest", 200,
                  R"({"code":"0","message":"ok","data":null,"traceId":"t"})");
  // Two good items and one whose id is only a space, to show that a single bad item spoils the
  // list.
  business.Answer("/api/v1/public/apps/pluvo/announcements", 200,
                  R"({"code":"0","data":[{"id":"a1","title":"t"},{"id":"a2"},{"id":" "}]})");
  testsupport::RefusingPort nowhere;
  FakeBusinessService refusing;
  // The HTTP status is 200 here, so the refusal shows only in the code field of the body.
  refusing.Answer("/api/v1/public/apps/pluvo/announcements/latest", 200,
                  R"({"code":"40001","message":"  app unknown  ","data":null})");
  refusing.Answer("/api/v1/public/apps/pluvo/announcements", 503, "down");

  Announcements live(service::announcement::NewService(business.URL()));
  Announcements down(service::announcement::NewService(nowhere.Origin()));
  Announcements refused(service::announcement::NewService(refusing.URL()));
  Announcements unset(service::announcement::NewService(""));
  Route("GET", "/live/latest", [live](Request& r, ResponseWriter& w) { live.HandleLatest(r, w); });
  Route("GET", "/live/list", [live](Request& r, ResponseWriter& w) { live.HandleList(r, w); });
  Route("GET", "/down/list", [down](Request& r, ResponseWriter& w) { down.HandleList(r, w); });
  Route("GET", "/refused/latest",
        [refused](Request& r, ResponseWriter& w) { refused.HandleLatest(r, w); });
  Route("GET", "/refused/list",
        [refused](Request& r, ResponseWriter& w) { refused.HandleList(r, w); });
  Route("GET", "/unset/latest",
        [unset](Request& r, ResponseWriter& w) { unset.HandleLatest(r, w); });
  Start();

  httplib::Result latest = Get("/live/latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 200);
  ordered_json body = ordered_json::parse(latest->body);
  // Checked first because operator[] on a mutable JSON object inserts a null for a missing key,
  // and the null check below would then pass for an answer without data.
  ASSERT_TRUE(body.contains("data"));
  EXPECT_TRUE(body["data"].is_null());

  // The third item has a blank id, so the whole list fails; so do a refused connection, a
  // code other than "0", a failing status and a missing base URL.
  for (const char* path :
       {"/live/list", "/down/list", "/refused/latest", "/refused/list", "/unset/latest"}) {
    httplib::Result res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 502) << path;
    // The five causes look the same to the client; the text that tells them apart is checked in
    // the next test.
    EXPECT_EQ(ordered_json::parse(res->body)["message"], "公告暂时无法加载") << path;
  }
}

// Calls the announcement client directly, since the handler replaces its error text with one fixed
// message.
TEST(AnnouncementClientTest, ErrorsNameTheCause) {
  FakeBusinessService business;
  business.Answer("/api/v1/public/apps/pluvo/announcements", 200,
                  R"({"code":"0","data":[{"id":"a1"},{"id":"a2"},{"id":""}]})");
  business.Answer("/api/v1/public/apps/pluvo/announcements/latest", 200,
                  R"({"code":"9","message":"  quota  ","data":null})");
  // The doubled slash must be stripped from the base URL, or joining the path would miss the fake
  // server's canned answers.
  auto client = service::announcement::NewService(business.URL() + "//");
  EXPECT_NE(client->base_url().back(), '/');
  // Items are counted from zero: "a1" is 0, "a2" is 1, and the blank id is item 2.
  EXPECT_EQ(client->List(Context::Background()).error().Message(),
            "decoding announcements: item 2 is missing announcement id");
  // The service's message "  quota  " is trimmed before it is put into the error.
  EXPECT_EQ(client->Latest(Context::Background()).error().Message(),
            "requesting announcements: quota");
  // A base URL of nothing but blanks counts as not configured.
  EXPECT_EQ(service::announcement::NewService("  ")->List(Context::Background()).error().Message(),
            "kolvane API base URL is not configured");
}

// Gives fixed counts, so the JSON answer can be compared as a whole.
class FixedTasks : public service::activity::ActiveTaskSnapshotService {
 public:
  Result<service::activity::Snapshot> Snapshot(const Context&) const override {
    return service::activity::Snapshot{.agent_tasks = 2, .generation_tasks = 3, .total = 5};
  }
};

TEST_F(SystemEndpointsTest, ActiveTasksAnswerTheSnapshotUncached) {
  ActiveTasks tasks(std::make_shared<FixedTasks>());
  // A real activity service without its two readers, whose snapshot therefore fails.
  ActiveTasks broken(std::make_shared<service::activity::Service>(nullptr, nullptr));
  Route("GET", "/tasks", [tasks](Request& r, ResponseWriter& w) { tasks.HandleActiveTasks(r, w); });
  Route("GET", "/broken",
        [broken](Request& r, ResponseWriter& w) { broken.HandleActiveTasks(r, w); });
  Start();

  httplib::Result res = Get("/tasks");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Shows that the handler's no-store headers reach the client.
  EXPECT_EQ(res->get_header_value("Cache-Control"),
            "no-store, no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(ordered_json::parse(res->body)["data"],
            ordered_json::parse(R"({"agentTasks":2,"generationTasks":3,"total":5})"));

  httplib::Result failed = Get("/broken");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // The answer says only "internal error"; which reader was nil stays out of it.
  EXPECT_EQ(ordered_json::parse(failed->body)["message"], "internal error");
}

TEST(ActivityServiceTest, CountsAndRefusesBadSources) {
  using service::activity::Service;
  auto agents = [](const Context&) -> Result<int64_t> { return 1; };
  // Makes a source that reports a chosen count, so each case below can name its number inline.
  auto count = [](int64_t n) { return [n](const Context&) -> Result<int64_t> { return n; }; };
  Result<service::activity::Snapshot> ok =
      Service(agents, count(4)).Snapshot(Context::Background());
  ASSERT_TRUE(ok.ok());
  // The total adds both sources: 1 agent task and 4 generation tasks.
  EXPECT_EQ(ok->total, 5);
  // A negative count is an error, not something to add: 1 and -1 must not come out as a total of
  // 0.
  EXPECT_EQ(Service(agents, count(-1)).Snapshot(Context::Background()).error().Message(),
            "counting active generation tasks: negative count -1");
  EXPECT_EQ(Service(nullptr, count(1)).Snapshot(Context::Background()).error().Message(),
            "agent task reader is nil");
}

// A generation capability is available when at least one route of its kind is configured. The test
// starts with no configured route and then adds one.
TEST(CapabilityServiceTest, AvailabilityFollowsConfiguredRoutesOfTheKind) {
  namespace cap = service::capability;
  std::vector<cap::CatalogRoute> routes = {
      {"img-a", "image"}, {"vid-a", "video"}, {"img-b", "image"}};
  // Captured by reference in the service's check, so an insert here changes later answers without
  // building a new service.
  std::set<std::string> configured;
  auto registry = std::make_shared<cap::Registry>([&routes] { return routes; });
  cap::Service service(registry,
                       [&configured](const std::string& id) { return configured.count(id) > 0; });

  std::vector<cap::CapabilityRecord> records = service.ListCapabilities();
  // The catalog has four capabilities in a fixed order, and the indexes used below rely on it.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].id, "audio.generate");
  EXPECT_EQ(records[1].id, "image.generate");
  EXPECT_EQ(records[2].id, "video.generate");
  EXPECT_EQ(records[3].id, "text.generate");
  // Related routes are those of the same kind, whether configured or not: "vid-a" is left out, and
  // neither image route is configured yet.
  EXPECT_EQ(records[1].related_routes, (std::vector<std::string>{"img-a", "img-b"}));
  EXPECT_FALSE(records[1].available);
  EXPECT_FALSE(records[0].available);  // a generation capability without routes

  // One of the two image routes is enough to make image.generate available; video.generate stays
  // unavailable because "vid-a" is still not configured.
  configured.insert("img-b");
  records = service.ListCapabilities();
  EXPECT_TRUE(records[1].available);
  EXPECT_FALSE(records[2].available);

  // Other categories need no route; a hidden capability never shows as available.
  std::vector<cap::AtomicCapability> extra = {
      {.id = "x.open", .category = "tools", .status = "available"},
      {.id = "x.hidden", .kind = "image", .category = "generation", .status = "hidden"}};
  // Passing a capability list replaces the four built-in ones, hence the two records below. The
  // check accepts every route, so a false result cannot come from a route that is not configured.
  cap::Service custom(std::make_shared<cap::Registry>([&routes] { return routes; }, extra),
                      [](const std::string&) { return true; });
  records = custom.ListCapabilities();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].available);
  // The hidden capability is of kind image and both image routes pass the check, so its status
  // alone keeps it unavailable.
  EXPECT_FALSE(records[1].available);
  // The empty middle argument leaves that criterion open; category and kind together select one
  // capability.
  EXPECT_EQ(registry->Filter("generation", "", "video").size(), 1u);
  EXPECT_FALSE(registry->Get("nope").has_value());
}

// Uses a registry without a route source and a service without a route check. The full list is
// still answered, each entry unavailable and with relatedRoutes as an array rather than null.
TEST_F(SystemEndpointsTest, CapabilitiesListTheFourInOrder) {
  Capabilities caps(std::make_shared<service::capability::Service>(
      std::make_shared<service::capability::Registry>(nullptr), nullptr));
  Route("GET", "/caps",
        [caps](Request& r, ResponseWriter& w) { caps.HandleListCapabilities(r, w); });
  Start();
  httplib::Result res = Get("/caps");
  ASSERT_TRUE(res);
  ordered_json list = ordered_json::parse(res->body)["data"]["capabilities"];
  ASSERT_EQ(list.size(), 4u);
  const char* ids[] = {"audio.generate", "image.generate", "video.generate", "text.generate"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]["id"], ids[i]);
    EXPECT_EQ(list[i]["available"], false);
    EXPECT_TRUE(list[i]["relatedRoutes"].is_array());
  }
}

TEST_F(SystemEndpointsTest, SystemPromptsAnswerTheCatalog) {
  namespace pc = service::promptcatalog;
  // Adds nine entries to the real system prompts, for eleven in all, so the added ones sit at
  // indexes 2 to 10.
  auto eleven = std::make_shared<pc::Service>(pc::NewService([](const Context& ctx) {
    Result<std::vector<pc::Entry>> entries = pc::FromSystemPrompts(ctx);
    if (!entries.ok()) return entries;
    for (int i = 0; i < 9; ++i) {
      pc::Entry e;
      e.id = Sprintf("extra/%d", i);
      // Only the first six added entries have content: indexes 2 to 7 are filled, and 8 to 10
      // leave it unset.
      if (i < 6) e.content = "字";
      entries->push_back(std::move(e));
    }
    return entries;
  }));
  // An empty catalog is a valid result, unlike the failing one below it.
  auto empty = std::make_shared<pc::Service>(pc::NewService(
      [](const Context&) -> Result<std::vector<pc::Entry>> { return std::vector<pc::Entry>{}; }));
  auto failing = std::make_shared<pc::Service>(pc::NewService(
      [](const Context&) -> Result<std::vector<pc::Entry>> { return Error("boom"); }));
  SystemPrompts full(eleven), none(empty), broken(failing), missing(nullptr);
  Route("GET", "/full", [full](Request& r, ResponseWriter& w) { full.HandleList(r, w); });
  Route("GET", "/none", [none](Request& r, ResponseWriter& w) { none.HandleList(r, w); });
  Route("GET", "/broken", [broken](Request& r, ResponseWriter& w) { broken.HandleList(r, w); });
  Route("GET", "/missing", [missing](Request& r, ResponseWriter& w) { missing.HandleList(r, w); });
  Start();

  httplib::Result res = Get("/full");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  ordered_json data = ordered_json::parse(res->body)["data"];
  EXPECT_EQ(data["schemaVersion"], 1);
  ASSERT_EQ(data["entries"].size(), 11u);
  EXPECT_EQ(data["entries"][0]["id"], "system/global");
  // Index 2 is "extra/0", whose single character takes three bytes in UTF-8; the size counts
  // bytes, not characters.
  EXPECT_EQ(data["entries"][2]["bytes"], 3);
  EXPECT_EQ(data["entries"][2]["digest"].get<std::string>().size(), 64u);
  // Index 10 is "extra/8", which has no content: both content and size go out as null, not as an
  // empty string and 0.
  EXPECT_TRUE(data["entries"][10]["content"].is_null());
  EXPECT_TRUE(data["entries"][10]["bytes"].is_null());

  httplib::Result empty_res = Get("/none");
  ASSERT_TRUE(empty_res);
  // An empty catalog must be sent as [] so that clients can iterate over it without a null check.
  EXPECT_EQ(ordered_json::parse(empty_res->body)["data"]["entries"], ordered_json::array());

  // A catalog that fails and a catalog that was never given have different statuses and different
  // messages.
  struct Case {
    const char* path;
    int status;
    const char* message;
  } cases[] = {{"/broken", 500, "系统提示词目录加载失败"},
               {"/missing", 503, "系统提示词目录暂时不可用"}};
  for (const Case& c : cases) {
    httplib::Result r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(ordered_json::parse(r->body)["message"], c.message) << c.path;
  }
}

TEST_F(SystemEndpointsTest, RunReportNeedsAReaderAndAKnownRun) {
  // The catalog is null throughout, which shows that run reports depend on the reader alone.
  SystemPrompts base(nullptr);
  SystemPrompts reports =
      base.WithRunReports([](const Context&, std::string_view project, std::string_view session,
                             std::string_view run) -> Result<json::Raw> {
        // Stands for the reader's rule that an error means the run is not in the session; "r1" is
        // the only run it knows.
        if (run != "r1") return Error("run not in session");
        return json::Raw(
            Sprintf(R"({"projectId":"%s","sessionId":"%s","runId":"%s"})", project, session, run));
      });
  // Bound to the original after the copy was made, so its 503 below also proves that
  // WithRunReports left it unchanged.
  Route("GET", "/none", [base](Request& r, ResponseWriter& w) { base.HandleRunReport(r, w); });
  Route("GET", "/report",
        [reports](Request& r, ResponseWriter& w) { reports.HandleRunReport(r, w); });
  Start();

  httplib::Result ok = Get("/report?projectId=p&sessionId=s&runId=r1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The report was encoded by the reader, and it arrives as an object inside data, not as a quoted
  // string.
  EXPECT_EQ(ordered_json::parse(ok->body)["data"]["sessionId"], "s");
  httplib::Result unknown = Get("/report?projectId=p&sessionId=s&runId=r2");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(ordered_json::parse(unknown->body)["message"], "指定运行不存在或不属于当前会话");
  httplib::Result none = Get("/none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
}

TEST_F(SystemEndpointsTest, InternalPublishChecksTheBridgeToken) {
  // The publisher runs on a server thread while the test owns the vector, so both sides take this
  // lock.
  std::mutex mu;
  std::vector<std::string> published;
  // Records what it accepts and refuses the text "bad", which gives the test both outcomes of a
  // publish.
  InternalEvents events("tok-123", [&](std::string_view raw) -> pluvo::Error {
    if (raw == "bad") return Error("invalid json body: nope");
    std::lock_guard<std::mutex> hold(mu);
    published.emplace_back(raw);
    return pluvo::Error();
  });
  // Its publisher would accept anything, so the 401 for this route can come only from the empty
  // configured token.
  InternalEvents tokenless("", [](std::string_view) { return pluvo::Error(); });
  Route("POST", "/publish",
        [events](Request& r, ResponseWriter& w) { events.HandleInternalPublishEvent(r, w); });
  Route("POST", "/tokenless",
        [tokenless](Request& r, ResponseWriter& w) { tokenless.HandleInternalPublishEvent(r, w); });
  Start();

  // The refused headers are a missing one, a lower-case scheme, a token one character short, and
  // an empty token against an empty setting. Extra blanks around the token are accepted, and so is
  // the bare token without a scheme.
  struct Case {
    const char* path;
    const char* authorization;  // null: no header
    const char* body;
    int status;
  } cases[] = {
      {"/publish", nullptr, "{}", 401},
      {"/publish", "bearer tok-123", "{}", 401},
      {"/publish", "Bearer tok-12", "{}", 401},
      {"/tokenless", "Bearer ", "{}", 401},
      {"/publish", "Bearer   tok-123  ", "ok-1", 204},
      {"/publish", "tok-123", "ok-2", 204},
      {"/publish", "Bearer tok-123", "bad", 400},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    // A null entry sends no Authorization header at all, which differs from sending an empty one.
    if (c.authorization) headers.emplace("Authorization", c.authorization);
    httplib::Result res = Post(c.path, c.body, headers);
    ASSERT_TRUE(res) << c.authorization;
    EXPECT_EQ(res->status, c.status) << (c.authorization ? c.authorization : "(none)");
    if (c.status == 401) {
      EXPECT_EQ(ordered_json::parse(res->body)["message"],
                "unauthorized internal event publish request");
    }
    if (c.status == 204) {
      EXPECT_TRUE(res->body.empty());
    }
  }
  std::lock_guard<std::mutex> hold(mu);
  // Only the two accepted bodies were recorded, in the order they were posted and exactly as sent;
  // the "{}" bodies of the unauthorized requests never reached the publisher.
  EXPECT_EQ(published, (std::vector<std::string>{"ok-1", "ok-2"}));
}

}  // namespace
}  // namespace pluvo::http::system
