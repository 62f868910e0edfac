/*
 * Runs the text provider against a real HTTP exchange on loopback, and calls the body encoder and
 * the error mapping directly for their edge cases. TextFixture joins a scripted gateway with an
 * account; its provider gets a route compiled from a manifest entry, so the parameter limits come
 * through the same decoding as real ones. A test sets the gateway's reply, or swaps the account,
 * before it asks the fixture for a provider and starts a call. It then checks the result together
 * with the requests and call count the gateway recorded.
 */
#include "packages/providers/quorvel/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/failures.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/manifest.h"
#include "packages/providers/quorvel/testing_gateway.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace gen = generationengine;

// Makes one server-sent event; the blank line at its end is what closes it. An empty finish
// becomes a JSON null, meaning the answer goes on, while "stop" marks the last piece of text.
std::string TextChunk(const std::string& content, const std::string& finish = "") {
  Json choice = {{"index", 0}, {"delta", {{"role", "assistant"}, {"content", content}}}};
  choice["finish_reason"] = finish.empty() ? Json(nullptr) : Json(finish);
  Json chunk = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", "text-1"},
                {"choices", {choice}}};
  return "data: " + chunk.dump() + "\n\n";
}

// The usage arrives in a chunk of its own with no choices, so a reader must not count on a first
// choice being there. The counts add up, 4 + 2 = 6, and the tests look for them again.
std::string TextUsageChunk() {
  Json chunk = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", "text-1"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 2}, {"total_tokens", 6}}}};
  return "data: " + chunk.dump() + "\n\n";
}

const std::string kTextDone = "data: [DONE]\n\n";

// The gateway's chat completions: the first event goes out at once, the rest only once the
// test releases them, so a reader that waited for the whole body would hang.
struct TextGateway {
  // The handler captures this, so the object must stay where it was built. Each request is
  // recorded before it is answered, which lets a test inspect requests that got an error.
  TextGateway()
      : server({{"POST", "/chat/completions",
                 [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
                   {
                     std::lock_guard lock(mu);
                     requests.push_back(req);
                   }
                   // The value before the increment is the zero-based number of the call, so a
                   // reply can treat the first try and the second differently.
                   const int call = calls++;
                   // A reply set by a test takes the place of the held-back stream below entirely.
                   if (reply) {
                     reply(call, res);
                     return;
                   }
                   res.type = "text/event-stream";
                   res.stream = [this](const testing::GatewayAnswer::Write& write) {
                     if (!write(TextChunk("Hel"))) return;
                     // The wait is bounded at 500 sleeps of 10 ms, about five seconds, so a test
                     // that fails before it sets released does not hold the handler forever.
                     for (int i = 0; i < 500 && !released.load(); ++i) {
                       std::this_thread::sleep_for(10ms);
                     }
                     // Four events leave in one write, so the reader has to split them at the
                     // blank lines and not by what a single read returns.
                     write(TextChunk("lo") + TextChunk("", "stop") + TextUsageChunk() + kTextDone);
                   };
                 }}}) {}

  // Guards requests while handlers append to it. The tests read the vector without the lock, once
  // the calls they made have been answered.
  std::mutex mu;
  std::vector<testing::GatewayRequest> requests;
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  std::function<void(int call, testing::GatewayAnswer&)> reply;
  // Declared last so that the members its handler uses exist before it serves and are destroyed
  // only after it.
  testing::FakeGateway server;
};

// Decodes and compiles a one-entry manifest, so begin() is the model asked for. The checks are
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
RemoteModel TextRemoteModel(Json entry = testing::TextModel()) {
  Result<Manifest> manifest = DecodeManifest(testing::Manifest({entry}).dump());
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  Result<CompiledCatalog> compiled = CompileCatalog(manifest->models);
  EXPECT_TRUE(compiled.ok()) << compiled.error().Message();
  return compiled->models.begin()->second;
}

// The route and version ids are those Entry derives from "text-1". The model stays unset: on the
// provider's path preparation fills it in, while tests that call TextRequestBody directly set it
// themselves.
gen::Request TextRequest(Json params = Json::object()) {
  gen::Request request{
      .kind = "text", .route_id = "quorvel.text-1", .version_id = "text-1-v1", .prompt = "hi"};
  for (const auto& [key, value] : params.items()) request.params[key] = json::Value(value);
  return request;
}

struct TextFixture {
  TextFixture() : account(std::make_shared<testing::SwitchableAccount>()) {}
  TextProvider Provider() {
    // The account is read when this is called, so a test has to replace it beforehand. The last
    // argument matches the subject the default account starts with.
    return TextProvider(Config{.base_url = gateway.server.url(), .credentials = account},
                        TextRemoteModel().route, "subject-1");
  }
  TextGateway gateway;
  std::shared_ptr<CredentialSource> account;
};

