/*
 * Runs streamed text, kept checks and price estimates through real registries built from fake
 * plug-ins, and judges them by what the plug-ins saw as well as by what came back. In the stream
 * tests a scripted stream passes through a provider into StreamText, a recorder keeps what the
 * consumer got, and the stream counts its closes. The check tests use a small executable that logs
 * its starts, so a check answered from memory shows up as a missing log entry. The estimate tests
 * count the calls of a pricing hook. Streams, counters and configuration strings belong to the
 * test and are declared before the registry that reaches them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"
#include "packages/generationengine/pluginrpc/manifest_fixtures.h"
#include "packages/generationengine/pluginrpc/plugin_adapter.h"
#include "packages/generationengine/pluginrpc/remote.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_plugins.h"

namespace pluvo::generationengine::runtime {
namespace {

namespace pluginapi = modelplugins::pluginapi;
using testing::TestPlugin;
using testing::TestRoute;
using testsupport::Eventually;

// A stream that gives its scripted answers in order, then ErrEndOfStream; with block set,
// Recv waits after the script until the stream is closed.
class ScriptedStream final : public TextStream {
 public:
  ScriptedStream(std::deque<Result<TextStreamEvent>> script, bool block)
      : script_(std::move(script)), block_(block) {}

  // A scripted error is handed out just like an event, so an entry can stand for a failure in
  // mid-stream. Once the script is used up and block is unset, every further call gives the end
  // again.
  Result<TextStreamEvent> Recv() override {
    std::unique_lock lock(mu_);
    if (!script_.empty()) {
      Result<TextStreamEvent> next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    if (!block_) return ErrEndOfStream();
    // Tells the test that the script is used up and that this reader is about to wait, so a cancel
    // sent after it meets a Recv in progress and not the gap between two reads.
    blocked.Fire();
    // The wait gives up mu_, so Close can get in from another thread. Because the predicate looks
    // at the count, a close that came before the wait ends it at once, and a spurious wakeup does
    // not.
    closed_cv_.wait(lock, [&] { return closes > 0; });
    // ReadStream looks at the context again after Recv, so in a cancelled call this error is
    // dropped in favour of the context's own.
    return Error("stream closed under a reader");
  }

  // Counts instead of setting a flag, so a second close of the same stream would show up as 2 in
  // the tests.
  Error Close() override {
    {
      std::lock_guard lock(mu_);
      // The lock is needed although the counter is atomic: without it, the increment and the
      // notify could both fall between a reader's test of the predicate and its sleep, and the
      // reader would then wait for good.
      ++closes;
    }
    closed_cv_.notify_all();
    return {};
  }

  OneShot blocked;  // Recv waits for a close
  // Atomic so that a test can read it after the call without taking mu_.
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::condition_variable closed_cv_;
  std::deque<Result<TextStreamEvent>> script_;
  bool block_;
};

class ScriptedStreamProvider final : public TextStreamProvider {
 public:
  explicit ScriptedStreamProvider(std::shared_ptr<ScriptedStream> stream)
      : stream_(std::move(stream)) {}
  // Every call wraps the same shared stream in a new handle. Destroying the handle therefore
  // leaves the script and the close count in place.
  Result<std::unique_ptr<TextStream>> GenerateTextStream(const Context&, const Request&) override {
    return std::unique_ptr<TextStream>(std::make_unique<Forwarding>(stream_));
  }

 private:
  // The registry owns what it opens; the test keeps the stream to look at it afterwards.
  struct Forwarding final : TextStream {
    explicit Forwarding(std::shared_ptr<ScriptedStream> s) : stream(std::move(s)) {}
    Result<TextStreamEvent> Recv() override { return stream->Recv(); }
    Error Close() override { return stream->Close(); }
    std::shared_ptr<ScriptedStream> stream;
  };
  std::shared_ptr<ScriptedStream> stream_;
};

// One queued text stream route "chat" and an image route "img"; the factory opens stream.
Plugin StreamingPlugin(std::shared_ptr<ScriptedStream> stream, std::atomic<int>* factory_calls) {
  // The vector type is spelled out to pick the overload of TestPlugin that takes whole routes and
  // not route ids.
  Plugin plugin = TestPlugin(
      "p", std::vector<ModelRoute>{TestRoute("chat", "text"), TestRoute("img", "image")});
  // StreamText wants both this entry and a stream factory. "img" belongs to the same plug-in and
  // so has the factory too; what it lacks is the entry, which makes it the route for testing the
  // list alone.
  plugin.catalog.text_stream_routes = {"chat"};
  plugin.concurrency_kinds = {"text"};
  // Queueing the text kind gives a stream a slot to hold, so the tests can look for a slot that
  // was not given back.
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = 1};
  plugin.create_text_stream =
      [stream, factory_calls](const Context&,
                              const ModelRoute&) -> Result<std::shared_ptr<TextStreamProvider>> {
    // The counter is captured by pointer and has to outlive every call of the factory.
    ++*factory_calls;
    return std::shared_ptr<TextStreamProvider>(std::make_shared<ScriptedStreamProvider>(stream));
  };
  return plugin;
}

// Reports a failed build with EXPECT, since the fatal ASSERT macros cannot be used in a function
// that returns a value. The result is null in that case, so callers check it before they go on.
std::unique_ptr<Registry> MustBuildStreaming(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

Request ChatRequest() { return Request{.kind = "text", .route_id = "chat", .prompt = "hi"}; }

// What the consumer saw, one entry per call.
struct SeenEvent {
  std::string delta;
  std::optional<Usage> usage;
  bool done = false;
};

struct Recorder {
  std::vector<SeenEvent> seen;
  // The returned function keeps a pointer to this recorder, which must stay where it is until the
  // stream call has returned. Its empty Error tells StreamText to read on.
  TextStreamConsumer Consumer() {
    return [this](const Context&, const std::string& delta, std::optional<Usage> usage, bool done) {
      seen.push_back({delta, usage, done});
      return Error();
    };
  }
  std::vector<std::string> Deltas() const {
    std::vector<std::string> out;
    for (const SeenEvent& event : seen) out.push_back(event.delta);
    return out;
  }
};

// An Error that holds nothing tests as false. Mapping it to "ok" lets a single string column in
// the case tables describe both success and failure.
std::string StreamErrorText(const Error& err) { return err ? err.Message() : "ok"; }

// Pins the order of the refusals. A null consumer together with an unknown route must give the
// argument error; if admission ran first, the answer would be that the route is not registered.
TEST(TextStreamTest, RefusedCallsStopBeforeAdmissionAndPluginCode) {
  auto stream = std::make_shared<ScriptedStream>(std::deque<Result<TextStreamEvent>>{}, false);
  std::atomic<int> factory_calls{0};
  auto registry = MustBuildStreaming({StreamingPlugin(stream, &factory_calls)});
  ASSERT_TRUE(registry);
  Recorder recorder;
  Request resolved = ChatRequest();
  resolved.params_resolved = true;
  Request unknown = ChatRequest();
  unknown.route_id = "nope";  // admission would refuse it as not registered
  const std::string kWant = "text stream requires a consumer and public parameters";
  EXPECT_EQ(StreamErrorText(registry->StreamText(Context::Background(), nullptr, ChatRequest())),
            kWant);
  EXPECT_EQ(StreamErrorText(registry->StreamText(Context::Background(), nullptr, unknown)), kWant);
  EXPECT_EQ(
      StreamErrorText(registry->StreamText(Context::Background(), recorder.Consumer(), resolved)),
      kWant);
  // Closing the registry must not change the answer either: the arguments are judged before the
  // registry's state matters.
  PLUVO_ASSERT_OK(registry->Close(Context::Background()));
  EXPECT_EQ(StreamErrorText(registry->StreamText(Context::Background(), nullptr, ChatRequest())),
            kWant);
  EXPECT_EQ(factory_calls.load(), 0);
  EXPECT_TRUE(recorder.seen.empty());
}

// Separates two refusals. "img" is a registered route, so it passes admission and is turned away
// as unsupported, while "nope" is already stopped by admission and must not be reported as a route
// that merely does not stream.
TEST(TextStreamTest, RoutesThatDoNotStream) {
  auto stream = std::make_shared<ScriptedStream>(std::deque<Result<TextStreamEvent>>{}, false);
  std::atomic<int> factory_calls{0};
  auto registry = MustBuildStreaming({StreamingPlugin(stream, &factory_calls)});
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->SupportsTextStream("chat"));
  EXPECT_FALSE(registry->SupportsTextStream("img"));
  EXPECT_FALSE(registry->SupportsTextStream("nope"));

  Recorder recorder;
  Request image = ChatRequest();
  image.kind = "image";
  image.route_id = "img";
  Error err = registry->StreamText(Context::Background(), recorder.Consumer(), image);
  EXPECT_TRUE(Is(err, ErrTextStreamUnsupported())) << StreamErrorText(err);
  Request unknown = ChatRequest();
  unknown.route_id = "nope";
  EXPECT_EQ(
      StreamErrorText(registry->StreamText(Context::Background(), recorder.Consumer(), unknown)),
      "generation plugin is not registered");
  // Both refusals come before the factory is reached, so no plug-in code for streaming has run.
  EXPECT_EQ(factory_calls.load(), 0);
}

// Each case runs a whole call on a registry of its own, so a slot or a close left over from one
// case cannot blur the next.
TEST(TextStreamTest, EventsReachTheConsumerUntilDoneOrARefusal) {
  auto event = [](std::string delta, bool done = false,
                  std::optional<Usage> usage = std::nullopt) -> Result<TextStreamEvent> {
    return TextStreamEvent{.delta = std::move(delta), .usage = usage, .done = done};
  };
  const Usage usage{.input_tokens = 3, .output_tokens = 2, .total_tokens = 5};
  struct Case {
    std::string name;
    std::deque<Result<TextStreamEvent>> script;
    std::string want_error;  // "ok" for success
    std::vector<std::string> want_seen;
  };
  // ReadStream checks an event before passing it on, so the event that breaks a rule is missing
  // from want_seen: with "a" and then "b" carrying cached_tokens -1, the consumer sees just "a".
  // The wrapped end shows that the end is recognised through an error that wraps it, and that
  // without a done event it counts as a failure. In the last case "b" stays in the script, because
  // done on "a" ends the loop with success.
  const std::vector<Case> cases = {
      {"one event with delta, usage and done", {event("all", true, usage)}, "ok", {"all"}},
      {"empty deltas are passed on", {event(""), event("x", true)}, "ok", {"", "x"}},
      {"end without done", {event("a"), event("b")}, "unexpected EOF", {"a", "b"}},
      {"wrapped end without done",
       {event("a"), Errorf("reading: %w", ErrEndOfStream())},
       "unexpected EOF",
       {"a"}},
      {"negative cached tokens",
       {event("a"), event("b", false, Usage{.cached_tokens = -1})},
       "invalid text stream usage",
       {"a"}},
      {"invalid UTF-8", {event("a"), event("b\xff")}, "invalid text stream encoding", {"a"}},
      {"stream failure", {event("a"), Error("vendor hung up")}, "vendor hung up", {"a"}},
      {"nothing read after done", {event("a", true), event("b")}, "ok", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream gets a copy of the script, since the cases are const and Recv moves entries out.
    auto stream = std::make_shared<ScriptedStream>(c.script, false);
    std::atomic<int> factory_calls{0};
    auto registry = MustBuildStreaming({StreamingPlugin(stream, &factory_calls)});
    ASSERT_TRUE(registry);
    Recorder recorder;
    Error err = registry->StreamText(Context::Background(), recorder.Consumer(), ChatRequest());
    EXPECT_EQ(StreamErrorText(err), c.want_error);
    // Equal text could come from some unrelated error, so the identity is checked as well; callers
    // tell a cut-off answer apart with Is.
    if (c.want_error == "unexpected EOF") {
      EXPECT_TRUE(Is(err, ErrUnexpectedEOF()));
    }
    EXPECT_EQ(recorder.Deltas(), c.want_seen);
    // The count is exactly one whether the stream ended well, broke a rule or failed by itself,
    // because closing is tied to leaving StreamText and not to a particular result.
    EXPECT_EQ(stream->closes.load(), 1);
    // The slot is given back on every way out.
    for (const QueueStatus& queue : registry->Queues()) EXPECT_EQ(queue.active, 0);
  }

  // The consumer's copy of the usage and the done flag arrive with the delta.
  auto stream = std::make_shared<ScriptedStream>(
      std::deque<Result<TextStreamEvent>>{event("all", true, usage)}, false);
  std::atomic<int> factory_calls{0};
  auto registry = MustBuildStreaming({StreamingPlugin(stream, &factory_calls)});
  ASSERT_TRUE(registry);
  Recorder recorder;
  PLUVO_ASSERT_OK(registry->StreamText(Context::Background(), recorder.Consumer(), ChatRequest()));
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].usage, usage);
  EXPECT_TRUE(recorder.seen[0].done);
}

// The script would go on to a valid last event, so a single consumer call proves that reading
// stopped at the refusal and not because the events ran out.
TEST(TextStreamTest, AConsumerErrorEndsTheStream) {
  auto stream = std::make_shared<ScriptedStream>(
      std::deque<Result<TextStreamEvent>>{TextStreamEvent{.delta = "a"},
                                          TextStreamEvent{.delta = "b", .done = true}},
      false);
  std::atomic<int> factory_calls{0};
  auto registry = MustBuildStreaming({StreamingPlugin(stream, &factory_calls)});
  ASSERT_TRUE(registry);
  const Error refused("client went away");
  int calls = 0;
  Error err = registry->StreamText(
      Context::Background(),
      [&](const Context&, const std::string&, std::optional<Usage>, bool) {
        ++calls;
        return refused;
      },
      ChatRequest());
  // The consumer's own error has to come back, so that the caller can recognise it.
  EXPECT_TRUE(Is(err, refused));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stream->closes.load(), 1);
}

// Follows a cancel that arrives while the reader is stuck. The context's hook closes the stream,
// the close wakes Recv, and ReadStream then finds the context ended and returns its error. Without
// the hook nothing would wake Recv, and StreamText would hang.
TEST(TextStreamTest, CancellingWhileRecvBlocksClosesTheStream) {
  auto stream = std::make_shared<ScriptedStream>(
      std::deque<Result<TextStreamEvent>>{TextStreamEvent{.delta = "a"}}, /*block=*/true);
  std::atomic<int> factory_calls{0};
  auto registry = MustBuildStreaming({StreamingPlugin(stream, &factory_calls)});
  ASSERT_TRUE(registry);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The wait is bounded so that this thread ends, and can be joined, even if Recv never gets as
    // far as blocking. In that case nothing is cancelled and the checks below report it.
    auto [bounded, stop] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    if (stream->blocked.WaitOrEnd(bounded)) cancel();
    stop();
  });
  Recorder recorder;
  Error err = registry->StreamText(ctx, recorder.Consumer(), ChatRequest());
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled())) << StreamErrorText(err);
  EXPECT_EQ(recorder.Deltas(), std::vector<std::string>{"a"});
  // Both the context hook and the exit from StreamText ask for a close; the shared StreamCloser
  // lets one of them through.
  EXPECT_EQ(stream->closes.load(), 1);
  // Polls the queues, so a slot that becomes free slightly later is accepted too.
  EXPECT_TRUE(Eventually([&] {
    for (const QueueStatus& queue : registry->Queues()) {
      if (queue.active != 0) return false;
    }
    return true;
  }));
}

