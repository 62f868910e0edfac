/*
 * Drives the video provider's submit, poll, reference upload and resume paths over real HTTP
 * against a scripted gateway, and checks both the results and which requests went out. Tests that
 * talk to the gateway build a VideoFixture, script replies through the gateway's function fields,
 * call the provider, then read the recorded requests. A Submit yields a handle whose stored state
 * Poll checks before it queries or downloads, and finished content flows from the gateway's
 * content route into ReadingSink. A test that changes the fixture's config must do so before it
 * calls Provider(). Request counts matter as much as messages, since they show that a refusal came
 * before any network call.
 */
#include "packages/providers/quorvel/video.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/base64.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/failures.h"
#include "packages/providers/quorvel/plugin.h"
#include "packages/providers/quorvel/testing_gateway.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace gen = generationengine;

// Gives at least the 16-byte header, whatever size is asked: MP4Bytes(4) is still 16 bytes long,
// and MP4Bytes(64) is the header plus 48 bytes of 'v'.
std::string MP4Bytes(size_t size = 64) {
  // The explicit length keeps the embedded NULs, which would otherwise end the string at once. The
  // literal is split after \x18 because a hex escape takes every hex digit that follows, so a
  // joined literal would swallow the 'f' of "ftyp".
  std::string bytes(
      std::string_view("\0\0\0\x18"
                       "ftypisom\0\0\0\0",
                       16));
  bytes.resize(std::max(size, bytes.size()), 'v');
  return bytes;
}

// The three id-bearing fields have to agree with one another. The submit tests break generation_id
// and polling_url one at a time and expect the receipt to be refused, so build variants from this
// helper and change just the field under test.
Json Receipt(const std::string& id, const std::string& status = "pending") {
  return {{"id", id},
          {"generation_id", id},
          {"polling_url", "/api/v1/videos/" + id},
          {"status", status},
          {"model", "video-1"}};
}

// The length of unsigned_urls tells the provider how many results there are. The addresses
// themselves are not served here: the poll test sees each result fetched from the gateway's
// content route by index, 0 to results - 1.
Json Completed(const std::string& id, int results) {
  Json record = Receipt(id, "completed");
  record["unsigned_urls"] = Json::array();
  for (int i = 0; i < results; ++i) {
    record["unsigned_urls"].push_back("https://cdn.test/v" + std::to_string(i));
  }
  record["usage"] = {{"cost", 3.5}};
  return record;
}

// The gateway's video routes: a test scripts the submission and the task record; content
// is an MP4 of content_size bytes under content_type, sent in chunks.
struct VideoGateway {
  struct Reply {
    int status = 200;
    std::string body;
  };

  // The handlers capture this, so a VideoGateway has to stay at one address while its server runs.
  // They take mu before they touch the recorded requests or call a scripted function, so a script
  // must not lock mu itself.
  VideoGateway()
      : server({
            {"POST", "/videos",
             [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               std::lock_guard lock(mu);
               // Recorded before submit runs, so the argument passed below is the zero-based
               // number of this request: the first post calls submit(0).
               posts.push_back({Json::parse(req.body), req.Header("Idempotency-Key")});
               Reply reply = submit(static_cast<int>(posts.size()) - 1);
               res.status = reply.status;
               res.Content(reply.body, "application/json");
             }},
            {"GET", "/videos/models",
             [this](const testing::GatewayRequest&, testing::GatewayAnswer& res) {
               std::lock_guard lock(mu);
               // Counts reads of the model list, so a test can prove that a refusal came before
               // the provider asked what the gateway supports. This path also fits the task
               // pattern below, with "models" as the id, and is listed ahead of it.
               ++model_lists;
               res.Content(models, "application/json");
             }},
            {"GET", R"(/videos/([A-Za-z0-9_-]+))",
             [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               std::lock_guard lock(mu);
               gets.push_back(req.matches[1]);
               content_types.push_back(req.Header("Content-Type"));
               Reply reply = task(req.matches[1]);
               res.status = reply.status;
               res.Content(reply.body, "application/json");
             }},
            {"GET", R"(/videos/([A-Za-z0-9_-]+)/content)",
             [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               {
                 // The lock covers only the bookkeeping. The body is written later by the stream
                 // callback, which needs no lock because it works from its own copy of size.
                 std::lock_guard lock(mu);
                 // A request without an index is recorded as an empty string, so it can't be
                 // mistaken for result 0.
                 downloads.push_back(req.Param("index").value_or(""));
                 res.type = content_type;
               }
               const size_t size = content_size;
               res.length = size;
               // Sends the header, then 'v' bytes in chunks of up to 64 KiB, and stops as soon as
               // write reports failure. For the default 1 MiB that is 16 bytes, 15 full chunks and
               // a last one of 65520 bytes.
               res.stream = [size](const testing::GatewayAnswer::Write& write) {
                 const std::string head = MP4Bytes(16);
                 // A size under 16 sends a cut header, and the loop is then skipped because offset
                 // already lies past size.
                 if (!write(head.substr(0, size))) return;
                 for (size_t offset = head.size(); offset < size;) {
                   const std::string chunk(std::min<size_t>(64 << 10, size - offset), 'v');
                   if (!write(chunk)) return;
                   offset += chunk.size();
                 }
               };
             }},
            {"POST", "/videos/references/uploads",
             [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               std::lock_guard lock(mu);
               upload_starts.push_back(Json::parse(req.body));
               res.Content(grant.dump(), "application/json");
             }},
            {"POST", R"(/videos/references/uploads/([^/]+)/confirm)",
             [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               std::lock_guard lock(mu);
               confirms.push_back(req.matches[1]);
               res.Content(confirmation.dump(), "application/json");
             }},
        }) {}

