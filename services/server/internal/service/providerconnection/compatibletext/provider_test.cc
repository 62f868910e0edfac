/*
 * Runs the provider against scripted local HTTP endpoints and checks both sides of a call: the
 * exact request bytes it sends and the answer or error it builds from the stream that comes back.
 * Route and TextRequest give a valid baseline, Make builds a provider on an endpoint's address,
 * and the chat and Responses helpers supply the recorded streams. Each test changes the baseline
 * where it needs to and then calls Generate, GenerateTextStream, Provider::New or Validate. An
 * endpoint must be scripted before the provider is made from its address, and its recorded
 * requests are read after the call. Error messages are mostly compared in full, so changing their
 * wording breaks these tests.
 */
#include "services/server/internal/service/providerconnection/compatibletext/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/scripted_endpoint.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/errors.h"

namespace pluvo::service::providerconnection::compatibletext {
namespace {

using testsupport::scripted::Endpoint;
using testsupport::scripted::SSE;
using testsupport::scripted::Status;

// Used both in the request and in the expected body, so a test can show that the payload passes
// through unchanged while the prefix in front of it is normalized.
constexpr char kPNGBase64[] = "iVBORw0KGgoAAAANSUhEUgAAAAE=";

// The blank line made by the second newline is what ends a server-sent event; without it the
// reader would join this data to the next event.
std::string Data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// The text is spliced into the JSON as it stands, so a caller must pass it already escaped. The
// chunk names the model "m-served", unlike the route's "m", which lets a test tell which of the
// two the answer reports.
std::string ChatText(std::string_view text) {
  return Data(
      R"({"id":"chat-1","model":"m-served","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
      std::string(text) + R"("}}]})");
}
// The finish reason comes in a chunk of its own with an empty delta, so it ends the text without
// adding to it.
const std::string kChatStop =
    Data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
// Usage arrives after the stop chunk and with no choices, so the reader has to go on past the
// finish reason and accept an empty list. The counts agree with each other: 7 + 2 = 9.
const std::string kChatUsage =
    Data(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})");
// This marker is not JSON, so it has to be recognized before the data is decoded.
const std::string kChatDone = "data: [DONE]\n\n";

// A whole Responses call. The text arrives as "Hi " and "there" and is then repeated in full by
// the output_text.done and completed events, so an answer of exactly "Hi there" shows that the
// repeats are not added. Just the first event has an "event:" line; the others are known by their
// JSON type alone.
std::string RecordedResponsesAnswer() {
  return "event: response.created\n" +
         Data(
             R"({"type":"response.created","response":{"id":"resp_1","model":"m","status":"in_progress"}})") +
         Data(R"({"type":"response.in_progress","response":{"id":"resp_1","model":"m"}})") +
         Data(R"({"type":"response.output_item.added","item":{"type":"message","content":[]}})") +
         Data(R"({"type":"response.content_part.added","part":{"type":"output_text","text":""}})") +
         Data(R"({"type":"response.output_text.delta","delta":"Hi "})") +
         Data(R"({"type":"response.output_text.delta","delta":"there"})") +
         Data(R"({"type":"response.output_text.done","text":"Hi there"})") +
         Data(
             R"({"type":"response.completed","response":{"id":"resp_1","model":"m","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hi there"}]}],"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7,"input_tokens_details":{"cached_tokens":1},"output_tokens_details":{"reasoning_tokens":0}}}})");
}

// The route that the requests are checked against. The max_tokens limit is fractional on purpose
// of the tests below: 4096.9 must become 4096 when sent as a default. Just max_tokens and
// temperature are declared, so another parameter such as top_p has to be refused.
gen::ModelRoute Route() {
  return gen::ModelRoute{
      .id = "custom-api.text.0123",
      .family_id = "custom-api.text",
      .version_id = "custom-api.text.0123",
      .label = "Team · m",
      .kind = "text",
      .provider = "custom-api",
      .model = "m",
      .adapter = "compatible-text-v1",
      .supports_reference_urls = true,
      .max_reference_urls = 16,
      .status = "available",
      .params = {{.name = "max_tokens", .type = "number", .min = 1, .max = 4096.9},
                 {.name = "temperature", .type = "number", .min = 0, .max = 2}}};
}

