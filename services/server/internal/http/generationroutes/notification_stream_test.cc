// The notification event stream over loopback HTTP with a real broker: the connected event
// first, project filters, the bytes and order of the frames, heartbeats of an idle stream,
// and the account checks of the hosted target before and while the stream is open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/httpserver/testing/raw_client.h"
#include "services/server/internal/http/generationroutes/fake_service_test_support.h"

namespace pluvo::http::generationroutes {
namespace {

using testing::FakeGenerationService;
using testing::GenerationRoutesHarness;
namespace dg = domain::generationrecords;

// The owner id is a marker: tests search the streamed text for it to prove that it never reaches a
// client. An empty project makes an event that passes every stream's filter.
dg::GenerationNotificationEvent EventOf(std::string id, std::string project) {
  return dg::GenerationNotificationEvent{.owner_account_id = "owner-secret",
                                         .id = std::move(id),
                                         .type = std::string(dg::kTaskStarted),
                                         .project_id = std::move(project)};
}

// Reads the stream until done(text) holds or the server ends it; the status and what came.
struct StreamRead {
  // Stays 0 when neither a response nor any text arrived.
  int status = 0;
  std::string text;
};
// Hands done the whole text read so far, not just the newest piece, because one frame may arrive
// split over several reads.
StreamRead ReadStream(const GenerationRoutesHarness& harness, const std::string& path,
                      const std::function<bool(const std::string&)>& done) {
  httplib::Client client = harness.Client();
  StreamRead read;
  httplib::Result res = client.Get(path, [&](const char* data, size_t size) {
    read.text.append(data, size);
    // Returning false makes the client abandon the request, which is how a stream without an end
    // is left.
    return !done(read.text);
  });
  if (res) read.status = res->status;
  // An abandoned request yields no response object, so the status is filled in from the fact that
  // body text had arrived.
  if (read.status == 0 && !read.text.empty()) read.status = 200;  // stopped by the reader
  return read;
}

// Searches on from one character past each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The piece must not be empty.
size_t Count(const std::string& text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Publishes one event for another project, one for the stream's own and one without a project,
// then checks which of them arrive on both the query and the path form of the route.
TEST(NotificationStreamTest, StartsWithTheConnectedEventAndFiltersByProject) {
  auto fake = std::make_shared<FakeGenerationService>();
  GenerationRoutesHarness harness(fake);
  struct Case {
    std::string path;
    std::string connected_project;
  };
  const Case cases[] = {
      {"/api/v1/generation/notifications/events?projectId=p1", "p1"},
      // The path's project wins over the query's.
      {"/api/v1/projects/p1/generation/notifications/events?projectId=p2", "p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool published = false;
    StreamRead read = ReadStream(harness, c.path, [&](const std::string& text) {
      // The first blank line ends the connected event. The handler subscribes before it sends that
      // event, so whatever is published from here on has a subscriber. The flag keeps later reads
      // from publishing again.
      if (!published && text.find("\n\n") != std::string::npos) {
        published = true;
        fake->broker.Publish(EventOf("e-p2", "p2"));
        fake->broker.Publish(EventOf("e-p1", "p1"));
        fake->broker.Publish(EventOf("e-all", ""));
      }
      // The event without a project is published last, so once it is seen, e-p2 would have come
      // already if the filter had let it through. That makes the check for its absence below
      // meaningful.
      return text.find("id: e-all\n") != std::string::npos;
    });
    // Searching backwards from position 0 can match only at the start, so this requires the
    // connected event to be the very first text.
    ASSERT_EQ(read.text.rfind("id: connected\nevent: generation.notification.connected\ndata: ", 0),
              0u)
        << read.text;
    EXPECT_NE(read.text.find("\"projectId\":\"" + c.connected_project + "\""), std::string::npos);
    EXPECT_NE(read.text.find("id: e-p1\nevent: generation.task.started\ndata: {\"id\":\"e-p1\""),
              std::string::npos)
        << read.text;
    EXPECT_EQ(read.text.find("e-p2"), std::string::npos) << read.text;
    EXPECT_EQ(read.text.find("owner-secret"), std::string::npos);
  }
}

TEST(NotificationStreamTest, AnUnfilteredStreamReceivesEveryProject) {
  auto fake = std::make_shared<FakeGenerationService>();
  GenerationRoutesHarness harness(fake);
  bool published = false;
  StreamRead read =
      ReadStream(harness, "/api/v1/generation/notifications/events", [&](const std::string& text) {
        if (!published && text.find("\n\n") != std::string::npos) {
          published = true;
          fake->broker.Publish(EventOf("e-p2", "p2"));
          fake->broker.Publish(EventOf("e-p1", "p1"));
        }
        // Waits for the event published second; the one published first must then be in the text
        // as well.
        return text.find("id: e-p1\n") != std::string::npos;
      });
  EXPECT_NE(read.text.find("id: e-p2\n"), std::string::npos) << read.text;
}

// The chunk a streamed answer carries one frame in.
std::string Chunk(const std::string& frame) {
  // Room for the largest size: 16 hex digits of a 64-bit length, the line break and the
  // terminating zero make 19 bytes. A frame of 255 bytes gives "ff" as its size line.
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
  return size + frame + "\r\n";
}

// Compares raw bytes, chunk framing included, so two events merged into one chunk would fail just
// as a lost, changed or reordered one would.
TEST(NotificationStreamTest, EveryStreamGetsEachEventsOwnFrameInPublishingOrder) {
  auto fake = std::make_shared<FakeGenerationService>();
  GenerationRoutesHarness harness(fake);
  struct Stream {
    std::string path;
    std::string project;  // the filter
    std::unique_ptr<httpserver::testing::RawClient> client;
    std::string expected;
  };
  Stream streams[] = {{"/api/v1/generation/notifications/events", "", nullptr, ""},
                      {"/api/v1/projects/p1/generation/notifications/events", "p1", nullptr, ""}};
  for (Stream& stream : streams) {
    // A raw client is used because an ordinary HTTP client would strip the chunk framing that this
    // test compares.
    stream.client = std::make_unique<httpserver::testing::RawClient>(harness.port());
    ASSERT_TRUE(stream.client->Send("GET " + stream.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string head = stream.client->ReadUntil("\r\n\r\n", std::chrono::seconds(10));
    ASSERT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    // The frame's own blank line followed by the chunk's line end. Reading up to here takes the
    // connected event out of the way, so the later comparison starts at the first published event.
    std::string connected = stream.client->ReadUntil("\n\n\r\n", std::chrono::seconds(10));
    ASSERT_NE(connected.find("generation.notification.connected"), std::string::npos) << connected;
  }

  // A mix of ids, types, projects and texts, published faster than the streams write, so
  // that frames queue up behind each other.
  struct Variant {
    std::string id;
    std::string type;
    std::string project;
    std::string title;
  };
  // They cover a plain event, a blank id with no type, an id and type with surrounding spaces and
  // a title of two lines, and characters that JSON or HTML may escape.
  const Variant variants[] = {
      {"plain", std::string(dg::kTaskCompleted), "p1", "done"},
      {"  ", "", "p2", "blank id, no type"},
      {" spaced ", " generation.task.failed ", "", "line one\nline two"},
      {"escaped", std::string(dg::kTaskStarted), "p1", "<a & b> \u2028 \xe6\x96\x87"},
  };
  constexpr int kEvents = 100;
  // All events fit into one queue even if a stream takes nothing while they are being published.
  static_assert(kEvents <= service::generation::tasks::NotificationEventQueue::kCapacity);
  std::vector<dg::GenerationNotificationEvent> published;
  for (int i = 0; i < kEvents; ++i) {
    // The 100 events cycle through the four variants, 25 of each. The stream of p1 expects 75 of
    // them, because the 25 of p2 are filtered out.
    const Variant& v = variants[i % std::size(variants)];
    dg::GenerationNotificationEvent event{
        .owner_account_id = "owner-secret",
        .id = v.id == "  " ? v.id : v.id + std::to_string(i),
        .type = v.type,
        .project_id = v.project,
        .notification = {.id = "n" + std::to_string(i), .project_id = v.project, .title = v.title},
        .created_at = "2026-01-02T03:04:05.5Z"};
    published.push_back(event);
  }
  // The events are built beforehand, so this loop does nothing but publish and the queues get a
  // chance to fill.
  for (const auto& event : published) fake->broker.Publish(event);

  for (Stream& stream : streams) {
    SCOPED_TRACE(stream.path);
    std::string last_chunk;
    for (const auto& event : published) {
      // Repeats the delivery rule of the handler: an event is skipped only if both the stream and
      // the event name a project and the two differ.
      if (!stream.project.empty() && !event.project_id.empty() &&
          event.project_id != stream.project) {
        continue;
      }
      // The frame each stream marshalled for itself before they shared one.
      Result<std::string> frame = GenerationNotificationFrame(event);
      PLUVO_ASSERT_OK(frame);
      last_chunk = Chunk(*frame);
      stream.expected += last_chunk;
    }
    std::string read;
    // Reads up to the last expected chunk, which is event 99, an "escaped" one of p1, for both
    // streams. The size is checked again in case a read returns early, and an empty read ends the
    // loop so that a missing frame fails the comparison and does not hang the test.
    while (read.size() < stream.expected.size()) {
      std::string more = stream.client->ReadUntil(last_chunk, std::chrono::seconds(10));
      if (more.empty()) break;
      read += more;
    }
    EXPECT_EQ(read, stream.expected);
    EXPECT_EQ(read.find("owner-secret"), std::string::npos);
  }
}

// Streams leave their handler once connected: twenty times more of them than the server has
// handler threads all stay live, and an ordinary request is still answered beside them.
TEST(NotificationStreamTest, OpenStreamsHoldNoThreadAndEndTheirSubscriptionWithTheClient) {
  // If an open stream kept its handler thread, two streams would use up both workers and the third
  // client would never see its connected event.
  constexpr size_t kWorkers = 2;
  constexpr int kStreams = 40;
  auto fake = std::make_shared<FakeGenerationService>();
  GenerationRoutesHarness harness(fake, {.max_workers = kWorkers});
  std::vector<std::unique_ptr<httpserver::testing::RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<httpserver::testing::RawClient>(harness.port()));
    ASSERT_TRUE(clients.back()->Send(
        "GET /api/v1/generation/notifications/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string connected = clients.back()->ReadUntil("\n\n\r\n", std::chrono::seconds(10));
    ASSERT_NE(connected.find("generation.notification.connected"), std::string::npos)
        << "stream " << i << " of " << kWorkers << " workers: " << connected;
  }
  // Needs no waiting: each subscription is made before the connected event that its client has
  // already read.
  EXPECT_EQ(fake->broker.Subscribers(), static_cast<size_t>(kStreams));
  EXPECT_EQ(harness.Call("GET", "/api/v1/generation/tasks").first, 200);

  const dg::GenerationNotificationEvent event = EventOf("e-1", "p1");
  Result<std::string> frame = GenerationNotificationFrame(event);
  PLUVO_ASSERT_OK(frame);
  fake->broker.Publish(event);
  for (int i = 0; i < kStreams; ++i) {
    // All 40 streams must deliver the same bytes, chunk framing included.
    EXPECT_EQ(clients[i]->ReadUntil(Chunk(*frame), std::chrono::seconds(10)), Chunk(*frame))
        << "stream " << i;
  }
  // Every client that hangs up ends its subscription, and only its own.
  for (int i = 0; i < kStreams / 2; ++i) clients[i]->Close();
  // The server notices a closed connection only some time later, so the count is polled until it
  // drops from 40 to 20.
  PLUVO_ASSERT_EVENTUALLY(fake->broker.Subscribers() == static_cast<size_t>(kStreams / 2));
  EXPECT_EQ(harness.Call("GET", "/api/v1/generation/tasks").first, 200);
}

// A browser's EventSource (the one built into Node, which follows the same standard) reads
// the stream's events and their ids, and its close ends the subscription.
TEST(NotificationStreamTest, AnEventSourceReadsTheStream) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  auto fake = std::make_shared<FakeGenerationService>();
  GenerationRoutesHarness harness(fake);
  // Prints one line per event for the test to read. Closing the source after the first started
  // event leaves Node nothing to wait for, so it exits; without that, the source would stay open
  // or reconnect. With -e, argv[1] is the first argument after the script, here the stream's
  // address.
  constexpr std::string_view kScript = R"(
    const source = new EventSource(process.argv[1]);
    source.addEventListener("generation.notification.connected",
                            (e) => console.log("connected " + e.lastEventId));
    source.addEventListener("generation.task.started", (e) => {
      console.log("started " + e.lastEventId + " " + JSON.parse(e.data).id);
      source.close();
    });
    source.onerror = () => console.log("error");
  )";
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
      Context::Background(),
      {.path = "/usr/bin/node",
       .args = {"--no-warnings", "--experimental-eventsource", "-e", std::string(kScript),
                "http://127.0.0.1:" + std::to_string(harness.port()) +
                    "/api/v1/projects/p1/generation/notifications/events"},
       .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  PLUVO_ASSERT_OK(child);
  Result<std::optional<std::string>> line = (*child)->ReadLine(4096);
  PLUVO_ASSERT_OK(line);
  // The first word is printed by the script, the second is the event's id. Reading this line
  // before publishing makes sure that the subscription exists. "(end)" stands in when the output
  // ended early.
  ASSERT_EQ(line->value_or("(end)"), "connected connected");
  fake->broker.Publish(EventOf("e-7", "p1"));
  line = (*child)->ReadLine(4096);
  PLUVO_ASSERT_OK(line);
  // The id appears twice because it is read once from the event's id field and once from its JSON
  // data.
  EXPECT_EQ(line->value_or("(end)"), "started e-7 e-7");
  // Nothing more: no error, and the script ends once its source is closed.
  line = (*child)->ReadLine(4096);
  PLUVO_ASSERT_OK(line);
  // The message is evaluated only on failure, and then the line does hold a value.
  EXPECT_FALSE(line->has_value()) << **line;
  PLUVO_EXPECT_EVENTUALLY(fake->broker.Subscribers() == 0);
}

TEST(NotificationStreamTest, AnIdleStreamPings) {
  auto fake = std::make_shared<FakeGenerationService>();
  // A short heartbeat lets two pings arrive quickly; nothing is published, so the stream stays
  // idle.
  GenerationRoutesHarness harness(fake, {.heartbeat = std::chrono::milliseconds(40)});
  StreamRead read =
      ReadStream(harness, "/api/v1/generation/notifications/events",
                 [](const std::string& text) { return Count(text, kNotificationPingFrame) >= 2; });
  // The reader stops at the piece that brings the second ping, so no more are counted.
  EXPECT_EQ(Count(read.text, kNotificationPingFrame), 2u) << read.text;
  // The connected event came before any ping.
  EXPECT_LT(read.text.find("generation.notification.connected"), read.text.find(": ping"));
}

// Refusal has to come before the stream opens, as an ordinary 401 with a JSON body. The cases
// cover both halves of the handler's condition: an account that cannot be verified, and a required
// account that is absent.
TEST(NotificationStreamTest, AccountsWithoutAValidVerifierAreRefused) {
  const Error signed_out("signed out");
  struct Case {
    std::string name;
    GenerationRoutesHarness::Options options;
  };
  const Case cases[] = {
      {"account without verifier", {.account_id = "acct-1"}},
      {"failing verifier",
       {.account_id = "acct-1", .verifier = [signed_out](const Context&) { return signed_out; }}},
      {"hosted target without account", {.account_required = true}},
      {"hosted target, verifier but no account",
       {.verifier = [](const Context&) { return Error(); }, .account_required = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeGenerationService>();
    GenerationRoutesHarness harness(fake, c.options);
    auto [status, body] = harness.Call("GET", "/api/v1/generation/notifications/events");
    EXPECT_EQ(status, 401);
    EXPECT_EQ(body["message"], kAuthenticationRequiredMessage);
  }
}

TEST(NotificationStreamTest, AStreamEndsWhenItsAccountIsNoLongerValid) {
  auto fake = std::make_shared<FakeGenerationService>();
  // Shared and atomic because the verifier reads it on the server's side while the test's reader
  // changes it.
  auto valid = std::make_shared<std::atomic<bool>>(true);
  GenerationRoutesHarness harness(
      fake, {.account_id = "acct-1",
             .verifier =
                 [valid](const Context&) { return valid->load() ? Error() : Error("signed out"); },
             .verification = std::chrono::milliseconds(30)});
  // The reader never stops by itself: only the server's end of the stream returns.
  StreamRead read =
      ReadStream(harness, "/api/v1/generation/notifications/events", [&](const std::string& text) {
        // The account is signed out only after the first complete event. It has to be valid until
        // then, or the request would be refused with 401 and no stream would open. The check
        // repeated every 30 ms then finds it invalid.
        if (text.find("\n\n") != std::string::npos) valid->store(false);
        return false;
      });
  EXPECT_EQ(read.status, 200);
  // Shows that the stream had really opened before it was ended.
  EXPECT_NE(read.text.find("generation.notification.connected"), std::string::npos);
}

}  // namespace
}  // namespace pluvo::http::generationroutes