  // One submission: its parsed body and its Idempotency-Key header, which must stay the same when
  // an attempt is repeated.
  struct Post {
    Json body;
    std::string key;
  };
  // Guards the records and scripts inside the handlers. Tests touch the same fields directly
  // between provider calls, when no request of theirs is in progress.
  std::mutex mu;
  std::vector<Post> posts;
  std::vector<std::string> gets;
  std::vector<std::string> content_types;
  std::vector<std::string> downloads;
  std::vector<Json> upload_starts;
  std::vector<std::string> confirms;
  int model_lists = 0;
  // By default a submission is accepted as task_1, and the task then stays "running", so a test
  // scripts only the part it is about.
  std::function<Reply(int)> submit = [](int) { return Reply{202, Receipt("task_1").dump()}; };
  std::function<Reply(const std::string&)> task = [](const std::string& id) {
    return Reply{200, Receipt(id, "running").dump()};
  };
  std::string content_type = "video/mp4";
  size_t content_size = 1 << 20;
  // The default list supports image data addresses and image and video references, so a reference
  // test gets past the support check unless it replaces this text.
  std::string models = R"({"data":[{"id":"video-1","supports_image_data_urls":true,
                            "supported_reference_types":["image","video"]}]})";
  // Both are JSON null until a test sets them, so a test that uploads a reference has to fill in
  // the grant and the confirmation first.
  Json grant;
  Json confirmation;
  // Declared last on purpose: members are built in order and destroyed in reverse, so everything
  // the handlers use exists before the server and outlives it.
  testing::FakeGateway server;
};

// Takes an entry through the same decode and compile steps as a real manifest, so the tests get a
// route and spec derived by production code. The manifest holds one entry, hence begin().
RemoteModel VideoModel(const Json& entry = testing::VideoModel()) {
  Result<Manifest> manifest = DecodeManifest(testing::Manifest({entry}).dump());
  // EXPECT rather than ASSERT, because a failing ASSERT does a plain return, which doesn't compile
  // in a function that returns a value.
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  Result<CompiledCatalog> compiled = CompileCatalog(manifest->models);
  EXPECT_TRUE(compiled.ok()) << compiled.error().Message();
  RemoteModel model = compiled->models.begin()->second;
  // Has to equal the subject the account reports at first. The stored state keeps a digest of it,
  // and the account-switch tests rely on that digest no longer matching.
  model.subject = "subject-1";
  return model;
}

// An artifact store that reads every stream to its end, as the host's does.
struct ReadingSink {
  std::mutex mu;
  std::vector<std::string> keys;
  std::vector<size_t> sizes;

  // The returned function holds a pointer to this object, so the ReadingSink must outlive every
  // config and provider that carries it.
  gen::ArtifactSink Sink() {
    return [this](const Context& ctx, const gen::ArtifactInput& input) -> Result<gen::Asset> {
      PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<gen::ByteStream> stream, input.open(ctx));
      size_t total = 0;
      std::vector<char> buffer(64 << 10);
      for (;;) {
        PLUVO_ASSIGN_OR_RETURN(size_t n, stream->Read(buffer.data(), buffer.size()));
        // A read of zero bytes is the end of the stream. Read errors have already left through the
        // macro above, so a broken download records no key or size.
        if (n == 0) break;
        total += n;
      }
      PLUVO_TRY(stream->Close());
      // Locked only once the stream is read and closed. Keys and sizes therefore grow together, in
      // order of completion, and entry i of one belongs to entry i of the other.
      std::lock_guard lock(mu);
      keys.push_back(input.key);
      sizes.push_back(total);
      return gen::Asset{.kind = input.kind,
                        .url = "generation-artifact://" + input.key,
                        .mime_type = input.mime_type};
    };
  }
};

struct VideoFixture {
  VideoFixture() : account(std::make_shared<testing::SwitchableAccount>()), model(VideoModel()) {
    // Set in the body because it needs the address of the running gateway, which is a member built
    // earlier.
    config = Config{.base_url = gateway.server.url(), .credentials = account};
    config.artifacts = sink.Sink();
  }
  // Builds a fresh provider from the config as it is now. Changes to config made after this call
  // are not meant for the provider it returned.
  VideoProvider Provider() { return VideoProvider(config, model.route, model); }
  // The default parameters are valid for the route, so a test that passes its own set differs only
  // in the value it wants refused.
  gen::Request Request(Json params = {{"aspectRatio", "16:9"},
                                      {"resolution", "720p"},
                                      {"duration", 5}}) const {
    gen::Request request{.kind = "video",
                         .route_id = model.route.id,
                         .version_id = model.route.version_id,
                         .prompt = "a cat running"};
    for (const auto& [key, value] : params.items()) request.params[key] = json::Value(value);
    return request;
  }
  // Mirrors what a host would keep for a task. The resume test alters one field at a time and
  // expects a refusal, so the values here must match the provider's own exactly, including
  // state_version 1.
  gen::TaskRef Ref(const gen::TaskHandle& handle) const {
    return gen::TaskRef{.plugin_id = "quorvel",
                        .route_id = model.route.id,
                        .provider = "quorvel",
                        .adapter = model.route.adapter,
                        .model = model.route.model,
                        .kind = "video",
                        .state_version = 1,
                        .provider_task_id = handle.id,
                        .state = handle.state};
  }

  // The gateway and sink come before config because config refers to both and so has to be
  // destroyed first.
  VideoGateway gateway;
  ReadingSink sink;
  std::shared_ptr<testing::SwitchableAccount> account;
  RemoteModel model;
  Config config;
};

// A credential with an operation_id, which switches the idempotency key from the attempt to the
// operation. The subject stays "subject-1", so the model from the fixture still fits.
class WebOperationAccount : public CredentialSource {
 public:
  Result<Credential> Current(const Context&) override {
    return Credential{.access_token = "t", .subject_id = "subject-1", .operation_id = "op-7"};
  }
  Result<Credential> RefreshRejected(const Context& ctx, std::string_view) override {
    return Current(ctx);
  }
};

// True when the error carries the marker for a submission that surely created no task. An
// uncertain outcome must stay unmarked, because a second submission could then create and charge
// for a second task.
bool Marked(const Error& err) { return Is(err, gen::ErrNotSubmitted()); }

bool Contains(const Error& err, const std::string& part) {
  return err.Message().find(part) != std::string::npos;
}

