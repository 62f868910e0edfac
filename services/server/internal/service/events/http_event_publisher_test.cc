/*
 * Runs the publisher against a loopback HTTP server that answers from a script and records what
 * arrives. The checks rest on three kinds of evidence: the requests received, the time that passed
 * and the captured log lines. Publishing blocks until the outcome is known, so a test can read the
 * recorded requests as soon as the call returns. The last test repeats the main outcomes through
 * the EventPublisher interface.
 */
#include "services/server/internal/service/events/http_event_publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "packages/base/testing/loopback_routes.h"
#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Event;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "tok-0123456789abcdef0123456789abcdef";

// The server's internal events route on a loopback port: answers with the scripted
// statuses in turn (the last one repeats), after the delay if one is given (cut short when
// the server goes away), and records every request.
class EventsServer {
 public:
  // One request as the route saw it. The time is taken on arrival, so the difference between two
  // entries includes the answer to the first as well as the pause after it.
  struct Received {
    std::string body, authorization, content_type;
    Clock::time_point at;
  };

  // The script {503, 503, 204} answers 503 twice and then 204 from there on; an empty script
  // answers 204 throughout. The handler captures this and runs on the server's thread, so what it
  // shares with the test is guarded by mu_.
  explicit EventsServer(std::vector<int> statuses, std::chrono::milliseconds delay = 0ms)
      : statuses_(statuses.begin(), statuses.end()),
        delay_(delay),
        server_({{"POST", std::string(kInternalEventsPath),
                  [this](const testsupport::RoutedRequest& req, testsupport::RoutedAnswer& res) {
                    int status = 204;
                    std::function<void(size_t)> on_request;
                    size_t count = 0;
                    {
                      std::lock_guard lock(mu_);
                      received_.push_back({req.body, req.Header("Authorization"),
                                           req.Header("Content-Type"), Clock::now()});
                      if (!statuses_.empty()) {
                        status = statuses_.front();
                        // The final status stays in the queue, which is how {500} can answer all
                        // three attempts of a guaranteed event.
                        if (statuses_.size() > 1) statuses_.pop_front();
                      }
                      // The hook is copied here and called after the lock is released, so it can
                      // use Requests() or OnRequest() without deadlocking on mu_.
                      on_request = on_request_;
                      count = received_.size();
                    }
                    if (on_request) on_request(count);
                    if (delay_.count() > 0) {
                      std::unique_lock lock(mu_);
                      // Waiting releases mu_, so further requests can be recorded during the
                      // delay. The predicate covers spurious wakeups and a closing_ that was set
                      // before the wait began.
                      closing_cv_.wait_for(lock, delay_, [this] { return closing_; });
                    }
                    res.status = status;
                    if (status != 204) res.Content("{\"message\":\"no\"}", "application/json");
                  }}}) {}

  // Wakes handlers that are still sitting out their delay, so shutting down doesn't have to last
  // as long as, say, a 60 s delay. The flag is set under mu_ so that a handler about to wait can't
  // miss the notification. The members are destroyed after this body, server_ first.
  ~EventsServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    closing_cv_.notify_all();
  }

  std::string Origin() const { return server_.Origin(); }
  // Runs on the server's thread with the number of requests received so far.
  void OnRequest(std::function<void(size_t)> hook) {
    std::lock_guard lock(mu_);
    on_request_ = std::move(hook);
  }
  // Returns a copy, so the caller can inspect it without the lock while the server goes on
  // recording.
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<int> statuses_;
  std::chrono::milliseconds delay_;
  std::vector<Received> received_;
  std::function<void(size_t)> on_request_;
  bool closing_ = false;
  std::condition_variable closing_cv_;
  testsupport::LoopbackRoutes server_;  // last: stopped before what its route touches
};

std::unique_ptr<HTTPEventPublisher> PublisherFor(const EventsServer& server) {
  return NewHTTPEventPublisher(server.Origin(), kToken);
}

TEST(NewHTTPEventPublisherTest, CleansTheOriginAndRefusesBlanks) {
  EventsServer server({204});
  // The spaces lie outside the two slashes, so the origin comes out clean only if whitespace is
  // trimmed before slashes. The newline after the token must go too, as the header check below
  // shows.
  std::unique_ptr<HTTPEventPublisher> publisher =
      NewHTTPEventPublisher("  " + server.Origin() + "//  ", "  " + std::string(kToken) + "\n");
  ASSERT_NE(publisher, nullptr);
  EXPECT_EQ(publisher->base_url(), server.Origin());
  publisher->PublishEvent(Event("agent.activity"));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].authorization, "Bearer " + std::string(kToken));

  // The first three rows have a usable token and fail on the URL alone; the last two have a usable
  // URL and fail on the token alone.
  struct Case {
    std::string url, token;
  } blanks[] = {{"", "t"},
                {"  ", "t"},
                {"///", "t"},
                {"http://127.0.0.1:1", ""},
                {"http://127.0.0.1:1", " \t "}};
  for (const auto& c : blanks) {
    EXPECT_EQ(NewHTTPEventPublisher(c.url, c.token), nullptr) << Quote(c.url) << Quote(c.token);
  }
}

