// The agent event stream over loopback HTTP with a real broker and a journal held in memory:
// the replay (paged, and larger than what a client takes at once), the live events that
// follow it, pings, and what open streams cost the server: no thread each, and a
// subscription that ends with its client.
#include "services/server/internal/http/agentroutes/agent_events.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::http::agentroutes {
namespace {

namespace contracts = service::agentcontracts;

// Every session exists; the journal is what the test put in it, for session "s1" of "p1".
class JournalEventService : public AgentEventService {
 public:
  std::pair<service::agentapp::sessions::AgentSessionStatus, Error> AgentSessionStatusForProject(
      const Context&, std::string_view session_id, std::string_view) override {
    service::agentapp::sessions::AgentSessionStatus status;
    status.session_id = std::string(session_id);
    return {status, Error()};
  }
  Result<std::vector<contracts::AgentEvent>> LoadAgentEvents(const Context&, std::string_view,
                                                             std::string_view, int64_t after,
                                                             int limit) override {
    std::vector<contracts::AgentEvent> page;
    for (const contracts::AgentEvent& event : journal) {
      if (event.sequence > after && page.size() < static_cast<size_t>(limit)) {
        page.push_back(event);
      }
    }
    return page;
  }
  std::string NewEventID() override { return "notice-" + std::to_string(++ids_); }
  service::events::AgentEventSubscription SubscribeAgentEvents() override {
    service::events::AgentEventSubscription subscription = broker.Subscribe();
    std::lock_guard lock(mu_);
    queues_.push_back(subscription.queue());
    return subscription;
  }
  // Subscriptions whose queue is still alive: the broker and the stream let go of it once
  // the stream has ended.
  size_t LiveSubscriptions() {
    std::lock_guard lock(mu_);
    size_t live = 0;
    for (const auto& queue : queues_) live += queue.expired() ? 0 : 1;
    return live;
  }

  std::vector<contracts::AgentEvent> journal;
  service::events::AgentEventBroker broker;

