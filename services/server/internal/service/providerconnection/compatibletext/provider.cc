/*
 * Turns a text request into one streamed HTTP call and hands the open response to the reader for
 * its protocol. Provider::New checks the configuration once; GenerateTextStream then prepares the
 * request against the route, validates it, normalizes the images, builds the JSON body, posts it
 * and checks the response head. Generate is a loop over that same stream. Body does no range
 * checks of its own, so Validate has to run before it. The configured protocol selects the path,
 * the body layout and the reader, and these three must change together.
 */
#include "services/server/internal/service/providerconnection/compatibletext/provider.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/generationengine/prepare.h"
#include "packages/generationengine/runtime/errors.h"
#include "packages/generationengine/text_messages.h"
#include "packages/providers/protocols/chatstream/chatstream.h"
#include "packages/providers/protocols/httpstream/httpstream.h"
#include "services/server/internal/service/providerconnection/compatibletext/responses_stream.h"

namespace pluvo::service::providerconnection::compatibletext {
namespace {

namespace chatinput = ::pluvo::providers::protocols::chatinput;
namespace chatstream = ::pluvo::providers::protocols::chatstream;
using ::pluvo::providers::protocols::httpstream::OpenedStream;
using ::pluvo::providers::protocols::httpstream::OpenStream;
using ordered_json = nlohmann::ordered_json;

// The default kind blames the request. Failures on the upstream side pass kUnavailable instead, so
// callers can tell the two apart.
Error TextError(std::string_view message, ErrorKind kind = ErrorKind::kInvalidInput) {
  return Error(std::string(message), kind);
}

constexpr std::string_view kUnsupportedOptions =
    "不支持此文本请求选项 / Unsupported text request options";
constexpr std::string_view kInputTooLarge = "文本输入过大 / Text input is too large";
constexpr std::string_view kNotNumeric = "文本参数必须为数字 / Text parameters must be numeric";
constexpr std::string_view kOutOfRange =
    "文本参数超出模型范围 / Text parameter is outside the model range";
constexpr std::string_view kInvalidURL = "兼容 API 地址无效 / Invalid compatible API URL";
constexpr std::string_view kRequestFailed =
    "文本请求失败，请核对供应商记录 / Text request failed; check the provider record";
constexpr std::string_view kGenerationFailed =
    "文本生成失败，请核对供应商记录 / Text generation failed; check the provider record";

// Cuts the port off a host: "gpu.example.com:443" gives "gpu.example.com", "[::1]:8080" gives
// "::1" and ":443" gives an empty string. Brackets are handled first because an IPv6 address
// contains colons itself.
std::string_view HostOnly(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool ValidBaseURL(std::string_view text) {
  Result<URL> url = ParseURL(text);
  return url.ok() && (url->scheme == "http" || url->scheme == "https") &&
         !HostOnly(url->host).empty() && !url->user && url->raw_query.empty() &&
         !url->force_query && url->fragment.empty() && url->raw_fragment.empty() &&
         text.find('#') == std::string_view::npos;
}

// The media type of a Content-Type value, without parameters, lower-cased.
std::string MediaType(std::string_view value) {
  // Without a semicolon find gives npos and substr keeps the whole value. "Text/Event-Stream ;
  // charset=utf-8" becomes "text/event-stream"; trimming after the cut removes the space before
  // the semicolon.
  const size_t semicolon = value.find(';');
  return strings::ToLowerASCII(strings::TrimSpace(value.substr(0, semicolon)));
}

// A number as the request gave it: prepared parameters hold whole numbers as floats, which
// upstream APIs expect written as integers ("max_tokens":300, not 300.0).
ordered_json AsGiven(const ordered_json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound is 2^53, below which a double holds every whole number exactly and the cast to
    // int64_t is well defined. So 300.0 becomes 300, while 0.7, infinities and larger values are
    // returned unchanged.
    if (std::isfinite(number) && number == std::trunc(number) &&
        std::fabs(number) < 9007199254740992.0) {
      return static_cast<int64_t>(number);
    }
  }
  return value;
}

// The token limit: the request's own value as given, else the configured limit lowered to
// every declared maximum of "max_tokens".
ordered_json TokenLimit(const gen::Request& request, const gen::ModelRoute& route,
                        int64_t configured) {
  // A value from the request is not lowered here, because Validate has already refused one above
  // the route's maximum.
  auto given = request.params.find("max_tokens");
  if (given != request.params.end()) return AsGiven(given->second.get());
  int64_t limit = configured;
  for (const gen::ParamSpec& spec : route.params) {
    if (spec.name == "max_tokens" && spec.max) {
      // Truncating keeps a fractional maximum from being exceeded. A configured 4096 with a
      // declared maximum of 2048 gives 2048; without a declared maximum it stays 4096.
      limit = std::min(limit, static_cast<int64_t>(std::trunc(*spec.max)));
    }
  }
  return limit;
}

}  // namespace

const Error& ErrInvalidConfig() {
  // One static object, so the returned reference stays valid and callers can test for this error
  // with Is.
  static const Error err = Sentinel("兼容 API 配置无效 / Invalid compatible API configuration",
                                    ErrorKind::kInvalidInput);
  return err;
}

chatinput::ImagePolicy CompatibleImagePolicy() {
  // Used both by Validate and by the normalizing step in GenerateTextStream, so both judge an
  // image by the same limits.
  return {.allowed_mime_types = {"image/png", "image/jpeg", "image/webp", "image/gif"},
          .max_data_uri_bytes = 20971520,
          .max_decoded_bytes = 0,
          .max_url_bytes = 8192,
          .max_url_units = 0,
          .max_total_bytes = 33554432,
          .require_static_gif = false};
}

// Needs only the request and the route, no key or address, so it can run before a provider exists.
Error Validate(const gen::Request& request, const gen::ModelRoute& route) {
  // Body has no place for these fields; accepting them would drop them silently.
  if (request.kind != "text" || !request.output_format.empty() ||
      !request.response_format.empty() || !request.options.empty()) {
    return TextError(kUnsupportedOptions);
  }
  // Counts bytes, not characters, so a Chinese character in UTF-8 usually counts as three. The
  // limit is 8388608 bytes for the three texts together, and a total of exactly that passes.
  // Images are not counted here.
  if (static_cast<int64_t>(request.prompt.size() + request.system_instruction.size() +
                           request.context.size()) > kMaxTextInputBytes) {
    return TextError(kInputTooLarge);
  }
  for (const auto& [name, value] : request.params) {
    const ordered_json& v = value.get();
    // Must come before get<double>, which throws for a value that is not a number or boolean.
    if (!v.is_number()) return TextError(kNotNumeric);
    const gen::ParamSpec* spec = nullptr;
    for (const gen::ParamSpec& p : route.params) {
      if (p.name == name) {
        spec = &p;
        break;
      }
    }
    const double number = v.get<double>();
    // The null test comes first because the later terms read through spec. An undeclared name
    // therefore gets the same error as a value out of range. For max_tokens, 300.0 passes and
    // 300.5 is refused.
    if (spec == nullptr || !std::isfinite(number) || (spec->min && number < *spec->min) ||
        (spec->max && number > *spec->max) ||
        (name == "max_tokens" && number != std::trunc(number))) {
      return TextError(kOutOfRange);
    }
  }
  return chatinput::ValidateImages(request.reference_urls, CompatibleImagePolicy());
}

// Members are initialized in the order they are declared, so config_ must stay declared before
// client_, which takes its transport from it. It reads config_ because the parameter has been
// moved from by then.
Provider::Provider(Config config, gen::ModelRoute route)
    : route_(std::move(route)),
      config_(std::move(config)),
      client_(httpclient::ClientOptions{.transport = config_.transport}) {}

Result<std::unique_ptr<Provider>> Provider::New(Config config, const gen::ModelRoute& route) {
  if (!ValidBaseURL(config.base_url) || strings::TrimSpace(config.api_key).empty() ||
      config.max_tokens < 1 ||
      (config.protocol != kChatCompletions && config.protocol != kResponses)) {
    return ErrInvalidConfig();
  }
  // The constructor is private, so make_unique cannot reach it. Cloning gives the provider its own
  // route, independent of the caller's.
  return std::unique_ptr<Provider>(new Provider(std::move(config), route.Clone()));
}

Result<gen::Response> Provider::Get(const Context&, const std::string&) {
  return TextError("文本生成没有异步回执 / Text generation has no asynchronous receipt");
}

Result<std::string> Provider::Body(const gen::Request& prepared,
                                   const std::vector<std::string>& images) const {
  // Keys in lexical order.
  ordered_json body;
  // Looked up once for both protocols. ordered_json writes keys in the order they were added, and
  // "temperature" sorts after every other key in either branch, so it is added last.
  const auto temperature = prepared.params.find("temperature");
  if (config_.protocol == kChatCompletions) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<chatinput::Message> messages,
                           chatinput::Messages(gen::TextMessages(prepared), images));
    ordered_json list = ordered_json::array();
    for (const chatinput::Message& m : messages) {
      list.push_back({{"role", m.role}, {"content", m.content.get()}});
    }
    body["max_tokens"] = TokenLimit(prepared, route_, config_.max_tokens);
    body["messages"] = std::move(list);
    body["model"] = route_.model;
    body["stream"] = true;
    // Asks for token usage in the stream, which chat completions otherwise leaves out; Generate
    // reports it if an event carries it.
    body["stream_options"] = {{"include_usage", true}};
  } else {
    // The Responses layout puts the text first and then the images in one user turn. The system
    // instruction travels separately as "instructions", and only when there is one.
    ordered_json content = ordered_json::array();
    content.push_back(
        {{"type", "input_text"}, {"text", gen::TextTurnText(prepared.context, prepared.prompt)}});
    for (const std::string& image : images) {
      content.push_back({{"type", "input_image"}, {"image_url", image}});
    }
    body["input"] = ordered_json::array({{{"role", "user"}, {"content", std::move(content)}}});
    if (!prepared.system_instruction.empty()) body["instructions"] = prepared.system_instruction;
    body["max_output_tokens"] = TokenLimit(prepared, route_, config_.max_tokens);
    body["model"] = route_.model;
    // Asks the service not to keep the response for later retrieval.
    body["store"] = false;
    body["stream"] = true;
  }
  if (temperature != prepared.params.end())
    body["temperature"] = AsGiven(temperature->second.get());
  // By default dump throws on invalid UTF-8; with replace, bad bytes become U+FFFD and the request
  // still goes out. Text beyond ASCII is sent as it is, not escaped.
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<std::unique_ptr<gen::TextStream>> Provider::GenerateTextStream(const Context& ctx,
                                                                      const gen::Request& request) {
  // The limit of 600 seconds covers reading the stream as well as opening it, so call_ctx and
  // cancel pass to the reader on success.
  auto [call_ctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  // For every exit before a reader has taken over: it releases the timeout and passes the error
  // on. It must not run on success, as cancelling would end the stream being returned.
  auto fail = [cancel = cancel](Error err) {
    cancel();
    return err;
  };
  // Runs even when the caller has already prepared the request. Everything after it works on the
  // prepared copy, so the values checked are the values sent.
  Result<gen::Request> prepared = gen::PreparePluginRequest(request, route_);
  if (!prepared.ok()) return fail(prepared.error());
  if (Error err = Validate(*prepared, route_)) return fail(err);
  Result<std::vector<std::string>> images =
      chatinput::NormalizeImages(prepared->reference_urls, CompatibleImagePolicy());
  if (!images.ok()) return fail(images.error());
  Result<std::string> body = Body(*prepared, *images);
  if (!body.ok()) return fail(body.error());

  const std::string path =
      config_.protocol == kChatCompletions ? "/chat/completions" : "/responses";
  httpclient::Request post{.method = "POST",
                           .url = std::string(strings::TrimRight(config_.base_url, "/")) + path,
                           .body = std::move(body).value()};
  if (!ParseURL(post.url).ok()) return fail(TextError(kInvalidURL));
  post.headers.Set("Content-Type", "application/json");
  post.headers.Set("Accept", "text/event-stream");
  post.headers.Set("Authorization", "Bearer " + config_.api_key);
  post.max_response_bytes = 0;  // the readers bound what they take
  // Following a redirect could take the prompt to an address the user never configured. A 302 is
  // returned as it is and fails the status check below.
  post.follow_redirects = false;

  Result<OpenedStream> opened = OpenStream(call_ctx, client_, std::move(post));
  if (!opened.ok()) {
    // Keeps a timeout or the caller's cancellation apart from a failed connection. The context is
    // asked before fail runs, because fail cancels it.
    if (Error err = call_ctx.Err()) return fail(err);
    return fail(TextError(kRequestFailed, ErrorKind::kUnavailable));
  }
  const int status = opened->head.status;
  // A 200 that carries JSON or an HTML page is refused too, since the readers expect server-sent
  // events. No reader takes the body on this path, so it is closed here; the message gives the
  // status but none of the upstream text.
  if (status < 200 || status > 299 ||
      MediaType(opened->head.headers.Get("Content-Type")) != "text/event-stream") {
    (void)opened->body->Close();
    return fail(KindErrorf(
        ErrorKind::kUnavailable,
        "兼容 API 未返回有效文本流（HTTP %d）/ Compatible API did not return a valid text stream",
        status));
  }
  if (config_.protocol == kResponses) {
    Result<std::unique_ptr<gen::TextStream>> stream =
        NewResponsesStream(call_ctx, cancel, std::move(opened->body));
    if (!stream.ok()) return fail(stream.error());
    return stream;
  }
  // Any model name that is not blank is accepted, so a server may answer under a different name
  // than the one requested. The error callback discards the reader's detail and returns the fixed
  // message.
  chatstream::Options options{
      .model = route_.model,
      .match_model = [](std::string_view name) { return !strings::TrimSpace(name).empty(); },
      .error =
          [](std::string_view) { return TextError(kGenerationFailed, ErrorKind::kUnavailable); }};
  Result<std::unique_ptr<gen::TextStream>> stream =
      chatstream::New(call_ctx, cancel, std::move(opened->body), std::move(options));
  if (!stream.ok()) return fail(stream.error());
  return stream;
}

// Collects the stream into one response. An error midway discards the text gathered so far, and
// the stream is closed on both ways out.
Result<gen::Response> Provider::Generate(const Context& ctx, const gen::Request& request) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<gen::TextStream> stream, GenerateTextStream(ctx, request));
  std::string text;
  std::optional<gen::Usage> usage;
  while (true) {
    Result<gen::TextStreamEvent> event = stream->Recv();
    if (!event.ok()) {
      (void)stream->Close();
      return event.error();
    }
    // The text is added before done is tested, so a final event that carries text loses nothing.
    // Usage keeps the latest report, and events without one leave it alone.
    text += event->delta;
    if (event->usage) usage = event->usage;
    if (event->done) break;
  }
  (void)stream->Close();
  // Names the route's model, not whatever name the server replied with. If no usage was reported,
  // an empty Usage is returned.
  return gen::Response{.status = "completed",
                       .model = route_.model,
                       .text = std::move(text),
                       .usage = usage.value_or(gen::Usage{})};
}

}  // namespace pluvo::service::providerconnection::compatibletext
