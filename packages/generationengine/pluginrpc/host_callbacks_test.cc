/*
 * Tests the host callbacks mostly from outside: a scripted python plug-in prints protocol lines, a
 * real Client runs it, and the checks look at the reply, the bytes the sink received and the
 * answers the plug-in wrote to its directory. Artifact tests share a fake sink and a client that
 * declares one namespace and one kind; project tests share a store that records its operations.
 * The locks and the Base64 decoder are also tested directly, without a process.
 */
#include "packages/generationengine/pluginrpc/host_callbacks.h"

#include <fstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/base64.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::FakePlugin;

// Sends one artifact whose bytes are the chunks python builds in `chunks` (a list of
// (bytes, eof) pairs), then waits for the asset and ends.
std::string ChunkScript(const std::string& chunks) {
  // Runs as the extra part of FakePlugin's script, so json, sys and answers are already defined
  // there. json.dumps puts spaces after colons and commas, so these chunks don't have the compact
  // form and take the general decoder; the compact form has its own test below.
  return R"py(
import base64
chunks = )py" +
         chunks + R"py(
for data, eof in chunks:
    c = {"id": 1}
    if data: c["data"] = base64.b64encode(data).decode()
    if eof: c["eof"] = True
    print(json.dumps({"protocol": 1, "chunk": c}), flush=True)
answers.write(sys.stdin.readline())
answers.flush()
print(json.dumps({"protocol": 1, "done": True, "update": {"Status": "completed"}}), flush=True)
)py";
}

// The await flag makes the fake read the host's read command before it goes on to the chunks, and
// store it as the first line of answers.txt.
const char* kArtifactLine =
    R"({"protocol":1,"artifact":{"id":1,"key":"gen/out/a.png","kind":"image","mimeType":"image/png"},"await":true})";

// Reads the stream to its end or to read_limit, closes it and returns a fixed asset. Stopping
// early still returns an asset, so it is StoreArtifact that has to notice the unread rest.
struct Sink {
  std::string bytes;
  size_t read_limit = SIZE_MAX;  // stop reading after this many bytes
  Result<Asset> operator()(const Context& ctx, const ArtifactInput& input) {
    PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> stream, input.open(ctx));
    // Smaller than a full chunk, so one chunk is handed out over several reads.
    char buffer[1000];
    // Tested between reads: with a limit of 1000 and this buffer, a 5000-byte chunk is left after
    // exactly one read.
    while (bytes.size() < read_limit) {
      Result<size_t> n = stream->Read(buffer, sizeof buffer);
      if (!n.ok()) {
        (void)stream->Close();
        return n.error();
      }
      if (*n == 0) break;
      bytes.append(buffer, *n);
    }
    (void)stream->Close();
    return Asset{.kind = input.kind, .url = "generation-artifact://abc", .mime_type = "image/png"};
  }
};

// The client keeps the pointer, so sink has to live until the call returns.
Client ArtifactClient(const FakePlugin& fake, Sink* sink) {
  Client client{.executable = fake.executable()};
  client.artifacts = [sink](const Context& ctx, const ArtifactInput& input) {
    return (*sink)(ctx, input);
  };
  // cli stays unset, so this declaration is the one StoreArtifact checks against.
  client.artifact_storage = ArtifactStorage{
      .service = "generation-artifacts@1", .namespace_path = "gen/out/", .kinds = {"image"}};
  return client;
}