// Holds the gateway after its first event to see a delta arrive while the response is still open,
// then releases the rest and checks the text, the usage and the request that was sent.
TEST(QuorvelText, StreamsFromTheLiveResponse) {
  TextFixture f;
  TextProvider provider = f.Provider();
  // The limit is given as maxTokens, the route's name for it, and is expected in the body below as
  // max_tokens.
  Result<std::unique_ptr<gen::TextStream>> stream =
      provider.GenerateTextStream(Context::Background(), TextRequest({{"maxTokens", 100}}));
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  Result<gen::TextStreamEvent> first = (*stream)->Recv();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->delta, "Hel");
  EXPECT_FALSE(f.gateway.released.load()) << "the first delta came before the rest was sent";
  f.gateway.released = true;
  std::string text = first->delta;
  // Optional, so that a usage that never came differs from one with zero counts.
  std::optional<gen::Usage> usage;
  while (true) {
    Result<gen::TextStreamEvent> event = (*stream)->Recv();
    ASSERT_TRUE(event.ok()) << event.error().Message();
    text += event->delta;
    if (event->usage) usage = event->usage;
    if (event->done) break;
  }
  PLUVO_EXPECT_OK((*stream)->Close());
  EXPECT_EQ(text, "Hello");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->total_tokens, 6);

  ASSERT_EQ(f.gateway.requests.size(), 1u);
  const testing::GatewayRequest& sent = f.gateway.requests[0];
  EXPECT_EQ(sent.Header("Accept"), "text/event-stream");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer t");
  EXPECT_EQ(sent.Header("X-Title"), "quorvel-pluvo");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.FindHeader("Idempotency-Key"));
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(body["model"], "text-1");
  EXPECT_EQ(body["stream"], true);
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // inside the braces.
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(body["messages"], Json::array({{{"role", "user"}, {"content", "hi"}}}));

  // The whole answer reads the same stream to its end.
  f.gateway.released = true;
  // The second call meets a gateway that is already released, so the events come without a wait.
  Result<gen::Response> whole = provider.Generate(Context::Background(), TextRequest());
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->text, "Hello");
  EXPECT_EQ(whole->status, "completed");
  EXPECT_EQ(whole->model, "text-1");
  EXPECT_EQ(whole->usage.input_tokens, 4);
  EXPECT_EQ(provider.Get(Context::Background(), "x").error().Message(),
            "Quorvel 文本没有可恢复异步回执");
}