TEST(QuorvelVideoSubmit, SendsOneKeyPerAttemptAndStoresABoundState) {
  VideoFixture f;
  VideoProvider provider = f.Provider();
  Result<gen::TaskHandle> first = provider.Submit(Context::Background(), f.Request(), "attempt-1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  Result<gen::TaskHandle> again = provider.Submit(Context::Background(), f.Request(), "attempt-1");
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(f.gateway.posts.size(), 2u);
  // Digest gives 64 lowercase hex digits, so the whole key is the prefix plus 64 characters,
  // whatever the length of the attempt id.
  EXPECT_TRUE(std::regex_match(f.gateway.posts[0].key, std::regex("videoreq_[0-9a-f]{64}")));
  EXPECT_EQ(f.gateway.posts[0].key, f.gateway.posts[1].key);
  EXPECT_EQ(f.gateway.posts[0].key, "videoreq_" + Digest("attempt-1"));
  const Json& body = f.gateway.posts[0].body;
  EXPECT_EQ(body["model"], "video-1");
  EXPECT_EQ(body["duration"], 5);
  EXPECT_EQ(body["aspect_ratio"], "16:9");
  EXPECT_EQ(body["generate_audio"], true);  // the route's default
  EXPECT_FALSE(body.contains("input_references"));

  EXPECT_EQ(first->id, "task_1");
  Json state = Json::parse(first->state.text());
  // The state ties the task to its endpoint, account, route and model. Poll and resume compare
  // these values with the current configuration before they ask the gateway anything.
  EXPECT_EQ(state["endpointId"], Digest(f.gateway.server.url()));
  EXPECT_EQ(state["subjectHash"], Digest("subject-1"));
  EXPECT_EQ(state["routeId"], "quorvel.video-1");
  EXPECT_EQ(state["upstreamModel"], "video-1");
  EXPECT_EQ(state["requestKey"], f.gateway.posts[0].key);
  // The state is stored by the host, so the account's subject may appear in it only as a digest.
  EXPECT_EQ(first->state.text().find("subject-1"), std::string::npos);

  ASSERT_TRUE(provider.Submit(Context::Background(), f.Request(), "attempt-2").ok());
  EXPECT_NE(f.gateway.posts[2].key, f.gateway.posts[0].key);
  // An attempt id of spaces alone gives no usable key and is refused before the gateway: the next
  // recorded post, from the web account below, is number 3.
  EXPECT_TRUE(Marked(provider.Submit(Context::Background(), f.Request(), "  ").error()));

  // A web generation operation keeps one key whatever the attempt.
  f.config.credentials = std::make_shared<WebOperationAccount>();
  VideoProvider web = f.Provider();
  ASSERT_TRUE(web.Submit(Context::Background(), f.Request(), "a").ok());
  ASSERT_TRUE(web.Submit(Context::Background(), f.Request(), "b").ok());
  // Built one character at a time since the key text has a NUL in the middle. In a literal, "\00"
  // would be read as one octal escape and lose the '0'.
  std::string joined("op-7");
  joined.push_back('\0');
  joined.push_back('0');
  EXPECT_EQ(f.gateway.posts[3].key, "webvid_" + Digest(joined));
  EXPECT_EQ(f.gateway.posts[4].key, f.gateway.posts[3].key);
}

TEST(QuorvelVideoSubmit, MarksOnlyWhatCertainlyCreatedNoTask) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    bool marked;
    std::string message;  // a part of the error's text
  };
  // The body counts before the status: a 500 with a full receipt for task_9 is a success, and a
  // 503 with a credits code gets the credits message. The marker is stricter: 422 and 402 carry
  // it, while 5xx, 409 and unreadable success replies don't, because a task may exist.
  const std::vector<Case> cases = {
      {500, Receipt("task_9").dump(), true, false, ""},
      {500, R"({"error":{"code":"boom"}})", false, false, "Quorvel 服务暂不可用"},
      {422, R"({"error":{"code":"bad"}})", false, true, "Quorvel 拒绝了视频参数"},
      {409, R"({"code":"400005"})", false, false, "Quorvel 幂等请求冲突"},
      {402, "{}", false, true, "可用余额不足，无法完成本次视频生成"},
      {503, R"({"error":{"code":"CREDITS_INSUFFICIENT"}})", false, false, "可用余额不足"},
      {202, R"({"id":"task_9","generation_id":"other","polling_url":"/api/v1/videos/task_9"})",
       false, false, "Quorvel 视频提交结果不确定"},
      {200, R"({"id":"task_9","generation_id":"task_9","polling_url":"/videos/task_9"})", false,
       false, "Quorvel 视频提交结果不确定"},
      {201, "not json", false, false, "Quorvel 视频响应不完整或无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    VideoFixture f;
    f.gateway.submit = [&](int) { return VideoGateway::Reply{c.status, c.body}; };
    Result<gen::TaskHandle> handle = f.Provider().Submit(Context::Background(), f.Request(), "a");
    // The message is read only when there is an error, since a mismatch can also mean a success
    // that was not expected.
    ASSERT_EQ(handle.ok(), c.ok) << (handle.ok() ? "" : handle.error().Message());
    if (c.ok) {
      EXPECT_EQ(handle->id, "task_9");
      continue;
    }
    EXPECT_EQ(Marked(handle.error()), c.marked);
    // A match at position 0 means "starts with". The text prefix and the marker have to appear
    // together, so that a log line and a code check never disagree.
    EXPECT_EQ(handle.error().Message().rfind("generation was not submitted: ", 0) == 0, c.marked);
    EXPECT_TRUE(Contains(handle.error(), c.message)) << handle.error().Message();
  }
}

TEST(QuorvelVideoSubmit, RefreshesOnceAndBoundsTheRecord) {
  VideoFixture f;
  // The argument is the number of posts so far, so only the very first request of this gateway is
  // rejected with 401.
  f.gateway.submit = [&](int call) {
    if (call == 0) return VideoGateway::Reply{401, "{}"};
    return VideoGateway::Reply{202, Receipt("task_1").dump()};
  };
  ASSERT_TRUE(f.Provider().Submit(Context::Background(), f.Request(), "a").ok());
  EXPECT_EQ(f.gateway.posts.size(), 2u);
  // The retry after a refreshed credential must reuse the key. With a new one, the gateway could
  // not tell the repeat from a second order.
  EXPECT_EQ(f.gateway.posts[0].key, f.gateway.posts[1].key);

  f.gateway.submit = [](int) { return VideoGateway::Reply{401, "{}"}; };
  Result<gen::TaskHandle> rejected = f.Provider().Submit(Context::Background(), f.Request(), "a");
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(Marked(rejected.error()));
  EXPECT_TRUE(Contains(rejected.error(), "Quorvel 登录或模型权限不可用"));
  // Two more posts on top of the earlier two: the first try and one retry. A second 401 ends the
  // attempt instead of starting another refresh.
  EXPECT_EQ(f.gateway.posts.size(), 4u);

  // A record of exactly 1 MiB is read; one byte more is not.
  std::string record = Receipt("task_1").dump();
  // JSON allows trailing spaces, so the padding changes the length and nothing else. The lambda
  // below holds exact by reference, so the later push_back makes the next reply one byte longer.
  std::string exact = record + std::string(kMaxVideoRecordBytes - record.size(), ' ');
  f.gateway.submit = [&](int) { return VideoGateway::Reply{202, exact}; };
  EXPECT_TRUE(f.Provider().Submit(Context::Background(), f.Request(), "a").ok());
  exact.push_back(' ');
  Result<gen::TaskHandle> over = f.Provider().Submit(Context::Background(), f.Request(), "a");
  ASSERT_FALSE(over.ok());
  // Unmarked although the record was refused: the gateway answered 202, so the task may well be
  // there.
  EXPECT_FALSE(Marked(over.error()));
  EXPECT_TRUE(Contains(over.error(), "Quorvel 视频响应不完整或无效，请核对原任务"));
}