TEST(HostCallbacksTest, ArtifactStreams) {
  struct Case {
    std::string name;
    std::string chunks;
    std::string want_error;
    size_t want_bytes = 0;
    size_t read_limit = SIZE_MAX;
  };
  // The 65,537-byte chunk encodes to 87,384 characters, just within the encoded limit, so it is
  // the check on the decoded size that refuses it. The early stop has the sink leave 4000 bytes of
  // the first chunk unread.
  const std::vector<Case> cases = {
      {"data and eof together", R"([(b"a" * 65536, False), (b"b" * 10, True)])", "", 65546},
      {"empty last chunk", R"([(b"abc", False), (b"", True)])", "", 3},
      {"65,537 bytes", R"([(b"a" * 65537, True)])", "invalid plugin artifact stream"},
      {"empty without eof", R"([(b"", False)])", "invalid plugin artifact stream"},
      {"sink stops early", R"([(b"a" * 5000, False), (b"b", True)])", "artifact storage incomplete",
       0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlugin fake({kArtifactLine}, ChunkScript(c.chunks));
    Sink sink{.read_limit = c.read_limit};
    Result<Reply> reply =
        ArtifactClient(fake, &sink).Call(Context::Background(), Request{.method = "poll"});
    // On failure the message is the whole check; how many bytes reached the sink is left open.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().Message(), c.want_error);
      continue;
    }
    PLUVO_ASSERT_OK(reply);
    EXPECT_EQ(sink.bytes.size(), c.want_bytes);
    // Exactly two answers, in this order: the command to send the bytes, then the stored asset.
    EXPECT_EQ(fake.File("answers.txt"),
              "{\"protocol\":1,\"id\":1,\"read\":true}\n"
              "{\"protocol\":1,\"id\":1,\"asset\":{\"Kind\":\"image\",\"URL\":\"generation-"
              "artifact://abc\",\"Base64\":\"\",\"MIMEType\":\"image/png\",\"Metadata\":{}}}\n");
  }
}

// Feeds hand-written lines without spaces, so that those of the exact compact form take the short
// way through PlainChunk and the near misses fall back to the general decoder. Both must give the
// same bytes or the same error.
TEST(HostCallbacksTest, CompactChunkLinesMeanWhatTheirDecodingSays) {
  auto chunk = [](const std::string& inner) { return R"({"protocol":1,"chunk":{)" + inner + "}}"; };
  // A chunk with an end flag isn't of the compact form, so the end goes through the general
  // decoder.
  const std::string eof = chunk(R"("id":1,"eof":true)");
  const std::string full = std::string(65536, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want_error;
    std::string want_bytes;
  };
  // The key after the data matches head and tail, but its quotes aren't Base64, so the decoder
  // takes over and finds "aGlh". The escaped slashes make six characters, not a multiple of four,
  // with the same effect. Id 11 begins like id 1 and must still be refused. 64 KiB and one byte
  // more both encode to 87,384 characters, so the second is caught after decoding. Empty data
  // passes the short way and is then refused for lacking the end flag.
  const std::vector<Case> cases = {
      {"compact",
       {chunk(R"("id":1,"data":"aGk=")"), chunk(R"("id":1,"data":"aGlh")"), eof},
       "",
       "hihia"},
      {"a key after the data", {chunk(R"("id":1,"data":"aGlh","x":"aGk=")"), eof}, "", "hia"},
      {"an escaped slash", {chunk(R"("id":1,"data":"+\/+\/")"), eof}, "", "\xfb\xff\xbf"},
      {"64 KiB", {chunk(R"("id":1,"data":")" + EncodeBase64(full) + "\""), eof}, "", full},
      {"64 KiB and one byte",
       {chunk(R"("id":1,"data":")" + EncodeBase64(full + "b") + "\""), eof},
       "invalid plugin artifact stream"},
      {"another artifact", {chunk(R"("id":2,"data":"aGlh")")}, "invalid plugin artifact stream"},
      {"id 11", {chunk(R"("id":11,"data":"aGlh")")}, "invalid plugin artifact stream"},
      {"empty data", {chunk(R"("id":1,"data":"")")}, "invalid plugin artifact stream"},
      {"not Base64", {chunk(R"("id":1,"data":"aGl")")}, "invalid plugin artifact stream"},
      {"a failure",
       {R"({"protocol":1,"error":"x","failure":{"code":"c","message":"gone"}})"},
       "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {kArtifactLine};
    // The chunk lines carry no await, so the fake writes them one after another once it has the
    // read command.
    lines.insert(lines.end(), c.chunks.begin(), c.chunks.end());
    // The plug-in waits for the host's answer to the artifact before it ends: one that ended
    // first would leave the host writing into a closed pipe.
    FakePlugin fake(lines, R"py(
answers.write(sys.stdin.readline())
answers.flush()
print(json.dumps({"protocol": 1, "done": True, "update": {"Status": "completed"}}), flush=True)
)py");
    Sink sink;
    Result<Reply> reply =
        ArtifactClient(fake, &sink).Call(Context::Background(), Request{.method = "poll"});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().Message(), c.want_error);
      continue;
    }
    PLUVO_ASSERT_OK(reply);
    EXPECT_EQ(sink.bytes, c.want_bytes);
  }
}