// Each case gives the gateway one answer and expects Generate to fail with no text, even where
// some deltas had already arrived.
TEST(QuorvelText, AnswersThatAreNoCompleteStreamFail) {
  struct Case {
    std::string name;
    std::function<void(testing::GatewayAnswer&)> reply;
    // An empty message is not compared; the case without [DONE] only asks for a failure that is
    // not an HTTP error.
    std::string want_message;
    int want_status;  // 0: not an HTTP error
    std::string want_code;
  };
  const std::vector<Case> cases = {
      {"json instead of events",
       [](testing::GatewayAnswer& res) { res.Content("{}", "application/json"); },
       "Quorvel 未返回文本事件流", 0, ""},
      {"no [DONE]",
       [](testing::GatewayAnswer& res) {
         // Both text and a finish reason of "stop" arrive here, yet without the closing [DONE] the
         // answer does not count as whole.
         res.Content(TextChunk("Hel") + TextChunk("lo", "stop"), "text/event-stream");
       },
       "", 0, ""},
      {"error event of a session limit",
       [](testing::GatewayAnswer& res) {
         // The HTTP status is 200 and a delta has gone out, so the 409 can only come from code
         // 200009 in the event.
         res.Content(TextChunk("Hel") + "event: error\ndata: {\"error\":{\"code\":200009}}\n\n",
                     "text/event-stream");
       },
       "Quorvel AI 账户会话已达上限，需要管理员处理", 409, "auth_session_limit"},
      {"no credits",
       [](testing::GatewayAnswer& res) {
         // "x" is not a known code, so the result has to follow from the status 402.
         res.status = 402;
         res.Content(R"({"code":"x"})", "application/json");
       },
       "Quorvel 额度不足，请检查账号额度", 402, "insufficient_quota"},
      {"parameters refused",
       [](testing::GatewayAnswer& res) {
         res.status = 400;
         res.Content("{}", "application/json");
       },
       "Quorvel 拒绝了文本参数，请检查后重试", 400, "invalid_parameter"},
      {"a redirect is not followed",
       [](testing::GatewayAnswer& res) {
         // The 302 itself must come back as the error, which shows that the address in Location
         // was not tried.
         res.status = 302;
         res.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
       },
       "Quorvel 文本请求失败", 302, "provider_http_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextFixture f;
    f.gateway.reply = [&](int, testing::GatewayAnswer& res) { c.reply(res); };
    Result<gen::Response> result = f.Provider().Generate(Context::Background(), TextRequest());
    ASSERT_FALSE(result.ok()) << "text: " << result->text;
    if (!c.want_message.empty()) {
      std::string message = result.error().Message();
      if (const gen::HTTPError* http = As<gen::HTTPError>(result.error())) {
        message = http->message;
        EXPECT_EQ(http->body, http->message);
      }
      EXPECT_EQ(message, c.want_message);
    }
    const gen::HTTPError* http = As<gen::HTTPError>(result.error());
    EXPECT_EQ(http == nullptr ? 0 : http->status_code, c.want_status);
    if (http != nullptr) {
      EXPECT_EQ(http->code, c.want_code);
    }
    // One call only: none of these answers may lead to a second, possibly charged, generation.
    EXPECT_EQ(f.gateway.calls.load(), 1);
  }
}

// Hands out "t" for subject-1, and after a rejection a fresh token for the subject a test
// chooses.
class RefreshingAccount : public CredentialSource {
 public:
  explicit RefreshingAccount(std::string refreshed_subject)
      : refreshed_subject_(std::move(refreshed_subject)) {}
  Result<Credential> Current(const Context&) override {
    return Credential{.access_token = "t", .subject_id = "subject-1"};
  }
  Result<Credential> RefreshRejected(const Context&, std::string_view rejected) override {
    // Kept so the test can see that the provider reported the token it had sent.
    rejected_ = std::string(rejected);
    return Credential{.access_token = "fresh", .subject_id = refreshed_subject_};
  }
  std::string rejected_;

 private:
  std::string refreshed_subject_;
};

// The same 401 is played for two refreshed subjects: with "subject-1" the call is repeated under
// the new token, with "subject-2" it stops.
TEST(QuorvelText, ARejectedTokenIsRefreshedOnceForTheSameAccount) {
  for (const std::string subject : {"subject-1", "subject-2"}) {
    SCOPED_TRACE(subject);
    TextFixture f;
    // Held by its own type as well, because f.account is a pointer to the base class and has no
    // rejected_.
    auto account = std::make_shared<RefreshingAccount>(subject);
    f.account = account;
    f.gateway.reply = [&](int call, testing::GatewayAnswer& res) {
      if (call == 0) {
        res.status = 401;
        return;
      }
      // Text, finish reason and [DONE] are enough for a complete answer; no usage chunk is sent.
      res.Content(TextChunk("ok", "stop") + kTextDone, "text/event-stream");
    };
    Result<gen::Response> result = f.Provider().Generate(Context::Background(), TextRequest());
    EXPECT_EQ(account->rejected_, "t");
    if (subject == "subject-1") {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(result->text, "ok");
      ASSERT_EQ(f.gateway.requests.size(), 2u);
      EXPECT_EQ(f.gateway.requests[1].Header("Authorization"), "Bearer fresh");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), "Quorvel 账号已变化，未继续原账号的生成或结果回取");
      // The count of 1 shows the changed account was noticed before a second request went out.
      EXPECT_EQ(f.gateway.calls.load(), 1);
    }
  }
}