// The smallest request the route accepts. Tests add to a fresh copy, so a refusal can be put down
// to what they changed.
gen::Request TextRequest() {
  return gen::Request{.kind = "text", .route_id = "custom-api.text.0123", .prompt = "Write"};
}

// Returns null when the provider cannot be made. ASSERT macros need a function that returns void,
// so the failure is recorded with EXPECT here and each caller stops on its own null check.
std::unique_ptr<Provider> Make(const std::string& base_url,
                               std::string protocol = kChatCompletions) {
  // The configured limit of 8192 is above the route's 4096.9, so a request without max_tokens
  // shows which of the two limits wins.
  Result<std::unique_ptr<Provider>> made = Provider::New({.base_url = base_url,
                                                          .protocol = std::move(protocol),
                                                          .api_key = "sk-test",
                                                          .max_tokens = 8192},
                                                         Route());
  EXPECT_TRUE(made.ok()) << made.error().Message();
  return made.ok() ? std::move(made).value() : nullptr;
}

TEST(CompatibleTextProviderTest, ChatCompletionsRequestAndAnswer) {
  Endpoint endpoint({SSE(ChatText("Hel") + ChatText("lo") + kChatStop + kChatUsage + kChatDone)});
  // The two extra slashes must be dropped from the base address; otherwise the request line
  // checked below would hold "/v1///chat/completions".
  std::unique_ptr<Provider> provider = Make(endpoint.BaseURL() + "//");
  ASSERT_NE(provider, nullptr);
  gen::Request request = TextRequest();
  // The blanks around the instruction are trimmed in this protocol: the expected system message is
  // "Be brief". The Responses test expects the opposite.
  request.system_instruction = "  Be brief ";
  request.context = "Scene 1";
  request.params["temperature"] = ::pluvo::json::Value(nlohmann::ordered_json(0.5));
  // The data URL prefix is in capitals here and in lower case in the expected body. The payload is
  // case-sensitive, so it must not be lowered along with the prefix.
  request.reference_urls = {std::string("DATA:IMAGE/PNG;BASE64,") + kPNGBase64};

  Result<gen::Response> answer = provider->Generate(Context::Background(), request);
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->status, "completed");
  // The route's model is reported, not the "m-served" that the chunks carry.
  EXPECT_EQ(answer->model, "m");
  EXPECT_EQ(answer->text, "Hello");
  EXPECT_EQ(answer->usage, (gen::Usage{.input_tokens = 7, .output_tokens = 2, .total_tokens = 9}));

  std::vector<testsupport::scripted::Received> got = endpoint.Requests();
  // Must stop the test when it fails, since got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line, "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(got[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // With a context, the prompt is sent under headings in one text block. Without one, as in the
  // Responses test, the prompt goes out bare.
  const std::string user_text = "# 上下文\n\nScene 1\n\n# 用户任务\n\nWrite";
  // The body is compared as a string, so the order of keys counts: ordered_json keeps the order
  // written here, which is alphabetical at each level. The request set no max_tokens, so 4096
  // comes from the limits: the smaller of 8192 and 4096.9, cut to a whole number.
  const nlohmann::ordered_json want = {
      {"max_tokens", 4096},
      {"messages",
       {{{"role", "system"}, {"content", "Be brief"}},
        {{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", user_text}},
           {{"type", "image_url"},
            {"image_url", {{"url", std::string("data:image/png;base64,") + kPNGBase64}}}}}}}}},
      {"model", "m"},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"temperature", 0.5}};
  EXPECT_EQ(got[0].body, want.dump());
}