// The cases fail in StoreArtifact's identity check, before the sink runs, so the plug-in gets no
// answer and its lines need no await.
TEST(HostCallbacksTest, ArtifactIdentity) {
  // The values around the tested one are kept valid: "gen/out/../x" does start with the namespace
  // and fails for not being clean, and the audio case has a matching MIME type, so its kind is
  // what fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"outside namespace",
       R"({"id":1,"key":"other/a.png","kind":"image","mimeType":"image/png"})"},
      {"mime of another kind",
       R"({"id":1,"key":"gen/out/a","kind":"image","mimeType":"video/mp4"})"},
      {"misnumbered", R"({"id":2,"key":"gen/out/a","kind":"image","mimeType":"image/png"})"},
      {"not clean", R"({"id":1,"key":"gen/out/../x","kind":"image","mimeType":"image/png"})"},
      {"undeclared kind", R"({"id":1,"key":"gen/out/a","kind":"audio","mimeType":"audio/wav"})"},
  };
  for (const auto& [name, artifact] : cases) {
    SCOPED_TRACE(name);
    FakePlugin fake({R"({"protocol":1,"artifact":)" + artifact + "}"});
    Sink sink;
    Result<Reply> reply =
        ArtifactClient(fake, &sink).Call(Context::Background(), Request{.method = "generate"});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().Message(), "invalid plugin artifact identity");
  }
}

// Records the order of operations; nothing is ever found until it is put.
class RecordingStore : public ProjectStore {
 public:
  Result<FoundProjectBinding> Get(const Context&, const std::string& account,
                                  const std::string& project) override {
    std::lock_guard<std::mutex> g(mu_);
    ops_.push_back("get");
    // Recorded as a get first, then failed with the error StoreProject reports as "unscoped".
    if (fail_unscoped_) return ErrProjectBindingNoAccount();
    auto it = bindings_.find(account + "/" + project);
    if (it == bindings_.end()) return FoundProjectBinding{};
    return FoundProjectBinding{.binding = it->second, .found = true};
  }
  Error Put(const Context&, const ProjectBinding& binding) override {
    std::lock_guard<std::mutex> g(mu_);
    ops_.push_back("put");
    bindings_[binding.account_key + "/" + binding.project_key] = binding;
    return Error();
  }
  std::vector<std::string> Ops() {
    std::lock_guard<std::mutex> g(mu_);
    return ops_;
  }
  // Set before a call starts; Get reads it on the thread that runs the call.
  bool fail_unscoped_ = false;

 private:
  // Two calls on two threads use one store in the waiting test, and the test thread reads ops_
  // meanwhile.
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::map<std::string, ProjectBinding> bindings_;
};

// Clients made with the same locks compete for the same projects, as two calls in one host would.
Client ProjectClient(const FakePlugin& fake, std::shared_ptr<RecordingStore> store,
                     std::shared_ptr<ProjectLocks> locks) {
  Client client{.projects = store, .project_locks = locks, .executable = fake.executable()};
  // StoreProject refuses a client without this declaration, even when it has a store and locks.
  client.cli = CLIHostServices{};
  client.cli->projects = CLIBinding{.service = "account-projects@1", .store_id = "s"};
  return client;
}

const char* kGet =
    R"({"protocol":1,"project":{"operation":"get","account":"a","project":"p"},"await":true})";