TEST(HTTPEventPublisherTest, PostsTheEventAsJSONWithTheBearerToken) {
  CapturedLog log;
  EventsServer server({204});
  AgentEvent e = Event("agent.ui", "card-1");
  e.card = json::Raw(R"({"version":1,"kind":"selection"})");
  PublisherFor(server)->PublishEvent(e);
  std::vector<EventsServer::Received> got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  // The expected text comes from the same encoder the publisher uses, so this checks that the body
  // arrives unchanged rather than how the JSON is laid out.
  EXPECT_EQ(got[0].body, json::MarshalChecked(e).value());
  EXPECT_EQ(got[0].authorization, "Bearer " + std::string(kToken));
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_TRUE(log.All().empty());
}

TEST(HTTPEventPublisherTest, RetriesOnlyGuaranteedEventsAndOnlyServerFailures) {
  // Two outcomes share the "rejected" message, and the attempts column tells them apart. A status
  // below 500 is logged without that key, while a 5xx on the last attempt carries it: "3" for a
  // guaranteed event, "1" for an ordinary one.
  struct Case {
    std::string name;
    std::string type;
    std::vector<int> statuses;
    size_t want_requests;
    std::string want_status;    // of the "rejected" line; empty: nothing logged
    std::string want_attempts;  // empty: the key is absent
  } cases[] = {
      {"guaranteed recovers", "agent.ui", {503, 503, 204}, 3, "", ""},
      {"guaranteed gives up", "agent.run.completed", {500}, 3, "500", "3"},
      {"ordinary is sent once", "agent.activity", {503, 503, 204}, 1, "503", "1"},
      {"refusal is final", "agent.ui", {401, 204}, 1, "401", ""},
      {"ordinary refusal", "agent.activity", {400}, 1, "400", ""},
      {"redirect is final", "agent.ui", {302, 204}, 1, "302", ""},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EventsServer server(c.statuses);
    PublisherFor(server)->PublishEvent(Event(c.type));
    std::vector<EventsServer::Received> got = server.Requests();
    ASSERT_EQ(got.size(), c.want_requests) << c.name;
    for (size_t i = 1; i < got.size(); ++i) {
      // The bound is 5 ms under kRetryDelay, to leave room for timing jitter.
      EXPECT_GE(got[i].at - got[i - 1].at, 95ms) << c.name << ": retries wait 100 ms";
    }
    auto rejected = log.With("internal event publish rejected");
    if (c.want_status.empty()) {
      // An event that gets through on its third attempt leaves no trace of the two failures before
      // it.
      EXPECT_TRUE(log.All().empty()) << c.name;
      continue;
    }
    // One line per publish, however many attempts it took: three answers of 500 still log once.
    ASSERT_EQ(rejected.size(), 1u) << c.name;
    EXPECT_EQ(rejected[0].level, log::kWarn);
    EXPECT_EQ(CapturedLog::Attr(rejected[0], "type"), c.type) << c.name;
    EXPECT_EQ(CapturedLog::Attr(rejected[0], "status"), c.want_status) << c.name;
    EXPECT_EQ(CapturedLog::Attr(rejected[0], "attempts"), c.want_attempts) << c.name;
  }
}