TEST(QuorvelVideoSubmit, RefusesBadRequestsBeforeTheGateway) {
  VideoFixture f;
  VideoProvider provider = f.Provider();
  struct Case {
    Json params;
    std::string prompt;
    std::string message;
  };
  // The route's own parameter rules come first.
  const std::vector<Case> cases = {
      {{{"aspectRatio", "16:9"}, {"resolution", "720p"}, {"duration", 5.5}}, "x", "duration"},
      {{{"aspectRatio", "16:9"}, {"resolution", "720p"}, {"duration", 7}}, "x", "duration"},
      {{{"aspectRatio", "16:9"}, {"resolution", "720p"}, {"duration", 5}},
       std::string(1001, 'a'),
       "Quorvel 视频提示词无效或超过长度限制"},
  };
  for (const Case& c : cases) {
    gen::Request request = f.Request(c.params);
    request.prompt = c.prompt;
    Result<gen::TaskHandle> handle = provider.Submit(Context::Background(), request, "a");
    ASSERT_FALSE(handle.ok());
    EXPECT_TRUE(Marked(handle.error()));
    EXPECT_TRUE(Contains(handle.error(), c.message)) << handle.error().Message();
  }
  EXPECT_TRUE(f.gateway.posts.empty());
  // 5.0 is the whole number 5.
  Result<gen::TaskHandle> whole = provider.Submit(
      Context::Background(),
      f.Request({{"aspectRatio", "16:9"}, {"resolution", "720p"}, {"duration", 5.0}}), "a");
  EXPECT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(f.gateway.posts.size(), 1u);

  // A provider rebuilt for recovery may query its task but must not create one. The request here
  // is valid, so the flag alone causes the refusal, and the post count stays at 1.
  VideoProvider recovered(f.config, f.model.route, f.model, /*recovery_only=*/true);
  Result<gen::TaskHandle> refused = recovered.Submit(Context::Background(), f.Request(), "a");
  EXPECT_TRUE(Marked(refused.error()));
  EXPECT_TRUE(Contains(refused.error(), "恢复中的 Quorvel 视频仅允许查询原任务"));
  EXPECT_EQ(f.gateway.posts.size(), 1u);
}

TEST(QuorvelVideoPrompt, WeighsHanCharactersByTheDeclaration) {
  Json entry = testing::VideoModel();
  entry["video"]["promptMaxLength"] = 1000;
  entry["video"]["promptHanWeight"] = 2;
  RemoteModel model = VideoModel(entry);
  VideoSpec spec = VideoSpecOf(model.entry);
  gen::Params params = {{"aspectRatio", json::Value(Json("16:9"))},
                        {"resolution", json::Value(Json("720p"))},
                        {"duration", json::Value(Json(5))}};
  std::string han;
  for (int i = 0; i < 500; ++i) han += "猫";
  // A true result here means an error. 500 characters of weight 2 make 1000, which is exactly the
  // limit and passes; with the limit lowered to 999 the same prompt fails. Each character is three
  // bytes in UTF-8, so counting bytes would give 1500.
  EXPECT_FALSE(ValidateVideoRequest(params, 0, han, spec));
  spec.prompt_max_length = 999;
  EXPECT_TRUE(ValidateVideoRequest(params, 0, han, spec));
  // A lone 0xFF byte is never valid UTF-8, so the prompt is refused for its encoding, however
  // short it is.
  EXPECT_TRUE(ValidateVideoRequest(params, 0, "\xff", VideoSpecOf(model.entry)));
}