const char* kPut =
    R"({"protocol":1,"project":{"operation":"put","account":"a","project":"p","binding":{"accountKey":"a","projectKey":"p","canvasId":"c"}},"await":true})";
// Ends the call, so it comes last and waits for no answer.
const char* kHandle = R"({"protocol":1,"done":true,"handle":{"ID":"t"}})";

// Checks that a get which finds nothing keeps the project locked until the put. The steps are
// forced by conditions, not by sleeping: the first call has its answer, the second is seen
// waiting, and then the first may go on.
TEST(HostCallbacksTest, ASecondSubmissionForOneProjectWaitsForTheFirstPut) {
  auto store = std::make_shared<RecordingStore>();
  auto locks = std::make_shared<ProjectLocks>();
  // After its get the first plug-in polls for the file "go", which holds it between get and put
  // for as long as the test needs.
  FakePlugin first({kGet}, R"py(
import time
while not os.path.exists("go"): time.sleep(0.01)
for line in [)py" + std::string("'") +
                               kPut + "', '" + kHandle + R"py(']:
    print(line, flush=True)
    if '"await":true' in line: answers.write(sys.stdin.readline()); answers.flush()
)py");
  FakePlugin second({kGet, kHandle});
  // Must be built as StoreProject builds it, account, NUL, project; with another key the count
  // below would stay 0.
  std::string key = std::string("a") + '\0' + "p";
  Result<Reply> first_reply = Error("not run"), second_reply = Error("not run");
  std::thread a([&] {
    first_reply =
        ProjectClient(first, store, locks).Call(Context::Background(), Request{.method = "submit"});
  });
  // An answer on disk shows that the first get is finished and its lock kept, so the second call
  // can't come first.
  ASSERT_TRUE(testsupport::Eventually([&] { return !first.File("answers.txt").empty(); }));
  std::thread b([&] {
    second_reply = ProjectClient(second, store, locks)
                       .Call(Context::Background(), Request{.method = "submit"});
  });
  // One reference is the holder's, the other the waiter's, so 2 means the second call has reached
  // Acquire.
  ASSERT_TRUE(testsupport::Eventually([&] { return locks->RefsForTesting(key) == 2; }));
  // One get so far: the second call is stopped by the lock before it reaches the store.
  EXPECT_EQ(store->Ops(), std::vector<std::string>{"get"});
  std::ofstream(first.Path("go")) << "";
  a.join();
  b.join();
  PLUVO_EXPECT_OK(first_reply);
  PLUVO_EXPECT_OK(second_reply);
  // The second get comes after the put, so it finds the binding and its plug-in needn't create a
  // project.
  EXPECT_EQ(store->Ops(), (std::vector<std::string>{"get", "put", "get"}));
  EXPECT_THAT(second.File("answers.txt"), ::testing::HasSubstr(R"("canvasId":"c")"));
  EXPECT_THAT(second.File("answers.txt"), ::testing::HasSubstr(R"("found":true)"));
  // The first call gave the lock back on its put, the second as soon as its get found something.
  EXPECT_EQ(locks->EntriesForTesting(), 0u);
}

TEST(HostCallbacksTest, ProjectTransactionFaults) {
  // The request names project "p" but its binding names "q", so the put fails although the lock is
  // held for "p".
  const std::string foreign =
      R"({"protocol":1,"project":{"operation":"put","account":"a","project":"p","binding":{"accountKey":"a","projectKey":"q"}}})";
  // A put without a get has no lock to rely on. In the case of two gets, the first finds nothing
  // and keeps the lock, and the second must fail at once and not wait for its own call.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"project transaction mismatch", {kGet, foreign}},
      {"project transaction mismatch", {kPut}},
      {"unfinished project transaction", {kGet, kGet}},
      {"invalid project identity",
       {R"({"protocol":1,"project":{"operation":"get","account":"","project":"p"}})"}},
      {"unknown project operation",
       {R"({"protocol":1,"project":{"operation":"drop","account":"a","project":"p"}})"}},
  };
  for (const auto& [want, lines] : cases) {
    // Two cases expect the same message, so the last line is added to tell them apart.
    SCOPED_TRACE(want + " " + lines.back());
    auto locks = std::make_shared<ProjectLocks>();
    FakePlugin fake(lines);
    Result<Reply> reply = ProjectClient(fake, std::make_shared<RecordingStore>(), locks)
                              .Call(Context::Background(), Request{.method = "submit"});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().Message(), want);
    EXPECT_EQ(locks->EntriesForTesting(), 0u);  // released when the call ended
  }
}