// Calls the encoder without a gateway, on three routes: the full one, one whose manifest entry
// turns temperature off, and one with its token limit removed.
TEST(QuorvelText, TheRequestBodyTakesOnlyWhatTheRouteAllows) {
  const gen::ModelRoute route = TextRemoteModel().route;
  Json no_temperature_entry = testing::TextModel();
  no_temperature_entry["text"]["supportsTemperature"] = false;
  const gen::ModelRoute without_temperature = TextRemoteModel(no_temperature_entry).route;
  gen::ModelRoute without_max = route;
  // The limit is taken out of the compiled copy and not the manifest entry, which leaves route
  // unchanged.
  std::erase_if(without_max.params, [](const gen::ParamSpec& p) { return p.name == "maxTokens"; });

  struct Case {
    std::string name;
    Json params;
    const gen::ModelRoute* route;
    std::string want_error;  // empty: accepted
  };
  const std::string range = "Quorvel maxTokens 必须为当前模型范围内的整数";
  const std::vector<Case> cases = {
      {"blank temperature", {{"temperature", "  "}}, &route, ""},
      {"temperature as text", {{"temperature", "0.7"}}, &route, ""},
      {"temperature 2.5", {{"temperature", "2.5"}}, &route, "Quorvel temperature 超出范围"},
      {"temperature abc", {{"temperature", "abc"}}, &route, "Quorvel 文本参数需要有效数值"},
      {"temperature on a route without it",
       {{"temperature", 1}},
       &without_temperature,
       "Quorvel temperature 超出范围"},
      {"max_tokens 8192", {{"max_tokens", 8192}}, &route, ""},
      {"max_tokens 0", {{"max_tokens", 0}}, &route, range},
      {"max_tokens 1.5", {{"max_tokens", 1.5}}, &route, range},
      {"max_tokens over the maximum", {{"max_tokens", 8193}}, &route, range},
      {"max_tokens without a spec", {{"max_tokens", 10}}, &without_max, range},
      {"an unknown parameter", {{"top_p", 1}}, &route, "Quorvel 文本参数不受支持"},
      {"a flag", {{"top_p", true}}, &route, "Quorvel 文本参数需要有效数值"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gen::Request request = TextRequest(c.params);
    request.model = "text-1";
    Result<std::string> body = TextRequestBody(request, *c.route);
    if (c.want_error.empty()) {
      ASSERT_TRUE(body.ok()) << body.error().Message();
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error().Message(), c.want_error);
    }
  }
  Result<std::string> temperature = TextRequestBody(
      [] {
        // Covers both readings of a text value: the blank temperature must be missing from the
        // body, and "12" must arrive as the number 12.
        gen::Request r = TextRequest({{"temperature", "  "}, {"max_tokens", "12"}});
        r.model = "text-1";
        return r;
      }(),
      route);
  ASSERT_TRUE(temperature.ok());
  const Json sent = Json::parse(*temperature);
  EXPECT_FALSE(sent.contains("temperature"));
  EXPECT_EQ(sent["max_tokens"], 12);

  // A message is measured in UTF-16 units: a character beyond U+FFFF counts two.
  std::string wide;
  // 131072 characters of two units each make 262144, exactly the limit, though they take 524288
  // bytes in UTF-8. The single "a" added below makes 262145 and is refused.
  for (int i = 0; i < 131072; ++i) wide += "\xF0\x9F\x98\x80";
  gen::Request longest = TextRequest();
  longest.model = "text-1";
  longest.prompt = wide;
  EXPECT_TRUE(TextRequestBody(longest, route).ok());
  longest.prompt += "a";
  EXPECT_EQ(TextRequestBody(longest, route).error().Message(),
            "Quorvel 单条消息不能超过 262144 个 UTF-16 单元");

  gen::Request invalid = TextRequest();
  // A lead byte without its continuation byte, hence not valid UTF-8. It sits in the system
  // instruction to show that the check covers more than the prompt.
  invalid.system_instruction = "\xC3";
  EXPECT_EQ(TextRequestBody(invalid, route).error().Message(), "Quorvel 文本输入编码无效");
  gen::Request referenced = TextRequest();
  referenced.reference_urls = {"https://cdn.test/a.png"};
  EXPECT_EQ(TextRequestBody(referenced, route).error().Message(), "Quorvel 文本路由不支持参考媒体");
}

// Feeds event data straight to TextStreamError: codes as number and as text, wrapped in an error
// member or bare, a code that disagrees with its type, a type alone, and data that is not JSON.
TEST(QuorvelText, ErrorEventsMapByCodeThenType) {
  struct Case {
    std::string data;
    int want_status;
    std::string want_code;
    bool want_retryable;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":200009}})", 409, "auth_session_limit", false},
      {R"({"code":"200010"})", 409, "auth_session_recovery_required", false},
      {R"({"error":{"code":"IDEMPOTENCY_CONFLICT","type":"rate_limit_error"}})", 409,
       "idempotency_conflict", false},
      {R"({"error":{"type":"rate_limit_error"}})", 429, "rate_limited", true},
      {R"({"error":{"code":"400004"}})", 402, "insufficient_quota", false},
      {R"({"error":{"code":600004}})", 504, "provider_http_error", true},
      {"not json", 502, "provider_http_error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Error err = TextStreamError(c.data);
    const gen::HTTPError* http = As<gen::HTTPError>(err);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status_code, c.want_status);
    EXPECT_EQ(http->code, c.want_code);
    // Of the statuses tried here, 429, 502 and 504 are retryable; 402 and 409 are not, as
    // repeating the call would not clear them.
    EXPECT_EQ(http->retryable, c.want_retryable);
    EXPECT_EQ(http->provider, "quorvel");
  }
}

}  // namespace
}  // namespace pluvo::providers::quorvel