TEST(CompatibleTextProviderTest, ResponsesRequestAndAnswer) {
  // The charset parameter checks that the content type is matched by its media type and not by the
  // whole header value.
  Endpoint endpoint({SSE(RecordedResponsesAnswer(), "text/event-stream; charset=utf-8")});
  std::unique_ptr<Provider> provider = Make(endpoint.BaseURL(), kResponses);
  ASSERT_NE(provider, nullptr);
  gen::Request request = TextRequest();
  request.system_instruction = "   ";  // sent as given, blanks and all
  // A value given by the request takes the place of the default limit and is sent under this
  // protocol's own name, max_output_tokens.
  request.params["max_tokens"] = ::pluvo::json::Value(nlohmann::ordered_json(300));
  // A remote image is passed on by address with its query kept, not downloaded and embedded.
  request.reference_urls = {"https://img.example.com/a.png?x=1"};

  Result<gen::Response> answer = provider->Generate(Context::Background(), request);
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->text, "Hi there");
  EXPECT_EQ(
      answer->usage,
      (gen::Usage{.input_tokens = 5, .output_tokens = 2, .total_tokens = 7, .cached_tokens = 1}));

  std::vector<testsupport::scripted::Received> got = endpoint.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line, "POST /v1/responses HTTP/1.1");
  // Compared as a string like the chat body, so the alphabetical order of keys matters here too.
  // Temperature is left out because the request did not set it.
  const nlohmann::ordered_json want = {
      {"input",
       {{{"role", "user"},
         {"content",
          {{{"type", "input_text"}, {"text", "Write"}},
           {{"type", "input_image"}, {"image_url", "https://img.example.com/a.png?x=1"}}}}}}},
      {"instructions", "   "},
      {"max_output_tokens", 300},
      {"model", "m"},
      {"store", false},
      {"stream", true}};
  EXPECT_EQ(got[0].body, want.dump());
}