// A store error isn't a call error: the plug-in reads "unscoped" in its answer, then ends the call
// normally with a handle.
TEST(HostCallbacksTest, AStoreWithoutAccountIdentityAnswersUnscopedAndTheCallGoesOn) {
  auto store = std::make_shared<RecordingStore>();
  store->fail_unscoped_ = true;
  FakePlugin fake({kGet, kHandle});
  PLUVO_ASSERT_OK(ProjectClient(fake, store, std::make_shared<ProjectLocks>())
                      .Call(Context::Background(), Request{.method = "submit"}));
  EXPECT_THAT(fake.File("answers.txt"),
              ::testing::HasSubstr(R"("found":false,"error":"unscoped")"));
}

// The store and the locks are there but cli isn't, which must be enough to refuse the channel.
TEST(HostCallbacksTest, ProjectChannelNeedsTheDeclaredBinding) {
  FakePlugin fake({kGet});
  Client client{.projects = std::make_shared<RecordingStore>(),
                .project_locks = std::make_shared<ProjectLocks>(),
                .executable = fake.executable()};
  Result<Reply> reply = client.Call(Context::Background(), Request{.method = "submit"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "project channel unavailable");
}

TEST(HostCallbacksTest, ProjectLockWaiterGivesUpWithItsContext) {
  ProjectLocks locks;
  Result<ProjectLocks::Release> held = locks.Acquire(Context::Background(), "k");
  PLUVO_ASSERT_OK(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Acquire, so the wait condition holds at once and the test needs no second
  // thread.
  cancel();
  Result<ProjectLocks::Release> waiting = locks.Acquire(ctx, "k");
  ASSERT_FALSE(waiting.ok());
  EXPECT_TRUE(Is(waiting.error(), ErrCanceled()));
  (*held)();
  (*held)();  // once only
  // Zero shows that the waiter that gave up dropped its reference too, and that the repeated
  // release changed nothing.
  EXPECT_EQ(locks.EntriesForTesting(), 0u);
}

TEST(HostCallbacksTest, Base64IsStandardWithPadding) {
  EXPECT_EQ(internal::DecodeBase64("aGk="), "hi");
  EXPECT_EQ(internal::DecodeBase64("aGlh"), "hia");
  EXPECT_EQ(internal::DecodeBase64(""), "");
  EXPECT_EQ(internal::DecodeBase64("aA=="), "h");
  EXPECT_EQ(internal::DecodeBase64("+/+/"), "\xfb\xff\xbf");
  // Among these are lengths that aren't a multiple of four, padding in the middle or in place of
  // data, a line break, and the two characters of the URL alphabet.
  for (std::string bad :
       {"aGk", "aG=k", "a-k=", "aGk=aGk=", "====", "a===", "aA=a", "aGk\n", "aGk_", "aA\0="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(internal::DecodeBase64(bad), std::nullopt);
  }
  // Every byte value at every position of a group, through an independent encoder.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Dropping 0, 1 or 2 leading bytes moves the values to another position in their groups of
  // three. The lengths 256, 255 and 254 also end in two, no and one padding character.
  for (size_t cut = 0; cut < 3; ++cut) {
    std::string data = bytes.substr(cut);
    std::string encoded = EncodeBase64(data);
    SCOPED_TRACE(cut);
    EXPECT_EQ(internal::DecodeBase64(encoded), data);
  }
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