// Replaces the scripted stream with a real child program behind pluginrpc::Remote, so the events
// travel as JSON from the plug-in to the consumer. The first line has no "Done" and must arrive
// with done false.
TEST(TextStreamTest, AnExecutablePluginStreamsThroughTheRegistry) {
  pluginrpc::testing::FakePlugin fake({R"({"protocol":1,"event":{"Delta":"a"}})",
                                       R"({"protocol":1,"event":{"Delta":"b","Done":true}})"});
  Plugin plugin = TestPlugin("exe", std::vector<ModelRoute>{TestRoute("chat", "text")});
  plugin.catalog.text_stream_routes = {"chat"};
  // Leaves the plug-in with the stream factory alone, so the answer cannot have come from a
  // synchronous provider.
  plugin.create = nullptr;
  const std::string executable = fake.executable();
  plugin.create_text_stream =
      [executable](const Context&,
                   const ModelRoute& route) -> Result<std::shared_ptr<TextStreamProvider>> {
    return std::shared_ptr<TextStreamProvider>(
        std::make_shared<pluginrpc::Remote>(pluginrpc::Client{.executable = executable}, route,
                                            std::nullopt, pluginrpc::RemoteFlags{}));
  };
  auto registry = MustBuildStreaming({plugin});
  ASSERT_TRUE(registry);
  Recorder recorder;
  PLUVO_ASSERT_OK(registry->StreamText(Context::Background(), recorder.Consumer(), ChatRequest()));
  ASSERT_EQ(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.Deltas(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(recorder.seen[0].done);
  EXPECT_TRUE(recorder.seen[1].done);
  // The request the plug-in received shows that it was asked for a stream, and not for a plain
  // generation whose text was then split up.
  EXPECT_NE(fake.File("request.json").find(R"("method":"stream")"), std::string::npos);
}

// An executable plug-in that logs the method of every start to "starts.log" and answers
// check (refused while "check-fails" exists), validate and a two-piece stream.
class CountingPlugin {
 public:
  // The script uses json, os and request without defining them, so it relies on FakePlugin to
  // supply them. It logs before it answers, which makes a refused check count as a start as well.
  // The log is opened for appending because every start is a new process.
  CountingPlugin()
      : fake_({}, R"py(
method = json.loads(request)["method"]
with open("starts.log", "a") as log:
    log.write(method + "\n")
if method == "stream":
    print(json.dumps({"protocol": 1, "event": {"Delta": "a"}}), flush=True)
    print(json.dumps({"protocol": 1, "event": {"Delta": "b", "Done": True}}), flush=True)
elif method == "check" and os.path.exists("check-fails"):
    print(json.dumps({"protocol": 1, "error": "not configured", "done": True}), flush=True)
else:
    print(json.dumps({"protocol": 1, "done": True}), flush=True)
)py") {}

  // The plug-in record the host registers for the executable, as an installed package's.
  Plugin Record(pluginrpc::Client client = {}, const std::string& label = "Chat") const {
    // The fixture describes an image plug-in. Family, version and route are all switched to
    // "text", since a route whose kind differs from that of its family or version would make the
    // catalog contradict itself.
    pluginrpc::Manifest manifest = pluginrpc::testing::LocalImageProvider();
    pluginrpc::Descriptor& d = *manifest.generation;
    ModelRoute route = pluginrpc::testing::ImageRoute("acme.chat");
    route.kind = "text";
    route.adapter = "plugin-rpc";
    route.label = label;
    d.catalog.families[0].kind = "text";
    d.catalog.versions[0].kind = "text";
    d.catalog.routes = {route};
    d.catalog.text_stream_routes = {"acme.chat"};
    d.streaming = true;
    // client is a copy, so what the caller put into it, such as the values callback or the CLI
    // services, is kept and just the executable is filled in.
    client.executable = fake_.executable();
    Result<Plugin> plugin = pluginrpc::BuildPlugin(client, manifest);
    EXPECT_TRUE(plugin.ok()) << plugin.error().Message();
    return plugin.ok() ? *plugin : Plugin();
  }
  // The methods started since the last call.
  std::vector<std::string> TakeStarts() {
    // Reading also empties: the log is removed afterwards, so two calls in a row never report the
    // same start. Removing a file that does not exist is no error, which allows a call when
    // nothing has been started.
    std::vector<std::string> starts;
    std::istringstream lines(fake_.File("starts.log"));
    for (std::string line; std::getline(lines, line);) starts.push_back(line);
    std::filesystem::remove(fake_.Path("starts.log"));
    return starts;
  }
  // For "check-fails" the script asks only whether the file exists, so the content does not
  // matter.
  void Touch(const std::string& name) const { std::ofstream(fake_.Path(name)) << "x"; }
  void Remove(const std::string& name) const { std::filesystem::remove(fake_.Path(name)); }
  // Rewrites the executable in place, as an update of the package's files does.
  void RewriteExecutable() const {
    // Appending keeps the script intact, and the added line is a Python comment. The plug-in
    // behaves as before while the file itself differs, so a new check afterwards can be put down
    // to the changed file.
    std::ofstream(fake_.executable(), std::ios::app) << "\n# updated\n";
  }

 private:
  pluginrpc::testing::FakePlugin fake_;
};

Request AcmeChat() {
  return Request{
      .kind = "text", .route_id = "acme.chat", .version_id = "acme.images.flux-1", .prompt = "hi"};
}

// What a streamed message runs: the route's check, the request's validation, the stream.
Error StreamedMessage(Registry& registry, std::string* text) {
  // The first error ends the message, so a refused check leaves neither a validation nor a stream
  // in the log.
  PLUVO_TRY(registry.Check(Context::Background(), "acme.chat"));
  PLUVO_TRY(registry.Preflight(Context::Background(), AcmeChat()));
  return registry.StreamText(
      Context::Background(),
      [text](const Context&, const std::string& delta, std::optional<Usage>, bool) {
        *text += delta;
        return Error();
      },
      AcmeChat());
}

// StreamText checks the binding too, so a passed check that was not kept would appear in the first
// list a second time, after "validate". The second message runs on the same registry and must
// start no check at all.
TEST(KeptCheckTest, AStreamedMessageStartsThePluginForTheCheckOnlyOnce) {
  CountingPlugin plugin;
  auto registry = MustBuildStreaming({plugin.Record()});
  ASSERT_TRUE(registry);
  std::string text;
  PLUVO_ASSERT_OK(StreamedMessage(*registry, &text));
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(plugin.TakeStarts(), (std::vector<std::string>{"check", "validate", "stream"}));
  // The next request keeps the passed check; the request's own input is validated again.
  text.clear();
  PLUVO_ASSERT_OK(StreamedMessage(*registry, &text));
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(plugin.TakeStarts(), (std::vector<std::string>{"validate", "stream"}));
}

// Each case checks once, changes one thing, then checks twice more. The log after the second check
// tells whether the kept result was used, and the third shows whether the second result was kept
// in its turn.
TEST(KeptCheckTest, KeptWhileBindingPackageAndConfigurationStayTheSame) {
  // How the host reports a refusal that carries no failure record of its own.
  const std::string kRefused = "模型插件执行失败 / Model plugin operation failed";
  struct Case {
    std::string name;
    bool cli = false;          // a CLI plug-in, whose sign-in the key cannot see
    bool first_fails = false;  // the first check is refused
    std::function<void(CountingPlugin&, Registry&, std::string& config)> change;
    std::vector<std::string> want_second;  // starts of the second check
    std::string want_error;                // of the second check; "ok" for none
  };
  const auto nothing = [](CountingPlugin&, Registry&, std::string&) {};
  // Registers the plug-in again under its id, with a callback that reads the same config string.
  // The configuration therefore stays equal, and just the package or its label changes. The string
  // is held by pointer and must outlive the registry.
  const auto replace = [](CountingPlugin& plugin, Registry& registry, const std::string& label,
                          std::string* config) {
    // The update has to find the plug-in idle before the new record is registered. A failed ASSERT
    // in here leaves the lambda but not the test, so the case goes on with the old record.
    Result<bool> idle = registry.PreparePluginUpdate("acme.images");
    ASSERT_TRUE(idle.ok() && *idle);
    pluginrpc::Client client{.values = [config](const Context&) -> Result<SetupValues> {
      return SetupValues{{"apiKey", *config}};
    }};
    PLUVO_ASSERT_OK(registry.Register(plugin.Record(client, label)));
  };
  // An empty want_second means that the kept result answered, which is expected for the unchanged
  // plug-in alone. Everywhere else the second check must start the plug-in again, either because
  // something it depended on changed or because the result was not one to keep.
  const std::vector<Case> cases = {
      {"unchanged", false, false, nothing, {}, "ok"},
      {"configuration changed",
       false,
       false,
       [](CountingPlugin&, Registry&, std::string& config) { config = "key-2"; },
       {"check"},
       "ok"},
      {"executable rewritten",
       false,
       false,
       [](CountingPlugin& plugin, Registry&, std::string&) { plugin.RewriteExecutable(); },
       {"check"},
       "ok"},
      {"package updated, same route",
       false,
       false,
       [&](CountingPlugin& plugin, Registry& registry, std::string& config) {
         // The label is the one registered before, so the route itself is equal; registering the
         // package again must be enough to drop the kept check.
         replace(plugin, registry, "Chat", &config);
       },
       {"check"},
       "ok"},
      {"package updated, route changed",
       false,
       false,
       [&](CountingPlugin& plugin, Registry& registry, std::string& config) {
         replace(plugin, registry, "Chat 2", &config);
       },
       {"check"},
       "ok"},
      {"package removed and installed again",
       false,
       false,
       [](CountingPlugin& plugin, Registry& registry, std::string&) {
         Result<UnregisterResult> removed = registry.Unregister("acme.images");
         ASSERT_TRUE(removed.ok() && removed->removed);
         PLUVO_ASSERT_OK(registry.Register(plugin.Record()));
       },
       {"check"},
       "ok"},
      {"failed before",
       false,
       true,
       [](CountingPlugin& plugin, Registry&, std::string&) { plugin.Remove("check-fails"); },
       {"check"},
       "ok"},
      {"failed before and still failing", false, true, nothing, {"check"}, kRefused},
      {"CLI plug-in", true, false, nothing, {"check"}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingPlugin plugin;
    std::string config = "key-1";
    // The callback reads config when it is called, so assigning "key-2" to the string changes the
    // configuration without touching the registration.
    pluginrpc::Client client{.values = [&config](const Context&) -> Result<SetupValues> {
      return SetupValues{{"apiKey", config}};
    }};
    if (c.cli) client.cli = pluginrpc::CLIHostServices{};
    auto registry = MustBuildStreaming({plugin.Record(client)});
    ASSERT_TRUE(registry);
    // Has to come before the first check, as the script looks for this file on every start.
    if (c.first_fails) plugin.Touch("check-fails");
    Error first = registry->Check(Context::Background(), "acme.chat");
    EXPECT_EQ(StreamErrorText(first), c.first_fails ? kRefused : "ok");
    // Confirms that the first check really ran, and clears the log so that the next look shows the
    // second check alone.
    EXPECT_EQ(plugin.TakeStarts(), std::vector<std::string>{"check"});
    c.change(plugin, *registry, config);
    EXPECT_EQ(StreamErrorText(registry->Check(Context::Background(), "acme.chat")), c.want_error);
    EXPECT_EQ(plugin.TakeStarts(), c.want_second);
    // Whatever ran second is now what a third check finds.
    EXPECT_EQ(StreamErrorText(registry->Check(Context::Background(), "acme.chat")), c.want_error);
    // A check that passed is kept, a refused one is not, and a CLI plug-in is asked every time.
    // After a configuration change, for example, the second check starts the plug-in for "key-2"
    // and the third starts nothing, while the still failing plug-in is started a third time.
    EXPECT_EQ(plugin.TakeStarts().size(), c.want_error == "ok" && !c.cli ? 0u : 1u);
  }
}

Pricing CreditPricing() {
  return Pricing{.service = std::string(pluginapi::kPricingService),
                 .unit = {.id = "credit", .label = {{"en", "credits"}, {"zh-CN", "积分"}}}};
}

// "priced" has pricing, "free" has none; the hook answers unavailable with its own reason.
Plugin PricedPlugin(bool dynamic, std::atomic<int>* hook_calls) {
  ModelRoute priced = TestRoute("priced");
  priced.pricing = CreditPricing();
  Plugin plugin = TestPlugin("p", std::vector<ModelRoute>{priced, TestRoute("free")});
  plugin.estimate = [hook_calls](const Context&, const pluginapi::EstimateRequest& request,
                                 const ModelRoute&) -> Result<pluginapi::Estimate> {
    ++*hook_calls;
    // The test's requests leave capability unset, so finding "image" here means that Estimate
    // filled it in from the route before it called the hook. Otherwise this error would fail the
    // case.
    if (request.capability != "image") return Error("estimate request was not prepared");
    return pluginapi::Estimate{.state = "unavailable", .reason = "vendor says no"};
  };
  // Having a catalog source is what makes the plug-in's models dynamic for these cases. They do
  // not need a loaded catalog, so load simply fails.
  if (dynamic) {
    plugin.catalog_source = CatalogSource{
        .label = "vendor",
        .load = [](const Context&) -> Result<ModelCatalog> { return Error("not loaded"); }};
  }
  return plugin;
}

// The number of hook calls shows who answered. Of the cases below only the priced and prepared one
// may reach the plug-in; the others are settled by the registry, so their count must stay 0.
TEST(EstimateTest, AnswersPerRouteAndPlugin) {
  struct Case {
    std::string name;
    bool dynamic;
    pluginapi::EstimateRequest request;
    std::string want_state;  // empty: an error is wanted
    std::string want_error;
    int want_hook_calls;
  };
  // The two dynamic cases differ in the route alone: "free" is answered as not applicable although
  // no version is given, while "priced" is refused for the missing version. Swapping the two rules
  // would turn the first of them into an error.
  const std::vector<Case> cases = {
      {"unowned route", false, {.route_id = "nope"}, "", "generation plugin is not registered", 0},
      {"no pricing", false, {.route_id = "free"}, "not_applicable", "", 0},
      // The pricing rule comes before the version rule.
      {"no pricing on a dynamic catalog without version",
       true,
       {.route_id = "free"},
       "not_applicable",
       "",
       0},
      {"priced on a dynamic catalog without version",
       true,
       {.route_id = "priced"},
       "",
       "dynamic model requires the displayed version ID",
       0},
      {"priced and prepared", false, {.route_id = "priced"}, "unavailable", "", 1},
      {"refused by preparation",
       false,
       {.route_id = "priced", .reference_count = -1},
       "",
       "reference counts must be between 0 and 100",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> hook_calls{0};
    Result<std::unique_ptr<Registry>> registry =
        NewRegistry({PricedPlugin(c.dynamic, &hook_calls)});
    PLUVO_ASSERT_OK(registry);
    Result<pluginapi::Estimate> estimate = (*registry)->Estimate(Context::Background(), c.request);
    if (c.want_state.empty()) {
      ASSERT_FALSE(estimate.ok());
      EXPECT_EQ(estimate.error().Message(), c.want_error);
    } else {
      PLUVO_ASSERT_OK(estimate);
      EXPECT_EQ(estimate->state, c.want_state);
      // Only the normalised answer comes back: the plug-in's own reason is not passed on.
      EXPECT_EQ(estimate->reason, c.want_state == "unavailable" ? "price_unavailable" : "");
    }
    EXPECT_EQ(hook_calls.load(), c.want_hook_calls);
  }
}

TEST(EstimateTest, TakesNoQueueSlot) {
  std::atomic<int> hook_calls{0};
  Plugin plugin = PricedPlugin(false, &hook_calls);
  plugin.concurrency_kinds = {"image"};
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = 1};
  Result<std::unique_ptr<Registry>> registry = NewRegistry({plugin});
  PLUVO_ASSERT_OK(registry);
  // The only slot is held by someone else; the estimate still answers.
  QueueTicket held = (*registry)->Enqueue(
      (*registry)->QueueFor({.plugin_id = "p", .route_id = "priced"}), /*admitted=*/false);
  // The queue has room for one and nobody else is waiting, so this returns with the slot taken.
  PLUVO_ASSERT_OK(held.Wait(Context::Background()));
  // The slot is released after this call, so an estimate that queued for one would never return.
  Result<pluginapi::Estimate> estimate =
      (*registry)->Estimate(Context::Background(), {.route_id = "priced"});
  PLUVO_ASSERT_OK(estimate);
  EXPECT_EQ(hook_calls.load(), 1);
  held.Release();
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