TEST(CompatibleTextProviderTest, AnswersThatAreNotAValidStreamFail) {
  // The place the redirect case points to. It would give a complete, valid answer, so following
  // the redirect would show up twice: as a successful call and as a request recorded here.
  Endpoint target({SSE(ChatText("x") + kChatStop + kChatDone)});
  // One scripted answer and the exact message it must lead to. A wrong status or content type is
  // reported with the HTTP status, so status 200 with JSON fails as well. Neither [DONE] nor the
  // end of the body stands in for a finish reason. The long line has 6 + 1048571 = 1048577 bytes,
  // one more than 1 MiB.
  struct Case {
    std::string name;
    testsupport::scripted::Answer answer;
    std::string want;
  } cases[] = {
      {"json 200", Status(200, "application/json", R"({"choices":[]})"),
       "兼容 API 未返回有效文本流（HTTP 200）/ Compatible API did not return a valid text stream"},
      {"redirect",
       Status(302, "text/event-stream", "",
              "Location: " + target.BaseURL() + "/chat/completions\r\n"),
       "兼容 API 未返回有效文本流（HTTP 302）/ Compatible API did not return a valid text stream"},
      {"server error", Status(500, "text/event-stream", "data: {}\n\n"),
       "兼容 API 未返回有效文本流（HTTP 500）/ Compatible API did not return a valid text stream"},
      {"done before finish", SSE(ChatText("partial") + kChatDone), "unexpected EOF"},
      {"text after stop", SSE(ChatText("a") + kChatStop + ChatText("b") + kChatDone),
       "在结束后继续返回文本"},
      {"line over 1 MiB", SSE("data: " + std::string((1 << 20) - 5, 'a') + "\n\n"),
       "文本流读取失败"},
      {"ends without finish", SSE(ChatText("partial")), "unexpected EOF"},
      {"upstream error payload", SSE(Data(R"({"error":{"message":"secret upstream detail"}})")),
       "文本生成失败，请核对供应商记录 / Text generation failed; check the provider record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint({c.answer});
    std::unique_ptr<Provider> provider = Make(endpoint.BaseURL());
    ASSERT_NE(provider, nullptr);
    Result<gen::Response> answer = provider->Generate(Context::Background(), TextRequest());
    ASSERT_FALSE(answer.ok());
    // The full comparison also shows that upstream detail stays out of the message: the error
    // payload's own text must not appear in it.
    EXPECT_EQ(answer.error().Message(), c.want);
    // One request means that a failed call is not sent again, which matters because a repeat could
    // be charged twice.
    EXPECT_EQ(endpoint.Requests().size(), 1u);
  }
  EXPECT_TRUE(target.Requests().empty()) << "the redirect was followed";
}

TEST(CompatibleTextProviderTest, SendFailuresAndCancellation) {
  // Nothing accepts connections on this port, so the call fails before there is any HTTP answer.
  testsupport::RefusingPort refusing;
  std::unique_ptr<Provider> provider = Make("http://127.0.0.1:" + std::to_string(refusing.port()));
  ASSERT_NE(provider, nullptr);
  Result<gen::Response> refused = provider->Generate(Context::Background(), TextRequest());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "文本请求失败，请核对供应商记录 / Text request failed; check the provider record");

  // The context is cancelled before the call, on the provider whose port refuses connections. The
  // cancellation has to be reported in place of the send failure seen above.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<gen::Response> cancelled = provider->Generate(ctx, TextRequest());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled())) << cancelled.error().Message();

  // A stream that stalls ends when it is closed from another thread.
  Endpoint stalled({{SSE(ChatText("a")).raw, true}});
  std::unique_ptr<Provider> slow = Make(stalled.BaseURL());
  Result<std::unique_ptr<gen::TextStream>> stream =
      slow->GenerateTextStream(Context::Background(), TextRequest());
  PLUVO_ASSERT_OK(stream);
  // Reading one delta first proves that the stream is open and that text is handed out before the
  // response has finished.
  Result<gen::TextStreamEvent> first = (*stream)->Recv();
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->delta, "a");
  // The thread uses the stream by reference. It is declared after the stream, so its destructor
  // joins it before the stream goes away, even when an ASSERT leaves the test early.
  std::jthread closer([&] { (void)(*stream)->Close(); });
  // Close may run before this call or while it is blocked; nothing here orders the two, and both
  // have to end in a cancellation, not in a read failure.
  Result<gen::TextStreamEvent> next = (*stream)->Recv();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(Is(next.error(), ErrCanceled())) << next.error().Message();
}