TEST(QuorvelVideoPoll, MapsTheTaskRecordAndStagesEveryResult) {
  VideoFixture f;
  VideoProvider provider = f.Provider();
  Result<gen::TaskHandle> handle = provider.Submit(Context::Background(), f.Request(), "a");
  ASSERT_TRUE(handle.ok());
  const Context ctx = Context::Background();

  Json record = Receipt("task_1", "running");
  record["billing_status"] = "needs_reconciliation";
  record["generation_status"] = "completed";
  int status = 200;
  // Holds status and record by reference, so each later assignment to either changes what the next
  // poll receives.
  f.gateway.task = [&](const std::string&) { return VideoGateway::Reply{status, record.dump()}; };
  Result<gen::TaskUpdate> update = provider.Poll(ctx, *handle);
  ASSERT_TRUE(update.ok()) << update.error().Message();
  EXPECT_EQ(update->status, "running");
  EXPECT_EQ(update->billing_status, "needs_reconciliation");
  EXPECT_EQ(update->generation_status, "completed");
  EXPECT_EQ(update->result.model, "video-1");
  EXPECT_EQ(f.gateway.content_types.back(), "application/json");
  record["billing_status"] = "settled";
  update = provider.Poll(ctx, *handle);
  // Once billing is settled both fields come back empty, though the record still says
  // generation_status "completed". They are reported only while billing needs attention.
  EXPECT_EQ(update->billing_status, "");
  EXPECT_EQ(update->generation_status, "");

  record = Receipt("task_1", "failed");
  // A failed task may give no reason. The null error has to lead to the provider's own fallback
  // code, while the named code further down is passed through unchanged.
  record["error"] = nullptr;
  update = provider.Poll(ctx, *handle);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->status, "failed");
  ASSERT_TRUE(update->result.failure);
  EXPECT_EQ(update->result.failure->code, "quorvel_video_generation_failed");
  record["error"] = {{"code", "insufficient_preconsume_quota"}};
  EXPECT_EQ(provider.Poll(ctx, *handle)->result.failure->code, "insufficient_preconsume_quota");
  record = Receipt("task_1", "cancelled");
  // The gateway spells it "cancelled" and the engine "canceled", so the status has to be
  // translated, not copied.
  EXPECT_EQ(provider.Poll(ctx, *handle)->status, "canceled");

  record = Completed("task_1", 8);
  // Observe reads the same record as Poll but stages nothing, so it reports completion without
  // assets and without a single download.
  update = provider.Observe(ctx, *handle);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->status, "completed");
  EXPECT_EQ(update->progress, 1);
  EXPECT_TRUE(update->result.assets.empty());
  EXPECT_TRUE(f.gateway.downloads.empty());

  update = provider.Poll(ctx, *handle);
  ASSERT_TRUE(update.ok()) << update.error().Message();
  ASSERT_EQ(update->result.assets.size(), 8u);
  ASSERT_EQ(f.sink.keys.size(), 8u);
  // The key is built from the endpoint, the account, the task and the result index, so polling the
  // same task again names the same artifacts, and equal task ids from two endpoints or accounts
  // don't collide.
  const std::string prefix = "quorvel/videos/v1/" + Digest(f.gateway.server.url()) + "/" +
                             Digest("subject-1") + "/task_1/";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(f.sink.keys[i], prefix + std::to_string(i));
    EXPECT_EQ(f.sink.sizes[i], f.gateway.content_size);
    EXPECT_EQ(f.gateway.downloads[i], std::to_string(i));
  }
  EXPECT_EQ(update->result.metadata.at("credits").get(), Json(3.5));
  EXPECT_EQ(update->result.metadata.at("provider_status").get(), Json("completed"));

  // Each change is applied to a valid one-result record. Eight results passed above, so nine and
  // zero mark the two ends of the allowed range. The last case keeps a good body and shows that a
  // poll accepts 200 but not 201.
  const std::vector<std::pair<std::function<void()>, std::string>> broken = {
      {[&] { record = Completed("task_1", 9); }, "Quorvel 视频已结束，但结果数量无效"},
      {[&] { record["unsigned_urls"] = Json::array(); }, "Quorvel 视频已结束，但结果数量无效"},
      {[&] { record["usage"]["cost"] = -1; }, "Quorvel 视频用量无效"},
      {[&] {
         record["error"] = {{"code", "x"}};
       },
       "Quorvel 视频状态不一致"},
      {[&] { record["status"] = "queued"; }, "Quorvel 视频状态未知，请继续核对原任务"},
      {[&] { record = Completed("task_2", 1); }, "Quorvel 视频查询回执与原任务不匹配"},
      {[&] { status = 201; }, "Quorvel 视频请求失败"},
  };
  for (const auto& [change, message] : broken) {
    // Both values are reset before every change, because a change edits shared variables and would
    // otherwise leak into the next case.
    record = Completed("task_1", 1);
    status = 200;
    change();
    Result<gen::TaskUpdate> failed = provider.Poll(ctx, *handle);
    ASSERT_FALSE(failed.ok()) << message;
    EXPECT_TRUE(Contains(failed.error(), message)) << failed.error().Message();
  }
  // No usage block: no credits entry.
  record = Completed("task_1", 1);
  record.erase("usage");
  // The last case above left 201 behind, which would fail this poll for the wrong reason.
  status = 200;
  update = provider.Poll(ctx, *handle);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->result.metadata.count("credits"), 0u);
}

TEST(QuorvelVideoPoll, ChecksTheContentItStages) {
  VideoFixture f;
  VideoProvider provider = f.Provider();
  Result<gen::TaskHandle> handle = provider.Submit(Context::Background(), f.Request(), "a");
  ASSERT_TRUE(handle.ok());
  f.gateway.task = [](const std::string&) {
    return VideoGateway::Reply{200, Completed("task_1", 1).dump()};
  };
  f.gateway.content_type = "video/quicktime";
  Result<gen::TaskUpdate> update = provider.Poll(Context::Background(), *handle);
  ASSERT_FALSE(update.ok());
  // The staging failure wraps its cause after the colon and is returned as an error, not as a
  // failed task. The video does exist, so the same handle can be polled again, as happens next.
  EXPECT_EQ(update.error().Message(),
            "Quorvel 视频已生成，结果暂存未完成：Quorvel 视频内容类型无效");
  // Parameters after the semicolon don't count towards the type check.
  f.gateway.content_type = "video/mp4; codecs=avc1";
  EXPECT_TRUE(provider.Poll(Context::Background(), *handle).ok());
}

TEST(QuorvelVideoPoll, RefusesStatesOfOtherTasksAndOtherAccounts) {
  VideoFixture f;
  VideoProvider provider = f.Provider();
  Result<gen::TaskHandle> handle = provider.Submit(Context::Background(), f.Request(), "a");
  ASSERT_TRUE(handle.ok());
  const std::string mismatch = "Quorvel 视频恢复身份、路由或端点不匹配";

  Json extra = Json::parse(handle->state.text());
  // An unknown field makes the whole state invalid: only the exact set of fields that Submit wrote
  // is accepted.
  extra["more"] = "x";
  std::string long_state = handle->state.text();
  // The spaces go in just before the closing brace, so the text stays valid JSON and grows to
  // exactly 2049 bytes, one over the limit.
  long_state.insert(long_state.size() - 1, std::string(2049 - long_state.size(), ' '));
  const std::vector<gen::TaskHandle> bad = {
      {.id = "task_1", .state = json::Raw(extra.dump())},
      {.id = "task_1", .state = json::Raw(long_state)},
      {.id = std::string(257, 'a'), .state = handle->state},
      {.id = "task.1", .state = handle->state},
      {.id = "task_2", .state = handle->state},
  };
  for (const gen::TaskHandle& h : bad) {
    EXPECT_EQ(provider.Poll(Context::Background(), h).error().Message(), mismatch);
  }
  std::string spaced = handle->state.text();
  // Exactly 2048 bytes is still accepted, which puts the limit between this state and the one
  // refused above.
  spaced.insert(spaced.size() - 1, std::string(2048 - spaced.size(), ' '));
  EXPECT_TRUE(
      provider.Poll(Context::Background(), {.id = "task_1", .state = json::Raw(spaced)}).ok());

  const size_t gets = f.gateway.gets.size();
  f.account->Switch("subject-2");
  EXPECT_EQ(provider.Poll(Context::Background(), *handle).error().Message(),
            "Quorvel 账号与原视频任务不一致，未继续查询或下载");
  // The account check comes before the query, so no request reaches the gateway under the new
  // subject.
  EXPECT_EQ(f.gateway.gets.size(), gets);
}