TEST(HTTPEventPublisherTest, TransportFailuresAreLoggedWithoutTheToken) {
  CapturedLog log;
  testsupport::RefusingPort port;
  auto start = Clock::now();
  NewHTTPEventPublisher(port.Origin(), kToken)->PublishEvent(Event("agent.ui"));
  // Three attempts and two pauses.
  EXPECT_GE(Clock::now() - start, 190ms);
  // Attempts that fail before the last one are silent, so three refused connections give a single
  // line with the total.
  auto failed = log.With("internal event publish request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(CapturedLog::Attr(failed[0], "type"), "agent.ui");
  EXPECT_EQ(CapturedLog::Attr(failed[0], "attempts"), "3");
  EXPECT_THAT(CapturedLog::Attr(failed[0], "error"), HasSubstr(port.Origin()));
  // Goes through the attributes of all captured records, not just the expected line, so a token
  // that slipped into some other line would be found as well.
  for (const log::Record& r : log.All()) {
    for (const log::Attr& a : r.attrs) {
      EXPECT_THAT(a.value.Text(), Not(HasSubstr(kToken))) << r.message << " " << a.key;
    }
  }
}

TEST(HTTPEventPublisherTest, EachRequestHasItsLimitAndThePublishItsDeadline) {
  using P = HTTPEventPublisher;
  // Three requests cut at their limit and two pauses fit inside the deadline.
  static_assert(P::kGuaranteedAttempts * P::kRequestTimeout +
                    (P::kGuaranteedAttempts - 1) * P::kRetryDelay <
                P::kPublishDeadline);
  CapturedLog log;
  // A server that would answer only after a minute: a request without its limit would take
  // the whole deadline alone, and a publish without either would sit out the minute.
  EventsServer slow({204}, /*delay=*/60s);
  auto start = Clock::now();
  PublisherFor(slow)->PublishEvent(Event("agent.ui"));
  auto took = Clock::now() - start;
  EXPECT_EQ(slow.Requests().size(), 3u);
  // Three limits of 750 ms and two pauses of 100 ms come to 2450 ms, so this leaves 250 ms of
  // slack. The upper bound is loose for slow machines but still well under the 60 s delay.
  EXPECT_GE(took, 2200ms);
  EXPECT_LT(took, 30s);
  auto failed = log.With("internal event publish request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(CapturedLog::Attr(failed[0], "error"), HasSubstr("timeout"));
}

TEST(HTTPEventPublisherTest, StopsQuietlyWhenTheContextEnds) {
  CapturedLog log;
  EventsServer server({503});
  auto publisher = PublisherFor(server);

  // The context ends with the second attempt: no third, no log line.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The hook is kept by the server, which was declared before cancel and outlives it, so it holds
  // its own copy. It runs before the answer is sent, so the context ends while the second request
  // is still open. That attempt isn't the last, so the publisher goes on to the pause and leaves
  // quietly; on a third attempt the failure would have been logged.
  server.OnRequest([cancel = cancel](size_t count) {
    if (count == 2) cancel();
  });
  publisher->PublishEventContext(ctx, Event("agent.ui"));
  EXPECT_EQ(server.Requests().size(), 2u);

  // An ended context sends nothing at all.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  publisher->PublishEventContext(ended, Event("agent.ui"));
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(log.All().empty());
}

TEST(HTTPEventPublisherTest, UnencodableOrUnsendableEventsAreLogged) {
  CapturedLog log;
  EventsServer server({204});
  AgentEvent bad = Event("agent.ui");
  // Malformed raw JSON makes the encoding fail, and that happens before any request is built, so
  // the server must see nothing.
  bad.card = json::Raw("{not json");
  PublisherFor(server)->PublishEvent(bad);
  EXPECT_TRUE(server.Requests().empty());
  auto encode = log.With("internal event publish encode failed");
  ASSERT_EQ(encode.size(), 1u);
  EXPECT_EQ(CapturedLog::Attr(encode[0], "type"), "agent.ui");
  EXPECT_FALSE(CapturedLog::Attr(encode[0], "error").empty());

  // A base URL no request can be built for is not tried again.
  NewHTTPEventPublisher("ftp://127.0.0.1:1", kToken)->PublishEvent(Event("agent.ui"));
  auto creation = log.With("internal event publish request creation failed");
  ASSERT_EQ(creation.size(), 1u);
  EXPECT_EQ(CapturedLog::Attr(creation[0], "type"), "agent.ui");
  // The separate message shows that the publish left through the early return; an ordinary
  // transport error would have used up its attempts and logged this line instead.
  EXPECT_TRUE(log.With("internal event publish request failed").empty());
}

TEST(HTTPEventPublisherTest, SharedByManyThreads) {
  CapturedLog log;
  EventsServer server({204});
  auto publisher = PublisherFor(server);
  {
    // A jthread joins when destroyed, so the end of this inner scope waits for all the publishes
    // before anything is counted. It also keeps the captured publisher alive for as long as the
    // threads use it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) publisher->PublishEvent(Event("agent.activity"));
      });
    }
  }
  // Six threads send five events each, and every event is answered 204 at once, so there is
  // exactly one request per event.
  EXPECT_EQ(server.Requests().size(), 30u);
  EXPECT_TRUE(log.All().empty());
}

TEST(HTTPEventPublisherAdapterTest, ChildProcessEventsReachTheRouteThroughTheContract) {
  EXPECT_EQ(NewHTTPEventPublisherFromConfig("http://127.0.0.1:1", "  "), nullptr);
  EXPECT_EQ(NewHTTPEventPublisherFromConfig(" ", kToken), nullptr);

  // The kind and the status decide the count together: a guaranteed kind stops after one request
  // on 400 but makes three on 503, and an ordinary kind makes one even on 503.
  struct Case {
    std::string type;
    int status;
    size_t want_requests;
  } cases[] = {
      {"agent.ui", 400, 1},
      {"agent.document.selection.set", 503, 3},
      {"agent.activity", 503, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.status));
    CapturedLog log;
    EventsServer server({c.status});
    // The added slash has to be trimmed on this path too, or the request would go to a path
    // starting with "//api".
    std::unique_ptr<EventPublisher> publisher =
        NewHTTPEventPublisherFromConfig(server.Origin() + "/", kToken);
    ASSERT_NE(publisher, nullptr);
    publisher->PublishEvent(Event(c.type));
    std::vector<EventsServer::Received> got = server.Requests();
    ASSERT_EQ(got.size(), c.want_requests);
    EXPECT_EQ(got[0].authorization, "Bearer " + std::string(kToken));
    EXPECT_EQ(log.With("internal event publish rejected").size(), 1u);
  }
}

}  // namespace
}  // namespace pluvo::service::events