TEST(CompatibleTextProviderTest, ConfigurationIsChecked) {
  struct Case {
    std::string name;
    Config config;
  } cases[] = {
      {"query",
       {.base_url = "https://h.example/v1?x=1",
        .protocol = kResponses,
        .api_key = "k",
        .max_tokens = 1}},
      {"fragment",
       {.base_url = "https://h.example/v1#f",
        .protocol = kResponses,
        .api_key = "k",
        .max_tokens = 1}},
      {"user info",
       {.base_url = "https://u:p@h.example/v1",
        .protocol = kResponses,
        .api_key = "k",
        .max_tokens = 1}},
      {"scheme",
       {.base_url = "ftp://h.example/v1", .protocol = kResponses, .api_key = "k", .max_tokens = 1}},
      {"no host",
       {.base_url = "https://:80/v1", .protocol = kResponses, .api_key = "k", .max_tokens = 1}},
      {"blank key",
       {.base_url = "https://h.example/v1",
        .protocol = kResponses,
        .api_key = " ",
        .max_tokens = 1}},
      {"no token limit",
       {.base_url = "https://h.example/v1",
        .protocol = kResponses,
        .api_key = "k",
        .max_tokens = 0}},
      {"underscore protocol",
       {.base_url = "https://h.example/v1",
        .protocol = "chat_completions",
        .api_key = "k",
        .max_tokens = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Provider>> made = Provider::New(c.config, Route());
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(Is(made.error(), ErrInvalidConfig()));
  }
  // The accepted counterpart: plain http, a host with a port, a trailing slash and the smallest
  // token limit, 1, are all allowed.
  Result<std::unique_ptr<Provider>> good = Provider::New({.base_url = "http://localhost:8080/v1/",
                                                          .protocol = kChatCompletions,
                                                          .api_key = "k",
                                                          .max_tokens = 1},
                                                         Route());
  PLUVO_ASSERT_OK(good);
  EXPECT_EQ((*good)->Name(), "custom-api");
  // Answers come back within the call itself, so there is no receipt to look up and Get fails for
  // the id given here.
  EXPECT_EQ((*good)->Get(Context::Background(), "x").error().Message(),
            "文本生成没有异步回执 / Text generation has no asynchronous receipt");
}

TEST(CompatibleTextProviderTest, ValidateRefusesWhatTheRouteDoesNotOffer) {
  // Applies one change to a fresh baseline request. The parameter is auto so that it takes both
  // plain lambdas and the ones made by param.
  auto with = [](auto change) {
    gen::Request r = TextRequest();
    change(r);
    return r;
  };
  // Name and value are captured by copy because the returned lambda is called after param has
  // returned and its arguments are gone.
  auto param = [](std::string name, nlohmann::ordered_json value) {
    return [name, value](gen::Request& r) { r.params[name] = ::pluvo::json::Value(value); };
  };
  const std::string options = "不支持此文本请求选项 / Unsupported text request options";
  const std::string range = "文本参数超出模型范围 / Text parameter is outside the model range";
  struct Case {
    std::string name;
    gen::Request request;
    std::string want;
  } cases[] = {
      {"image kind", with([](gen::Request& r) { r.kind = "image"; }), options},
      {"output format", with([](gen::Request& r) { r.output_format = "png"; }), options},
      {"response format", with([](gen::Request& r) { r.response_format = "json"; }), options},
      {"options", with([](gen::Request& r) {
         r.options["x"] = ::pluvo::json::Value(nlohmann::ordered_json(1));
       }),
       options},
      {"input too large", with([](gen::Request& r) {
         // The limit covers the sum of the texts: 4 MiB + 4 MiB is 8 MiB, and the one-byte system
         // instruction takes it over. No single field is too large alone.
         r.prompt = std::string(size_t{4} << 20, 'a');
         r.context = std::string(size_t{4} << 20, 'b');
         r.system_instruction = "s";
       }),
       "文本输入过大 / Text input is too large"},
      {"text parameter", with(param("temperature", "hot")),
       "文本参数必须为数字 / Text parameters must be numeric"},
      {"fractional max_tokens", with(param("max_tokens", 100.5)), range},
      {"above max", with(param("temperature", 2.5)), range},
      {"below min", with(param("max_tokens", 0)), range},
      {"undeclared", with(param("top_p", 0.9)), range},
      {"bad image", with([](gen::Request& r) { r.reference_urls = {"https://x.example/a.svg"}; }),
       "图片 1: 此引用不是受支持的图片格式"},
  };
  // The range message covers more than the bounds: 100.5 lies between 1 and 4096.9 but is not
  // whole, and top_p is not declared by the route. A value that is not a number has a message of
  // its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.request, Route()).Message(), c.want);
  }
  // 4096 is the largest whole number under the route's 4096.9, so it is the upper edge of what
  // passes.
  PLUVO_EXPECT_OK(Validate(with(param("max_tokens", 4096)), Route()));
  // Exactly 8 MiB is accepted, so the size limit is inclusive.
  gen::Request exact = TextRequest();
  exact.prompt = std::string(size_t{8} << 20, 'a');
  PLUVO_EXPECT_OK(Validate(exact, Route()));
}

}  // namespace
}  // namespace pluvo::service::providerconnection::compatibletext
