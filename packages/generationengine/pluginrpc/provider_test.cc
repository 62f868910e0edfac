/*
 * Drives Remote against a fake plug-in executable that prints scripted reply lines and records the
 * request it was given. The tests compare both ends: what the caller gets back, and what
 * request.json says was sent. They cover the method names, replies that lack their payload, early
 * receipts, text streams and the identity check on resuming. Each test that talks to a plug-in
 * builds its own fake, so recorded requests do not mix.
 */
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"
#include "packages/generationengine/pluginrpc/remote.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::FakePlugin;

// Its answers do not matter. It gives a client a non-null project store, so that a stream test can
// show the store is not offered.
class ProjectStoreForStreams : public ProjectStore {
 public:
  Result<FoundProjectBinding> Get(const Context&, const std::string&, const std::string&) override {
    return FoundProjectBinding{};
  }
  Error Put(const Context&, const ProjectBinding&) override { return Error(); }
};

ModelRoute Route() {
  ModelRoute route;
  route.id = "r1";
  route.provider = "gen";
  return route;
}

// The flags are default, so cancellation is false and Cancel returns before it reaches the client.
// The fake would confirm the cancellation if it were asked, so a call that slipped through would
// fail the first assertion.
TEST(ProviderTest, CancelWithoutCancellationStartsNoProcess) {
  FakePlugin fake({R"({"protocol":1,"done":true,"confirmed":true})"});
  Remote remote(Client{.executable = fake.executable()}, Route(), std::nullopt, {});
  Result<bool> confirmed = remote.Cancel(Context::Background(), TaskHandle{.id = "t"});
  ASSERT_FALSE(confirmed.ok());
  EXPECT_TRUE(Is(confirmed.error(), ErrRemoteCancellationUnsupported()));
  EXPECT_EQ(confirmed.error().Message(), "remote cancellation is unsupported");
  EXPECT_EQ(fake.File("request.json"), "");
}

// Every case gets a well-formed closing line with no payload. The call itself succeeds, and the
// error has to come from the Remote method noticing that its own field is absent.
TEST(ProviderTest, OperationsSendTheirMethodAndReportMissingAnswers) {
  struct Case {
    std::string name;
    // Selects between code paths: with observation unset, Observe sends "poll", and with it set,
    // "observe".
    RemoteFlags flags;
    std::function<Error(Remote&)> run;
    std::string want_method;
    std::string want_error;
  };
  const Context ctx = Context::Background();
  // The operations return Result of different types. Reducing each to its Error, or to an empty
  // Error on success, lets one function signature hold all the cases.
  auto error_of = [](const auto& result) { return result.ok() ? Error() : result.error(); };
  const std::vector<Case> cases = {
      {"observe without observation polls",
       {},
       [&](Remote& r) { return error_of(r.Observe(ctx, {.id = "t"})); },
       "poll",
       "missing task update"},
      {"observe",
       {.observation = true},
       [&](Remote& r) { return error_of(r.Observe(ctx, {.id = "t"})); },
       "observe",
       "missing task observation"},
      {"cancel",
       {.cancellation = true},
       [&](Remote& r) { return error_of(r.Cancel(ctx, {.id = "t"})); },
       "cancel",
       "missing cancellation confirmation"},
      {"generate",
       {},
       [&](Remote& r) { return error_of(r.Generate(ctx, {.prompt = "p"})); },
       "generate",
       "missing generation result"},
      {"get",
       {},
       [&](Remote& r) { return error_of(r.Get(ctx, "id1")); },
       "get",
       "missing generation result"},
      {"submit",
       {},
       [&](Remote& r) { return error_of(r.Submit(ctx, {}, "attempt-1")); },
       "submit",
       "missing submission receipt"},
  };
  // The fake is created inside the loop, so request.json holds the request of the current case
  // only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlugin fake({R"({"protocol":1,"done":true})"});
    Remote remote(Client{.executable = fake.executable()}, Route(), std::nullopt, c.flags);
    Error err = c.run(remote);
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_THAT(fake.File("request.json"),
                ::testing::HasSubstr(R"("method":")" + c.want_method + "\""));
  }
}

// The two scripted lines carry different IDs on purpose: "early" must reach the callback and
// "final" must be the return value, so mixing them up would show.
TEST(ProviderTest, SubmitPublishesTheEarlyReceiptAndReturnsTheHandle) {
  FakePlugin fake({R"({"protocol":1,"receipt":{"ID":"early"},"await":true})",
                   R"({"protocol":1,"done":true,"handle":{"ID":"final"}})"});
  Remote remote(Client{.executable = fake.executable()}, Route(), std::nullopt, {});
  std::string published;
  Result<TaskHandle> handle =
      remote.SubmitWithReceipt(Context::Background(), {}, "a1", [&](const TaskHandle& h) {
        // An empty Error means the receipt was stored successfully.
        published = h.id;
        return Error();
      });
  PLUVO_ASSERT_OK(handle);
  EXPECT_EQ(handle->id, "final");
  EXPECT_EQ(published, "early");
  // SubmitWithReceipt sets only the callback, not the flag. Finding the flag in the sent line
  // shows that having a callback is what announces receipt support to the plug-in.
  EXPECT_THAT(fake.File("request.json"), ::testing::HasSubstr(R"("receiptIO":true)"));
}