// The signed upload target: HTTPS on loopback with a certificate made for the test.
class UploadTarget {
 public:
  // Makes a throwaway key and certificate with the openssl command line tool. If that fails,
  // server_ stays null and ok() is false, so a test must assert ok() before it uses the target.
  UploadTarget() {
    const std::string cert = dir_.Join("cert.pem");
    const std::string key = dir_.Join("key.pem");
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
        "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Put(R"(/bucket/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies.push_back(req.body);
      headers.push_back(req.headers);
      res.status = 200;
    });
    // Binding happens before the thread starts, so port_ is known and url() works as soon as the
    // constructor returns. The system picks a free port, so parallel runs don't clash.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~UploadTarget() {
    if (!server_) return;
    // stop() makes listen_after_bind return, which lets the join finish. Without the join,
    // destroying a running std::thread would end the process.
    server_->stop();
    thread_.join();
  }
  bool ok() const { return server_ != nullptr; }
  std::string url(const std::string& name) const {
    // The query stands for a signature. The upload test searches error texts for "sig=" to make
    // sure that it doesn't leak.
    return "https://127.0.0.1:" + std::to_string(port_) + "/bucket/" + name + "?sig=secret";
  }
  std::string certificate() const { return dir_.Join("cert.pem"); }

  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<httplib::Headers> headers;

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Gives a time relative to the moment of the call, so a value should be made right before it is
// used. In the upload test a grant good for 40 seconds is accepted and one good for 20 is refused.
std::string In(std::chrono::seconds ahead) { return FormatRFC3339Nano(Time::Now().Add(ahead)); }

TEST(QuorvelVideoReferences, UploadsInlineVideosThroughSignedAddresses) {
  UploadTarget target;
  ASSERT_TRUE(target.ok());
  VideoFixture f;
  f.config.client = httpclient::Client(
      {.timeout = 30s,
       .transport = httpclient::CurlTransportTrustingForTesting(target.certificate())});
  const std::string video = MP4Bytes(4096);
  gen::Request request = f.Request();
  request.reference_urls = {"https://img.test/a.png",
                            "data:video/mp4;base64," + EncodeBase64(video)};
  request.reference_metadata = {{.kind = "image"}, {.kind = "video", .duration_seconds = 4.5}};
  // A function, not a value: each call gives a fresh expiry and an unchanged grant. Header names
  // are mixed in case on purpose, since HTTP compares them without regard to case.
  auto grant = [&] {
    return Json{{"uploadId", "up 1"},
                {"uploadUrl", target.url("one")},
                {"headers",
                 {{"Content-Type", "video/mp4"},
                  {"content-length", std::to_string(video.size())},
                  {"If-None-Match", "*"},
                  {"x-oss-forbid-overwrite", "true"}}},
                {"expiresAt", In(40s)}};
  };
  // "up 1" has a space, so the id must be escaped in the confirm path; the gateway is expected to
  // see it again in its plain form.
  f.gateway.grant = grant();
  f.gateway.confirmation = {{"url", "https://store.test/ref/one?sig=abc"}, {"expiresAt", In(600s)}};
  Result<gen::TaskHandle> handle = f.Provider().Submit(Context::Background(), request, "a");
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  ASSERT_EQ(target.bodies.size(), 1u);
  EXPECT_EQ(target.bodies[0], video);
  // The signed address carries its own permission, so the gateway credential must not be sent on
  // to the storage host.
  EXPECT_EQ(target.headers[0].count("Authorization"), 0u);
  EXPECT_EQ(target.headers[0].find("If-None-Match")->second, "*");
  EXPECT_EQ(target.headers[0].find("X-Oss-Forbid-Overwrite")->second, "true");
  EXPECT_EQ(f.gateway.upload_starts[0]["contentType"], "video/mp4");
  // The size is that of the decoded video, 4096 bytes, and not of its base64 text, which is 5464
  // characters long.
  EXPECT_EQ(f.gateway.upload_starts[0]["size"], video.size());
  EXPECT_EQ(f.gateway.confirms, std::vector<std::string>{"up 1"});
  // The order of the references is kept. The plain image address passes through untouched, and the
  // inline video is replaced by the address from the confirmation.
  EXPECT_EQ(f.gateway.posts[0].body["input_references"],
            Json::parse(R"([{"type":"image","url":"https://img.test/a.png"},
                            {"type":"video","url":"https://store.test/ref/one?sig=abc"}])"));

  // Each change spoils one part of a good grant: a header that isn't allowed, a wrong value, a
  // missing type, too little time left, or an address that isn't HTTPS.
  const std::vector<std::pair<std::function<void(Json&)>, std::string>> refused = {
      {[](Json& g) { g["headers"]["x-oss-meta-owner"] = "me"; }, "Quorvel 视频参考上传授权头无效"},
      {[](Json& g) { g["headers"]["If-None-Match"] = "abc"; }, "Quorvel 视频参考上传授权头不匹配"},
      {[](Json& g) { g["headers"]["content-length"] = "1"; }, "Quorvel 视频参考上传授权头不匹配"},
      {[](Json& g) { g["headers"].erase("Content-Type"); }, "Quorvel 视频参考上传类型不匹配"},
      {[](Json& g) { g["expiresAt"] = In(20s); }, "Quorvel 视频参考上传授权无效"},
      {[](Json& g) { g["uploadUrl"] = "http://127.0.0.1:1/bucket/x"; },
       "Quorvel 视频参考上传授权无效"},
  };
  for (const auto& [change, message] : refused) {
    Json changed = grant();
    change(changed);
    f.gateway.grant = changed;
    Result<gen::TaskHandle> failed = f.Provider().Submit(Context::Background(), request, "a");
    ASSERT_FALSE(failed.ok()) << message;
    // A refused upload happens before the generation request, so no task can exist and the marker
    // is certain.
    EXPECT_TRUE(Marked(failed.error()));
    EXPECT_TRUE(Contains(failed.error(), message)) << failed.error().Message();
    EXPECT_FALSE(Contains(failed.error(), "sig="));
  }
  // Still the counts from the successful run: none of the refused grants led to an upload or a
  // submission.
  EXPECT_EQ(f.gateway.posts.size(), 1u);
  EXPECT_EQ(target.bodies.size(), 1u);
}

