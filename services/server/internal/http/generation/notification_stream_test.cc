// The notification event stream over loopback HTTP with a real broker: the connected event
// first, project filters, heartbeats of an idle stream, and the account checks of the hosted
// target before and while the stream is open.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "services/server/internal/http/generation/fake_service_test_support.h"

namespace pluvo::http::generation {
namespace {

using testing::FakeGenerationService;
using testing::GenerationRoutesHarness;
namespace dg = domain::generation;

// The owner's account id is a recognizable text, so a test can search the stream for it and show
// that it is never sent to a client.
dg::GenerationNotificationEvent EventOf(std::string id, std::string project) {
  return dg::GenerationNotificationEvent{.owner_account_id = "owner-secret",
                                         .id = std::move(id),
                                         .type = std::string(dg::kTaskStarted),
                                         .project_id = std::move(project)};
}

// Reads the stream until done(text) holds or the server ends it; the status and what came.
struct StreamRead {
  int status = 0;
  std::string text;
};
// Hands the whole text so far to done after each chunk, because a frame may be split across
// chunks. When done holds, the receiver returns false and httplib cancels the request, which
// leaves no response to take a status from; text that has arrived then stands for a 200. If done
// never holds, the call lasts until the server ends the stream.
StreamRead ReadStream(const GenerationRoutesHarness& harness, const std::string& path,
                      const std::function<bool(const std::string&)>& done) {
  httplib::Client client = harness.Client();
  StreamRead read;
  httplib::Result res = client.Get(path, [&](const char* data, size_t size) {
    read.text.append(data, size);
    return !done(read.text);
  });
  if (res) read.status = res->status;
  if (read.status == 0 && !read.text.empty()) read.status = 200;  // stopped by the reader
  return read;
}

size_t Count(const std::string& text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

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
      // The first blank line closes the connected event, and by then the server has subscribed, so
      // what is published now can't be missed. The flag keeps later chunks from publishing again.
      if (!published && text.find("\n\n") != std::string::npos) {
        published = true;
        // The order matters: "e-p2" goes first and the reader stops at "e-all", the last one. Had
        // the filter let "e-p2" through, it would be in the text by then, so its absence below
        // means something.
        fake->broker.Publish(EventOf("e-p2", "p2"));
        fake->broker.Publish(EventOf("e-p1", "p1"));
        fake->broker.Publish(EventOf("e-all", ""));
      }
      return text.find("id: e-all\n") != std::string::npos;
    });
    // rfind with position 0 tests whether the text starts with this frame, so nothing may come
    // before the connected event.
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
        // Stops at the event published last; "e-p2" was published before it and must have arrived
        // already.
        return text.find("id: e-p1\n") != std::string::npos;
      });
  EXPECT_NE(read.text.find("id: e-p2\n"), std::string::npos) << read.text;
}

TEST(NotificationStreamTest, AnIdleStreamPings) {
  auto fake = std::make_shared<FakeGenerationService>();
  // A short heartbeat keeps the test quick. No event is published, so nothing moves the ping back.
  GenerationRoutesHarness harness(fake, {.heartbeat = std::chrono::milliseconds(40)});
  StreamRead read =
      ReadStream(harness, "/api/v1/generation/notifications/events",
                 [](const std::string& text) { return Count(text, kNotificationPingFrame) >= 2; });
  // Exactly two, because the reader stops at the chunk that brings the second ping.
  EXPECT_EQ(Count(read.text, kNotificationPingFrame), 2u) << read.text;
  // The connected event came before any ping.
  EXPECT_LT(read.text.find("generation.notification.connected"), read.text.find(": ping"));
}

TEST(NotificationStreamTest, AccountsWithoutAValidVerifierAreRefused) {
  const Error signed_out("signed out");
  struct Case {
    std::string name;
    GenerationRoutesHarness::Options options;
  };
  // One row for each way to be refused: an account that nothing can verify, an account the
  // verifier rejects, and a target that requires an account but gets none. The last row shows that
  // a verifier which accepts everything doesn't replace the account.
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
    // The refusal comes before the stream's headers, so it is an ordinary JSON answer that Call
    // can read to its end.
    auto [status, body] = harness.Call("GET", "/api/v1/generation/notifications/events");
    EXPECT_EQ(status, 401);
    EXPECT_EQ(body["message"], kAuthenticationRequiredMessage);
  }
}

TEST(NotificationStreamTest, AStreamEndsWhenItsAccountIsNoLongerValid) {
  auto fake = std::make_shared<FakeGenerationService>();
  // The reader's callback clears the flag while the server checks it on another thread, hence the
  // atomic. The verifier shares ownership, so the flag lives as long as the harness may still ask
  // for it.
  auto valid = std::make_shared<std::atomic<bool>>(true);
  GenerationRoutesHarness harness(
      fake, {.account_id = "acct-1",
             .verifier =
                 [valid](const Context&) { return valid->load() ? Error() : Error("signed out"); },
             .verification = std::chrono::milliseconds(30)});
  // The reader never stops by itself: only the server's end of the stream returns.
  StreamRead read =
      ReadStream(harness, "/api/v1/generation/notifications/events", [&](const std::string& text) {
        // The account turns invalid only after the first frame, so the check before the stream
        // opens still passes. The next check, due about 30 ms after the start, then finds it
        // signed out and ends the stream. If the server missed this, the read would not return by
        // itself.
        if (text.find("\n\n") != std::string::npos) valid->store(false);
        return false;
      });
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.text.find("generation.notification.connected"), std::string::npos);
}

}  // namespace
}  // namespace pluvo::http::generation