// The first two lines become "he" and "llo". The closing line carries no text and comes back as an
// event whose done is true, not as an error.
TEST(ProviderTest, AStreamYieldsItsEventsThenTheEnd) {
  FakePlugin fake({R"({"protocol":1,"event":{"Delta":"he"}})",
                   R"({"protocol":1,"event":{"Delta":"llo"}})", R"({"protocol":1,"done":true})"});
  Remote remote(Client{.executable = fake.executable()}, Route(), std::nullopt, {});
  auto stream = remote.GenerateTextStream(Context::Background(), {.prompt = "hi"});
  PLUVO_ASSERT_OK(stream);
  std::string text;
  for (int i = 0; i < 2; ++i) {
    Result<TextStreamEvent> event = (*stream)->Recv();
    PLUVO_ASSERT_OK(event);
    EXPECT_FALSE(event->done);
    text += event->delta;
  }
  EXPECT_EQ(text, "hello");
  Result<TextStreamEvent> end = (*stream)->Recv();
  PLUVO_ASSERT_OK(end);
  EXPECT_TRUE(end->done);
  EXPECT_TRUE((*stream)->Recv()->done);  // stays ended
}

TEST(ProviderTest, AStreamLineWithoutEventEndsTheStream) {
  // Host calls have no place in a stream: they end it like any line without an event.
  for (const std::string& line :
       {std::string(R"({"protocol":1,"found":true})"),
        std::string(R"({"protocol":1,"artifact":{"id":1,"key":"gen/a.png","kind":"image",)"
                    R"("mimeType":"image/png"}})"),
        std::string(R"({"protocol":1,"receipt":{"ID":"t"}})")}) {
    SCOPED_TRACE(line);
    // The second line holds a valid event. If the stream read on after the first line, "late"
    // would surface instead of the end expected below.
    FakePlugin fake({line, R"({"protocol":1,"event":{"Delta":"late"}})"});
    Remote remote(Client{.executable = fake.executable()}, Route(), std::nullopt, {});
    auto stream = remote.GenerateTextStream(Context::Background(), {});
    PLUVO_ASSERT_OK(stream);
    Result<TextStreamEvent> event = (*stream)->Recv();
    ASSERT_FALSE(event.ok());
    EXPECT_EQ(event.error().Message(), "missing stream event");
    // The error is reported once; later reads see an ended stream.
    EXPECT_TRUE((*stream)->Recv()->done);
  }
}

TEST(ProviderTest, AStreamOffersNoHostChannelsAndEndsItsInputAfterTheRequest) {
  // The fake says whether its input ended; an input left open would keep it waiting.
  FakePlugin fake({}, R"py(
import select
readable, _, _ = select.select([sys.stdin], [], [], 10)
state = "ended" if readable and sys.stdin.read() == "" else "open"
print(json.dumps({"protocol": 1, "event": {"Delta": state}}), flush=True)
print(json.dumps({"protocol": 1, "done": True}), flush=True)
)py");
  Client client{.executable = fake.executable()};
  // Both host services are configured here, so their absence from the request is the work of
  // GenerateTextStream and not of a bare client.
  client.artifacts = [](const Context&, const ArtifactInput&) -> Result<Asset> { return Asset{}; };
  client.projects = std::make_shared<ProjectStoreForStreams>();
  Remote remote(client, Route(), std::nullopt, {});
  auto stream = remote.GenerateTextStream(Context::Background(), {});
  PLUVO_ASSERT_OK(stream);
  Result<TextStreamEvent> event = (*stream)->Recv();
  PLUVO_ASSERT_OK(event);
  EXPECT_EQ(event->delta, "ended");
  EXPECT_TRUE((*stream)->Recv()->done);
  // "IO" is the common ending of projectIO, receiptIO and artifactIO, so one check rules out all
  // three keys.
  EXPECT_THAT(fake.File("request.json"), ::testing::Not(::testing::HasSubstr("IO")));
}

// The path names no executable because resuming starts no process: it only compares the plug-in id
// and state version with those in the reference.
TEST(ProviderTest, ResumeChecksTheReceiptIdentity) {
  Client client{.executable = "/nonexistent"};
  TaskRef ref{.plugin_id = "gen", .state_version = 2};
  PLUVO_EXPECT_OK(ResumeRemote(client, "gen", 2, ref, {}));
  // Each pair differs from the reference ("gen", 2) in one part only, which shows that either
  // mismatch is enough to refuse.
  for (auto [id, version] : {std::pair<std::string, int64_t>{"other", 2}, {"gen", 3}}) {
    SCOPED_TRACE(id + std::to_string(version));
    auto resumed = ResumeRemote(client, id, version, ref, {});
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().Message(), "plugin receipt identity mismatch");
  }
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