TEST(QuorvelVideoReferences, ChecksPolicyAndGatewaySupportFirst) {
  VideoFixture f;
  const std::string png_payload =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/"
      "pLvAAAAAElFTkSuQmCC";
  const std::string quicktime =
      EncodeBase64(std::string_view("\0\0\0\x18"
                                    "ftypqt  xxxx",
                                    16));
  struct Case {
    std::vector<std::string> urls;
    std::vector<gen::ReferenceMetadata> metadata;
    std::string message;
  };
  // Metadata may be left out altogether, but if given it needs one entry per address, so two
  // entries for three addresses fail. The data addresses are judged by their decoded bytes, not by
  // the type they claim.
  const std::vector<Case> cases = {
      {{"https://a.test/1.png", "https://a.test/2.png", "https://a.test/3.png"},
       {{.kind = "image"}, {.kind = "image"}},
       "Quorvel 参考素材元数据不匹配"},
      {{"data:image/jpeg;base64," + png_payload}, {}, "Quorvel 参考素材内容与类型不匹配"},
      {{"data:video/mp4;base64," + quicktime}, {}, "Quorvel 参考素材内容与类型不匹配"},
      {{"ftp://a.test/x"}, {}, "Quorvel 参考素材地址必须为有效 HTTP(S) URL"},
      {{"https://a.test/1.png"}, {{.kind = "image", .width = -1}}, "Quorvel 参考素材尺寸无效"},
      {{"https://a.test/v.mp4"},
       {{.kind = "video", .duration_seconds = 10.5}},
       "当前视频型号的参考视频、参考音频各自总时长不能超过 10 秒"},
      {{"https://a.test/a.mp3"},
       {{.kind = "audio"}},
       "Quorvel 参考素材类型或大小不符合当前模型要求"},
  };
  for (const Case& c : cases) {
    gen::Request request = f.Request();
    request.reference_urls = c.urls;
    request.reference_metadata = c.metadata;
    Result<gen::TaskHandle> handle = f.Provider().Submit(Context::Background(), request, "a");
    ASSERT_FALSE(handle.ok()) << c.message;
    EXPECT_TRUE(Marked(handle.error()));
    EXPECT_TRUE(Contains(handle.error(), c.message)) << handle.error().Message();
  }
  // These refusals come from the address, the content and the model's own policy, so the gateway's
  // model list was never fetched.
  EXPECT_EQ(f.gateway.model_lists, 0);

  // Unknown sizes skip the size checks; an address needs only the model in the gateway list.
  gen::Request request = f.Request();
  request.reference_urls = {"https://a.test/1.png"};
  request.reference_metadata = {{.kind = "image", .width = 100, .height = 0}};
  f.gateway.models = R"({"data":[{"id":"other"}]})";
  Result<gen::TaskHandle> handle = f.Provider().Submit(Context::Background(), request, "a");
  ASSERT_FALSE(handle.ok());
  EXPECT_TRUE(Contains(handle.error(), "当前 Quorvel 网关未声明此视频模型；尚未提交生成"));
  // This entry names no supported reference types. That is enough for the plain address, but the
  // inline image in the next step needs declared support and is refused.
  f.gateway.models = R"({"data":[{"id":"video-1"}]})";
  EXPECT_TRUE(f.Provider().Submit(Context::Background(), request, "a").ok());
  request.reference_urls = {"data:image/png;base64," + png_payload};
  handle = f.Provider().Submit(Context::Background(), request, "a");
  ASSERT_FALSE(handle.ok());
  EXPECT_TRUE(Contains(handle.error(), "当前 Quorvel 网关未声明所需参考素材类型支持"));
  EXPECT_EQ(f.gateway.posts.size(), 1u);
}

TEST(QuorvelVideoReferences, ParsesAudioAndCountsDurations) {
  // "audio/mp3" is an accepted alias. Both the content type and the rewritten data address must
  // carry the standard "audio/mpeg", so later checks see one name only.
  Result<VideoReference> mp3 =
      ParseVideoReference("data:audio/mp3;base64," + EncodeBase64("ID3\x03xxxx"), "");
  ASSERT_TRUE(mp3.ok()) << mp3.error().Message();
  EXPECT_EQ(mp3->kind, "audio");
  EXPECT_EQ(mp3->content_type, "audio/mpeg");
  EXPECT_EQ(mp3->value.rfind("data:audio/mpeg;base64,", 0), 0u);

  // 16 MiB is 16777216 bytes. That size and one byte more both encode to 22369624 base64
  // characters, so length alone can't tell them apart.
  std::string big(16 * 1024 * 1024 + 1, '\0');
  big.replace(0, 8, "\x89PNG\r\n\x1a\n");
  // One byte over the cap still fits the cap's base64 length: it fails once decoded.
  EXPECT_EQ(ParseVideoReference("data:image/png;base64," + EncodeBase64(big), "").error().Message(),
            "Quorvel 参考素材数据无效或超过大小限制");
  // At 16777220 bytes the text grows to 22369628 characters, past the longest that the limit
  // allows, which gives the size message instead.
  big.append(3, '\0');
  EXPECT_EQ(ParseVideoReference("data:image/png;base64," + EncodeBase64(big), "").error().Message(),
            "Quorvel 参考素材超过应用大小限制：图片和音频 16 MiB，视频 50 MiB");

  // Extends the stock entry to accept audio. Type list, count, MIME types and byte limit all have
  // to be set, since a reference is checked against each of them.
  Json entry = testing::VideoModel();
  entry["references"]["types"] = {"image", "video", "audio"};
  entry["references"]["maxAudios"] = 2;
  entry["references"]["maxTotal"] = 4;
  entry["references"]["maxDurationSeconds"] = 15;
  entry["references"]["mimeTypes"]["audio"] = {"audio/mpeg"};
  entry["references"]["maxBytes"]["audio"] = 1000000;
  RemoteModel model = VideoModel(entry);
  VideoSpec spec = VideoSpecOf(model.entry);
  gen::Request request{.prompt = "x"};
  request.reference_urls = {"https://a.test/1.mp3", "https://a.test/2.mp3"};
  // The limit applies to the sum for one kind: 10 + 10 = 20 is over 15, although each clip alone
  // would fit. Below, 10 + 4.5 = 14.5 passes.
  request.reference_metadata = {{.kind = "audio", .duration_seconds = 10},
                                {.kind = "audio", .duration_seconds = 10}};
  EXPECT_EQ(ParseVideoReferences(spec, request).error().Message(),
            "当前视频型号的参考视频、参考音频各自总时长不能超过 15 秒");
  request.reference_metadata[1].duration_seconds = 4.5;
  EXPECT_TRUE(ParseVideoReferences(spec, request).ok());
  request.reference_metadata[1].duration_seconds = 5.5;  // audio is not rounded: 15.5
  EXPECT_FALSE(ParseVideoReferences(spec, request).ok());
}