 private:
  std::atomic<int> ids_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<service::events::AgentEventQueue>> queues_;
};

contracts::AgentEvent EventOf(std::string session, std::string project, std::string type,
                              int64_t sequence, std::string message = "") {
  contracts::AgentEvent event;
  event.id = "event-" + std::to_string(sequence) + "-" + session;
  event.session_id = std::move(session);
  event.project_id = std::move(project);
  event.type = std::move(type);
  event.sequence = sequence;
  event.message = std::move(message);
  event.created_at = "2026-12-29T05:00:00Z";
  return event;
}

// A journal whose replays wait at a gate, counting how many are being read at once.
class GatedJournalService : public JournalEventService {
 public:
  Result<std::vector<contracts::AgentEvent>> LoadAgentEvents(const Context& ctx,
                                                             std::string_view project,
                                                             std::string_view session,
                                                             int64_t after, int limit) override {
    {
      std::unique_lock lock(gate_mu_);
      ++inside_;
      most_inside_ = std::max(most_inside_, inside_);
      gate_cv_.wait(lock, [&] { return passes_ > 0; });
      --passes_;
      --inside_;
    }
    return JournalEventService::LoadAgentEvents(ctx, project, session, after, limit);
  }
  void Pass() {
    {
      std::lock_guard lock(gate_mu_);
      ++passes_;
    }
    gate_cv_.notify_all();
  }
  int Inside() {
    std::lock_guard lock(gate_mu_);
    return inside_;
  }
  int MostInside() {
    std::lock_guard lock(gate_mu_);
    return most_inside_;
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int inside_ = 0;
  int most_inside_ = 0;
  int passes_ = 0;
};

struct Harness {
  explicit Harness(std::chrono::milliseconds heartbeat = std::chrono::seconds(15),
                   httpserver::ServerOptions options = {},
                   std::chrono::microseconds write_hold = kAgentEventWriteHold,
                   std::shared_ptr<JournalEventService> journal = nullptr)
      : service(journal ? std::move(journal) : std::make_shared<JournalEventService>()) {
    AgentEvents events =
        NewAgentEvents(service).WithIntervals(heartbeat, std::chrono::seconds(30), write_hold);
    router.Handle("GET", "/api/v1/projects/:projectId/agent/sessions/:sessionId/events",
                  [events](httpserver::Request& req, httpserver::ResponseWriter& w) {
                    events.HandleAgentEvents(req, w);
                  });
    // An ordinary request, to show a worker is still free.
    router.Handle("GET", "/ping",
                  [](httpserver::Request&, httpserver::ResponseWriter& w) { w.WriteHeader(204); });
    server = std::make_unique<httpserver::testing::TestServer>(router.AsHandler(), options);
  }
  std::shared_ptr<JournalEventService> service;
  httpserver::Router router;
  std::unique_ptr<httpserver::testing::TestServer> server;
};

size_t Count(const std::string& text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string Frame(const contracts::AgentEvent& event) {
  std::optional<httpserver::Event> frame = AgentEventFrame(event);
  return frame ? httpserver::EventFrame(*frame) : std::string();
}

// Reads the stream (de-chunked) until done holds for what arrived, then hangs up; after
// each arrival, step may act (publish) on what came so far.
struct StreamRead {
  int status = 0;
  httplib::Headers headers;
  std::string body;
};
StreamRead ReadStream(int port, const std::string& path,
                      const std::function<bool(const std::string&)>& done,
                      const std::function<void(const std::string&)>& step = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(10));
  client.set_keep_alive(true);  // as a browser's event source asks
  StreamRead read;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  client.Get(
      path, {},
      [&](const httplib::Response& res) {
        read.status = res.status;
        read.headers = res.headers;
        return true;
      },
      [&](const char* data, size_t size) {
        read.body.append(data, size);
        if (step) step(read.body);
        return !done(read.body) && std::chrono::steady_clock::now() < deadline;
      });
  return read;
}

TEST(AgentEventStreamTest, ReplaysThenForwardsLiveEventsAndEndsWithItsClient) {
  Harness harness(std::chrono::milliseconds(60));
  JournalEventService& service = *harness.service;
  for (int64_t sequence = 1; sequence <= 3; ++sequence) {
    service.journal.push_back(
        EventOf("s1", "p1", std::string(contracts::kTypeMessageDelta), sequence));
  }
  // Published after the replay; the stream must keep only its own new ones.
  const contracts::AgentEvent replayed_again =
      EventOf("s1", "p1", std::string(contracts::kTypeMessageDelta), 3);
  const contracts::AgentEvent other_session =
      EventOf("s2", "p1", std::string(contracts::kTypeMessageDelta), 9);
  const contracts::AgentEvent other_project =
      EventOf("s1", "p2", std::string(contracts::kTypeMessageDelta), 10);
  const contracts::AgentEvent brief = EventOf("", "p1", "project.brief.updated", 0, "brief");
  const contracts::AgentEvent live =
      EventOf("s1", "p1", std::string(contracts::kTypeMessageDelta), 4, "live");

  bool published = false;
  StreamRead read = ReadStream(
      harness.server->port(), "/api/v1/projects/p1/agent/sessions/s1/events?after=1",
      [&](const std::string& body) {
        return Count(body, std::string(kAgentEventPingFrame)) >= 1 && Count(body, "\"live\"") == 1;
      },
      [&](const std::string& body) {
        if (published || body.find("agent.session.replay.completed") == std::string::npos) return;
        published = true;
        for (const auto* event : {&replayed_again, &other_session, &other_project}) {
          PLUVO_ASSERT_OK(service.broker.PublishPersisted(*event));
        }
        service.broker.Publish(brief);  // a brief update carries no sequence
        PLUVO_ASSERT_OK(service.broker.PublishPersisted(live));
      });

  EXPECT_EQ(read.status, 200);
  auto header = [&](const std::string& name) {
    auto found = read.headers.find(name);
    return found == read.headers.end() ? std::string() : found->second;
  };
  EXPECT_EQ(header("Content-Type"), "text/event-stream");
  EXPECT_EQ(header("Cache-Control"), "no-cache");
  EXPECT_EQ(header("Connection"), "keep-alive");
  // Connected, the replay after 1, its end, then the live events of this stream in order.
  std::vector<size_t> order;
  for (std::string_view piece :
       {std::string_view("event: agent.session.connected\n"), std::string_view("id: 2\n"),
        std::string_view("id: 3\n"), std::string_view("event: agent.session.replay.completed\n")}) {
    order.push_back(read.body.find(piece));
    EXPECT_NE(order.back(), std::string::npos) << piece << "\n" << read.body;
  }
  order.push_back(read.body.find(Frame(brief)));
  order.push_back(read.body.find(Frame(live)));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << read.body;
  EXPECT_NE(order.back(), std::string::npos) << read.body;
  EXPECT_EQ(Count(read.body, "id: 1\n"), 0u);
  EXPECT_EQ(Count(read.body, "id: 3\n"), 1u) << "a replayed event came again live";
  EXPECT_EQ(read.body.find(Frame(other_session)), std::string::npos);
  EXPECT_EQ(read.body.find(Frame(other_project)), std::string::npos);
  // The stream's own notices carry no id.
  EXPECT_EQ(read.body.find("event: agent.session.connected\n"), 0u) << read.body;
  // The client hung up: its subscription ends.
  PLUVO_EXPECT_EVENTUALLY(service.LiveSubscriptions() == 0);
}

// Pages of the journal, together far more than the bytes a stream may queue for its client
// at once, arrive whole and in order before the replay's end.
TEST(AgentEventStreamTest, AReplayLargerThanAClientTakesAtOnceArrivesWhole) {
  Harness harness;
  constexpr int kEvents = 2 * kAgentEventReplayPage + 500;
  const std::string message(1500, 'x');
  for (int64_t sequence = 1; sequence <= kEvents; ++sequence) {
    harness.service->journal.push_back(
        EventOf("s1", "p1", std::string(contracts::kTypeMessageDelta), sequence, message));
  }
  StreamRead read =
      ReadStream(harness.server->port(), "/api/v1/projects/p1/agent/sessions/s1/events",
                 [](const std::string& body) {
                   return body.find("agent.session.replay.completed") != std::string::npos;
                 });
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Count(read.body, "event: agent.message.delta\n"), static_cast<size_t>(kEvents));
  EXPECT_LT(read.body.find("id: " + std::to_string(kEvents - 1) + "\n"),
            read.body.find("id: " + std::to_string(kEvents) + "\n"));
  EXPECT_NE(read.body.find("agent.session.replay.completed"), std::string::npos);
}

// Streams of one session resumed from different points: each gets the replay after its own
// point, then the same live frames, byte for byte what the replay writes, in publish order;
// a live event at or below what a stream already replayed is left out of that stream only.
TEST(AgentEventStreamTest, StreamsResumedApartShareIdenticalLiveFramesInOrder) {
  Harness harness;
  JournalEventService& service = *harness.service;
  for (int64_t sequence = 1; sequence <= 3; ++sequence) {
    service.journal.push_back(
        EventOf("s1", "p1", std::string(contracts::kTypeMessageDelta), sequence));
  }
  struct Follower {
    std::string resume;  // query and header of the request
    std::vector<int64_t> replayed;
    bool skips_4_and_5 = false;
  };
  const std::vector<Follower> followers = {
      {.resume = " HTTP/1.1\r\n", .replayed = {1, 2, 3}},
      {.resume = " HTTP/1.1\r\nLast-Event-ID: 2\r\n", .replayed = {3}},
      {.resume = "?after=5 HTTP/1.1\r\n", .skips_4_and_5 = true},
      {.resume = "?after=1 HTTP/1.1\r\nLast-Event-ID: 3\r\n"},
  };
  std::vector<std::unique_ptr<httpserver::testing::RawClient>> clients;
  std::vector<std::string> bodies(followers.size());
  for (size_t i = 0; i < followers.size(); ++i) {
    clients.push_back(std::make_unique<httpserver::testing::RawClient>(harness.server->port()));
    ASSERT_TRUE(clients[i]->Send("GET /api/v1/projects/p1/agent/sessions/s1/events" +
                                 followers[i].resume + "Host: 127.0.0.1\r\n\r\n"));
    bodies[i] = clients[i]->ReadUntil("agent.session.replay.completed", std::chrono::seconds(10));
    ASSERT_NE(bodies[i].find("agent.session.replay.completed"), std::string::npos) << bodies[i];
  }
  const std::string delta(contracts::kTypeMessageDelta);
  const std::vector<contracts::AgentEvent> live = {
      EventOf("s1", "p1", delta, 4, "四"), EventOf("s1", "p1", delta, 5, "五"),
      EventOf("s2", "p1", delta, 6, "other session"),
      EventOf("", "p1", "project.brief.updated", 0, "brief"),
      EventOf("s1", "p1", delta, 7, "two\nlines")};
  for (const contracts::AgentEvent& event : live) {
    if (event.sequence > 0) {
      PLUVO_ASSERT_OK(service.broker.PublishPersisted(event));
    } else {
      service.broker.Publish(event);
    }
  }
  const std::string last = Frame(live.back());
  for (size_t i = 0; i < followers.size(); ++i) {
    const std::string body = bodies[i] + clients[i]->ReadUntil(last, std::chrono::seconds(10));
    const size_t live_from = body.find("agent.session.replay.completed");
    for (int64_t sequence = 1; sequence <= 3; ++sequence) {
      const bool want =
          std::count(followers[i].replayed.begin(), followers[i].replayed.end(), sequence) > 0;
      EXPECT_EQ(Count(body.substr(0, live_from), "id: " + std::to_string(sequence) + "\n"),
                want ? 1u : 0u)
          << "stream " << i << " replay " << sequence << "\n"
          << body;
    }
    std::vector<size_t> order;
    for (const contracts::AgentEvent* event : {&live[0], &live[1], &live[3], &live[4]}) {
      const size_t at = body.find(Frame(*event), live_from);
      if (followers[i].skips_4_and_5 && (event == &live[0] || event == &live[1])) {
        EXPECT_EQ(at, std::string::npos) << "stream " << i << " got " << event->sequence;
        continue;
      }
      EXPECT_NE(at, std::string::npos) << "stream " << i << " lacks " << event->id << "\n" << body;
      order.push_back(at);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "stream " << i << "\n" << body;
    EXPECT_EQ(body.find(Frame(live[2])), std::string::npos) << "stream " << i;
    EXPECT_EQ(Count(body, last), 1u) << "stream " << i;
  }
}

// Deltas published a few milliseconds apart, right after the stream wrote, wait for the
// hold that write opened and arrive together in one write, in order; a lone frame does not
// wait for anything but its hold either (the ping is a minute away). The hold is long
// enough here that a publisher on a loaded machine stays inside it.
TEST(AgentEventStreamTest, FramesInQuickSuccessionArriveTogetherWithinTheHold) {
  Harness harness(std::chrono::seconds(60), {}, std::chrono::seconds(1));
  JournalEventService& service = *harness.service;
  httpserver::testing::RawClient client(harness.server->port());
  ASSERT_TRUE(client.Send(
      "GET /api/v1/projects/p1/agent/sessions/s1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string opened =
      client.ReadUntil("agent.session.replay.completed", std::chrono::seconds(10));
  ASSERT_NE(opened.find("agent.session.replay.completed"), std::string::npos) << opened;
  // The rest of the replay's last frame and its chunk.
  client.ReadUntil("\n\n\r\n", std::chrono::seconds(10));

  const std::string delta(contracts::kTypeMessageDelta);
  const contracts::AgentEvent lone = EventOf("s1", "p1", delta, 1, "lone");
  PLUVO_ASSERT_OK(service.broker.PublishPersisted(lone));
  const std::string got = client.ReadUntil(Frame(lone) + "\r\n", std::chrono::seconds(10));
  ASSERT_NE(got.find(Frame(lone)), std::string::npos) << got;

  std::vector<contracts::AgentEvent> burst;
  for (int64_t sequence = 2; sequence <= 5; ++sequence) {
    burst.push_back(EventOf("s1", "p1", delta, sequence, "burst " + std::to_string(sequence)));
    PLUVO_ASSERT_OK(service.broker.PublishPersisted(burst.back()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string arrival = client.ReadArrival(std::chrono::seconds(10));
  std::vector<size_t> order;
  for (const contracts::AgentEvent& event : burst) {
    order.push_back(arrival.find(Frame(event)));
    EXPECT_NE(order.back(), std::string::npos) << event.sequence << " not in\n" << arrival;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << arrival;
}

// Forty open streams on a server of two workers: a stream that held its worker would leave
// the third waiting, and an ordinary request still finds a free one.
TEST(AgentEventStreamTest, OpenStreamsHoldNoThreadAndEndTheirSubscriptionWithTheClient) {
  constexpr int kStreams = 40;
  Harness harness(std::chrono::seconds(15), {.max_workers = 2});
  httplib::Client plain("127.0.0.1", harness.server->port());
  std::vector<std::unique_ptr<httpserver::testing::RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<httpserver::testing::RawClient>(harness.server->port()));
    ASSERT_TRUE(clients.back()->Send(
        "GET /api/v1/projects/p1/agent/sessions/s1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string opened =
        clients.back()->ReadUntil("agent.session.replay.completed", std::chrono::seconds(10));
    ASSERT_NE(opened.find("agent.session.replay.completed"), std::string::npos)
        << "stream " << i << ": " << opened;
  }
  PLUVO_EXPECT_EVENTUALLY(harness.service->LiveSubscriptions() == static_cast<size_t>(kStreams));
  // Streams hold no connection slot either.
  PLUVO_EXPECT_EVENTUALLY(harness.server->server().OpenConnections() == 0u);
  httplib::Result ping = plain.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);

  const contracts::AgentEvent event =
      EventOf("s1", "p1", std::string(contracts::kTypeMessageDelta), 1, "to every stream");
  PLUVO_ASSERT_OK(harness.service->broker.PublishPersisted(event));
  const std::string frame = Frame(event);
  for (int i = 0; i < kStreams; ++i) {
    std::string got = clients[i]->ReadUntil(frame, std::chrono::seconds(10));
    EXPECT_NE(got.find(frame), std::string::npos) << "stream " << i;
  }
  // Every client that hangs up ends its subscription, and only its own.
  for (int i = 0; i < kStreams / 2; ++i) clients[i]->Close();
  PLUVO_ASSERT_EVENTUALLY(harness.service->LiveSubscriptions() ==
                          static_cast<size_t>(kStreams / 2));
  ping = plain.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);
}

// A stream's replay keeps its handler's place among the workers until the stream opens: a
// burst of streams on a server of two workers replays two at a time, instead of starting a
// thread for every stream whose replay has begun.
TEST(AgentEventStreamTest, ABurstOfStreamsReplaysWithinTheWorkerBound) {
  constexpr int kStreams = 8;
  auto journal = std::make_shared<GatedJournalService>();
  journal->journal.push_back(
      EventOf("s1", "p1", std::string(contracts::kTypeMessageDelta), 1, "replayed"));
  Harness harness(std::chrono::seconds(15), {.max_workers = 2}, kAgentEventWriteHold, journal);
  std::vector<std::unique_ptr<httpserver::testing::RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<httpserver::testing::RawClient>(harness.server->port()));
    ASSERT_TRUE(clients.back()->Send(
        "GET /api/v1/projects/p1/agent/sessions/s1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // One replay let through at a time, each once a replay is waiting at the gate.
  for (int i = 0; i < kStreams; ++i) {
    PLUVO_ASSERT_EVENTUALLY(journal->Inside() >= 1);
    journal->Pass();
  }
  const std::string replayed = Frame(journal->journal.front());
  for (int i = 0; i < kStreams; ++i) {
    std::string opened =
        clients[i]->ReadUntil("agent.session.replay.completed", std::chrono::seconds(10));
    ASSERT_NE(opened.find("agent.session.replay.completed"), std::string::npos)
        << "stream " << i << ": " << opened;
    EXPECT_LT(opened.find("agent.session.connected"), opened.find(replayed)) << opened;
    EXPECT_LT(opened.find(replayed), opened.find("agent.session.replay.completed")) << opened;
  }
  EXPECT_LE(journal->MostInside(), 2);
}

}  // namespace
}  // namespace pluvo::http::agentroutes