TEST(QuorvelVideoResume, RebuildsAPollOnlyProviderFromTheStoredTask) {
  VideoFixture f;
  f.gateway.task = [](const std::string& id) {
    return VideoGateway::Reply{200, Receipt(id, "running").dump()};
  };
  gen::TaskRef ref;
  {
    VideoProvider provider = f.Provider();
    Result<gen::TaskHandle> handle = provider.Submit(Context::Background(), f.Request(), "a");
    ASSERT_TRUE(handle.ok());
    ASSERT_EQ(provider.Poll(Context::Background(), *handle)->status, "running");
    // Only this reference leaves the block. The provider is destroyed here, so whatever the
    // resumed one knows has to come from the reference and the config.
    ref = f.Ref(*handle);
  }
  // A new plug-in record, as after a restart: no catalog loaded, the task done meanwhile.
  f.gateway.task = [](const std::string& id) {
    return VideoGateway::Reply{200, Completed(id, 2).dump()};
  };
  gen::Plugin after = Plugin(f.config);
  Result<std::shared_ptr<gen::AsyncProvider>> resumed =
      after.async->resume(Context::Background(), ref);
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  Result<gen::TaskUpdate> update =
      (*resumed)->Poll(Context::Background(), {.id = ref.provider_task_id, .state = ref.state});
  ASSERT_TRUE(update.ok()) << update.error().Message();
  EXPECT_EQ(update->status, "completed");
  ASSERT_EQ(update->result.assets.size(), 2u);
  EXPECT_EQ(f.sink.keys[0].rfind("quorvel/videos/v1/" + Digest(f.gateway.server.url()) + "/", 0),
            0u);
  // Polling to completion created no new task, and the Submit after it is refused without a
  // request, so the count stays at 1.
  EXPECT_EQ(f.gateway.posts.size(), 1u);
  EXPECT_TRUE(Marked((*resumed)->Submit(Context::Background(), f.Request(), "a").error()));
  EXPECT_EQ(f.gateway.posts.size(), 1u);

  // The messages fall into three groups: a reference or config that can't be resumed at all, a
  // route or adapter that isn't a video protocol of this provider, and one that is plausible but
  // differs from the stored state, such as "Video-1" for "video-1".
  const std::vector<std::pair<std::function<void(gen::TaskRef&, Config&)>, std::string>> cases = {
      {[](gen::TaskRef& r, Config&) { r.state_version = 2; }, "Quorvel 视频恢复身份无效"},
      {[](gen::TaskRef& r, Config&) { r.target_id = "t"; }, "Quorvel 视频恢复身份无效"},
      {[](gen::TaskRef&, Config& c) { c.artifacts = nullptr; }, "Quorvel 视频恢复身份无效"},
      {[](gen::TaskRef& r, Config&) { r.route_id = "other.video-1"; },
       "Quorvel 视频恢复协议不受支持"},
      {[](gen::TaskRef& r, Config&) { r.adapter = "quorvel.images"; },
       "Quorvel 视频恢复协议不受支持"},
      {[](gen::TaskRef&, Config& c) { c.base_url = "http://localhost:1"; },
       "Quorvel 视频恢复身份、路由或端点不匹配"},
      {[](gen::TaskRef& r, Config&) { r.model = "Video-1"; },
       "Quorvel 视频恢复身份、路由或端点不匹配"},
      {[](gen::TaskRef& r, Config&) { r.route_id = "quorvel.video-2"; },
       "Quorvel 视频恢复身份、路由或端点不匹配"},
  };
  for (const auto& [change, message] : cases) {
    // Fresh copies for every case, so each refusal has exactly one cause.
    gen::TaskRef changed = ref;
    Config config = f.config;
    change(changed, config);
    Result<std::shared_ptr<gen::AsyncProvider>> refused =
        ResumeVideoProvider(Context::Background(), config, changed);
    ASSERT_FALSE(refused.ok()) << message;
    EXPECT_EQ(refused.error().Message(), message);
  }
  const size_t gets = f.gateway.gets.size();
  f.account->Switch("subject-2");
  // Resuming checks the account as well, so the mismatch shows up before a provider exists to poll
  // with, and again without a request.
  EXPECT_EQ(ResumeVideoProvider(Context::Background(), f.config, ref).error().Message(),
            "Quorvel 账号与原视频任务不一致，未继续查询或下载");
  EXPECT_EQ(f.gateway.gets.size(), gets);
}

TEST(QuorvelVideoResume, AcceptsOnlyTheUpstreamModelsARouteCouldSend) {
  gen::ModelRoute zentrabolk;
  zentrabolk.id = "quorvel.zentrabolk-1.1";
  zentrabolk.version_id = zentrabolk.model = "zentrabolk-1.1-t2v";
  zentrabolk.kind = "video";
  zentrabolk.provider = "quorvel";
  zentrabolk.adapter = "quorvel.zentrabolk.video";
  zentrabolk.async = true;
  // The route is declared with the -t2v name, yet the -r2v name is valid too, because this family
  // may send either one. Any other ending, such as -x, is refused.
  EXPECT_TRUE(ValidVideoUpstreamModel("zentrabolk-1.1-r2v", zentrabolk));
  EXPECT_TRUE(ValidVideoUpstreamModel("zentrabolk-1.1-t2v", zentrabolk));
  EXPECT_FALSE(ValidVideoUpstreamModel("zentrabolk-1.1-x", zentrabolk));
  // Copies the route above and changes what differs. With this adapter only the route's own model
  // name is valid, compared by exact case.
  gen::ModelRoute kivra = zentrabolk;
  kivra.id = "quorvel.video-1";
  kivra.version_id = kivra.model = "video-1";
  kivra.adapter = "quorvel.kivra.video";
  EXPECT_TRUE(ValidVideoUpstreamModel("video-1", kivra));
  EXPECT_FALSE(ValidVideoUpstreamModel("Video-1", kivra));
  // The name is still right, so the refusal comes from the route alone: one that isn't
  // asynchronous can't own a video task.
  kivra.async = false;
  EXPECT_FALSE(ValidVideoUpstreamModel("video-1", kivra));
}

}  // namespace
}  // namespace pluvo::providers::quorvel
