/*
 * Turns a prepared text request into one streaming chat-completions POST and gives back a reader
 * over the live response. GenerateTextStream prepares the request, has TextRequestBody check and
 * encode it, reads the credential and posts, with one more try after a rejected token. Generate
 * drains that same stream into a single response. Failures meet in TextHTTPError: directly for an
 * HTTP status other than 200, and through TextStreamError for errors that arrive inside a stream
 * whose status was already 200. One deadline spans preparation, both tries and the reading of the
 * stream.
 */
#include "packages/providers/quorvel/text.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/prepare.h"
#include "packages/generationengine/text_messages.h"
#include "packages/providers/protocols/chatstream/chatstream.h"
#include "packages/providers/protocols/httpstream/httpstream.h"

namespace pluvo::providers::quorvel {
namespace {

namespace gen = generationengine;
namespace chatinput = ::pluvo::providers::protocols::chatinput;
namespace chatstream = ::pluvo::providers::protocols::chatstream;
namespace httpstream = ::pluvo::providers::protocols::httpstream;
using ordered_json = nlohmann::ordered_json;

constexpr char kTextUserAgent[] = "quorvel-pluvo";

// include_usage asks for the token counts in the stream; Generate takes its usage from the events
// that carry them.
struct TextStreamOptions {
  bool include_usage = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("include_usage", &TextStreamOptions::include_usage));
};

// The two optional members are left out of the JSON when unset, so the gateway sees a limit or
// temperature only if the request gave one.
struct TextBody {
  std::string model;
  std::vector<chatinput::Message> messages;
  bool stream = true;
  TextStreamOptions stream_options;
  std::optional<int64_t> max_tokens;
  std::optional<double> temperature;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("model", &TextBody::model), json::Field("messages", &TextBody::messages),
      json::Field("stream", &TextBody::stream),
      json::Field("stream_options", &TextBody::stream_options),
      json::Field("max_tokens", &TextBody::max_tokens, json::kOmitEmpty),
      json::Field("temperature", &TextBody::temperature, json::kOmitEmpty));
};

// The pointer aims into route.params and lives only as long as that vector is unchanged. Null
// means the route does not declare the parameter, which callers treat as a refusal.
const gen::ParamSpec* TextParamSpec(const gen::ModelRoute& route, std::string_view name) {
  for (const gen::ParamSpec& spec : route.params) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The parameter's value written as text, as a finite number.
std::optional<double> TextNumber(const ordered_json& value) {
  std::string text;
  if (value.is_number()) {
    // Numbers are written out so that 0.7 and "0.7" pass through the same parse below.
    text = value.dump();
  } else if (value.is_string()) {
    text = strings::TrimSpaceCopy(value.get<std::string>());
  } else {
    return std::nullopt;
  }
  // strtod consumes nothing from an empty text, so the end check below would hold and the value
  // would read as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, which refuses "0.7x"; the finite check refuses "nan", "inf"
  // and values that overflow, such as "1e999".
  if (end != text.c_str() + text.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

// Drops parameters and case: "Text/Event-Stream; charset=utf-8" gives "text/event-stream". Without
// a semicolon find returns npos and substr keeps the whole value.
std::string MediaTypeOf(std::string_view content_type) {
  const size_t semicolon = content_type.find(';');
  return strings::ToLowerASCII(strings::TrimSpace(content_type.substr(0, semicolon)));
}

// At most 16 KiB of an error body; a longer or broken one carries no code.
std::string ReadTextErrorBody(gen::ByteStream& body) {
  std::string out;
  char buffer[4096];
  // Reading goes on at exactly the limit, since only another read can tell a body that ends there
  // from a longer one. The buffer grows past the limit by at most one chunk.
  while (static_cast<int64_t>(out.size()) <= kMaxErrorBodyBytes) {
    Result<size_t> n = body.Read(buffer, sizeof buffer);
    if (!n.ok()) return "";
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  if (static_cast<int64_t>(out.size()) > kMaxErrorBodyBytes) return "";
  return out;
}

// A JSON code as text: a string as it is, a number in its shortest decimal form.
std::string CodeText(const ordered_json& code) {
  if (code.is_string()) return code.get<std::string>();
  if (code.is_number_integer() || code.is_number_unsigned()) return code.dump();
  if (code.is_number_float()) {
    const double value = code.get<double>();
    // Makes 200009.0 into "200009", the spelling in the code table, where dump would give
    // "200009.0". Below 1e15 a whole double converts to int64_t exactly.
    if (std::trunc(value) == value && std::fabs(value) < 1e15) {
      return std::to_string(static_cast<int64_t>(value));
    }
    return code.dump();
  }
  return "";
}

// The code is looked up before the type, so "IDEMPOTENCY_CONFLICT" with type "rate_limit_error"
// gives 409 and not 429. Matching is exact, including case, and 502 stands for everything unknown.
int StatusOfTextCode(std::string_view code, std::string_view type) {
  static const std::vector<std::pair<std::string_view, int>> kCodes = {
      {"100001", 400},
      {"100006", 429},
      {"200001", 401},
      {"200009", 409},
      {"200010", 409},
      {"400001", 409},
      {"400004", 402},
      {"400005", 409},
      {"600004", 504},
      {"AUTH_SESSION_LIMIT", 409},
      {"AUTH_SESSION_RECOVERY_REQUIRED", 409},
      {"IDEMPOTENCY_CONFLICT", 409},
  };
  for (const auto& [known, status] : kCodes) {
    if (code == known) return status;
  }
  static const std::vector<std::pair<std::string_view, int>> kTypes = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"insufficient_quota", 402},
      {"permission_error", 403},      {"rate_limit_error", 429},
  };
  for (const auto& [known, status] : kTypes) {
    if (type == known) return status;
  }
  return 502;
}

}  // namespace

// Both NormalizeImages in GenerateTextStream and ValidateImages in TextRequestBody use this one
// policy, so normalized images are measured against the same limits. The total of 8388608 bytes is
// 8 MiB.
const chatinput::ImagePolicy& TextImagePolicy() {
  static const chatinput::ImagePolicy policy{
      .allowed_mime_types = {"image/png", "image/jpeg", "image/webp"},
      .max_data_uri_bytes = 8000000,
      .max_decoded_bytes = 0,
      .max_url_bytes = 24576,
      .max_url_units = 8192,
      .max_total_bytes = 8388608,
      .require_static_gif = false,
  };
  return policy;
}

// Relies on ProviderError giving an error that holds an HTTPError, as the result is dereferenced
// at once. The body is overwritten with the reworded message, so the gateway's raw text does not
// travel on in that field.
Error TextHTTPError(int status, std::string_view body) {
  Error table = ProviderError(status, body);
  gen::HTTPError http = *As<gen::HTTPError>(table);
  http.message = strings::ReplaceAll(http.message, "图片", "文本");
  http.body = http.message;
  return gen::ToError(http);
}

Error TextStreamError(std::string_view data) {
  Result<json::Value> parsed = json::Parse(data);
  ordered_json object;
  std::string body(data);
  if (parsed.ok()) {
    object = parsed->get();
    if (object.is_object()) {
      auto error = object.find("error");
      // An error member that is null, {} or [] is passed over and the outer object keeps its own
      // code and type. The string needs its own test because empty() on a nlohmann string value is
      // false even for "".
      if (error != object.end() && !error->is_null() && !error->empty() &&
          !(error->is_string() && error->get<std::string>().empty())) {
        // error points into object, so the value is copied out before object is overwritten.
        ordered_json inner = *error;
        object = std::move(inner);
      }
    }
    // For {"error":{"code":200009}} the body is now {"code":200009}. If error was a plain string,
    // object is no longer an object, no code or type is found and the status becomes 502.
    body = object.dump();
  }
  std::string code;
  std::string type;
  if (object.is_object()) {
    if (auto it = object.find("code"); it != object.end()) code = CodeText(*it);
    if (auto it = object.find("type"); it != object.end() && it->is_string()) {
      type = it->get<std::string>();
    }
  }
  return TextHTTPError(StatusOfTextCode(code, type), body);
}

Result<std::string> TextRequestBody(const gen::Request& request, const gen::ModelRoute& route) {
  PLUVO_TRY(gen::ValidateRouteAvailable(route));
  if (!request.reference_urls.empty() && !route.supports_reference_urls) {
    return Error("Quorvel 文本路由不支持参考媒体");
  }
  PLUVO_TRY(chatinput::ValidateImages(request.reference_urls, TextImagePolicy()));
  // Encoding is checked before the UTF-16 count below, which only has a meaning for valid UTF-8.
  if (!utf8::Valid(request.prompt) || !utf8::Valid(request.system_instruction) ||
      !utf8::Valid(request.context)) {
    return Error("Quorvel 文本输入编码无效");
  }
  std::vector<gen::TextMessage> messages = gen::TextMessages(request);
  // The limit holds for each message alone; the sum is bounded later by the size of the encoded
  // body.
  for (const gen::TextMessage& message : messages) {
    if (static_cast<int64_t>(utf8::CountUTF16Units(message.content)) > kMaxTextMessageUnits) {
      return Error("Quorvel 单条消息不能超过 262144 个 UTF-16 单元");
    }
  }
  TextBody body{.model = request.model};
  PLUVO_ASSIGN_OR_RETURN(body.messages, chatinput::Messages(messages, request.reference_urls));

  for (const auto& [name, param] : request.params) {
    const ordered_json& value = param.get();
    if (value.is_null()) continue;
    // A blank text counts as not given, but only for these names; a blank "top_p" goes on and
    // fails as a number.
    if ((name == "temperature" || name == "maxTokens" || name == "max_tokens") &&
        value.is_string() && strings::TrimSpace(value.get<std::string>()).empty()) {
      continue;
    }
    // The value is judged before the name: "top_p" set to true is reported as a bad number,
    // "top_p" set to 1 as unsupported.
    std::optional<double> number = TextNumber(value);
    if (!number) return Error("Quorvel 文本参数需要有效数值");
    if (name == "max_tokens") {
      // The route declares the limit as "maxTokens" while the request carries "max_tokens". A spec
      // without a maximum refuses every value; with a maximum of 8192, 8192 passes and 8193, 0 and
      // 1.5 do not.
      const gen::ParamSpec* spec = TextParamSpec(route, "maxTokens");
      if (spec == nullptr || !spec->max || std::trunc(*number) != *number || *number < 1 ||
          (spec->min && *number < *spec->min) || *number > *spec->max) {
        return Error("Quorvel maxTokens 必须为当前模型范围内的整数");
      }
      body.max_tokens = static_cast<int64_t>(*number);
    } else if (name == "temperature") {
      // The range 0 to 2 always holds and the route can only narrow it. A route without this spec
      // refuses even 1.
      const gen::ParamSpec* spec = TextParamSpec(route, "temperature");
      if (spec == nullptr || *number < 0 || *number > 2 || (spec->min && *number < *spec->min) ||
          (spec->max && *number > *spec->max)) {
        return Error("Quorvel temperature 超出范围");
      }
      body.temperature = *number;
    } else {
      return Error("Quorvel 文本参数不受支持");
    }
  }
  Result<std::string> encoded = json::MarshalChecked(body);
  // Measured after encoding, so JSON escapes and inline images count towards the limit.
  if (!encoded.ok() || static_cast<int64_t>(encoded->size()) > kMaxTextRequestBytes) {
    return Error("Quorvel 文本请求无效或过大");
  }
  return encoded;
}

TextProvider::TextProvider(Config config, gen::ModelRoute route, std::string catalog_subject)
    : config_(WithDefaults(std::move(config))),
      route_(route.Clone()),
      catalog_subject_(std::move(catalog_subject)) {}

Result<gen::Response> TextProvider::Get(const Context&, const std::string&) {
  return Error("Quorvel 文本没有可恢复异步回执");
}

Result<std::unique_ptr<gen::TextStream>> TextProvider::GenerateTextStream(
    const Context& ctx, const gen::Request& request) {
  // fail cancels this context on each early return. On success cancel goes to the stream instead,
  // because the context must outlive this call for the body to be read.
  auto [call_ctx, cancel] = WithTimeout(ctx, config_.request_timeout);
  auto fail = [cancel = cancel](Error err) {
    cancel();
    return err;
  };
  Result<gen::Request> prepared = gen::PreparePluginRequest(request, route_);
  if (!prepared.ok()) return fail(prepared.error());
  Result<std::vector<std::string>> images =
      chatinput::NormalizeImages(prepared->reference_urls, TextImagePolicy());
  if (!images.ok()) return fail(images.error());
  prepared->reference_urls = std::move(images).value();
  // Encoded once, before the credential is read: an invalid request fails without asking the
  // account, and a second try sends the same bytes.
  Result<std::string> body = TextRequestBody(*prepared, route_);
  if (!body.ok()) return fail(body.error());
  Result<Credential> credential =
      CurrentCredential(call_ctx, config_.credentials.get(), catalog_subject_);
  if (!credential.ok()) return fail(credential.error());

  const std::string url = config_.base_url + "/chat/completions";
  if (!ParseURL(url).ok()) return fail(Error("Quorvel 文本请求无效"));
  // Runs at most twice: only a 401 on the first try continues, and a second 401 falls through to
  // the error path.
  for (int attempt = 0;; ++attempt) {
    // The body is never replayed by the transport: a lost connection is a transport error.
    httpclient::Request post{.method = "POST", .url = url, .body = *body};
    post.headers.Set("Content-Type", "application/json");
    post.headers.Set("Accept", "text/event-stream");
    post.headers.Set("Authorization", "Bearer " + credential->access_token);
    post.headers.Set("X-Quorvel-Benefit-Source", credential->benefit_source);
    post.headers.Set("User-Agent", kTextUserAgent);
    post.headers.Set("X-Title", kTextUserAgent);
    post.max_response_bytes = 0;  // the reader bounds what it takes
    post.follow_redirects = false;

    Result<httpstream::OpenedStream> opened =
        httpstream::OpenStream(call_ctx, *config_.client, std::move(post));
    if (!opened.ok()) {
      // A cancelled or expired context explains the failure better than the transport does, so it
      // is reported first.
      if (Error err = call_ctx.Err()) return fail(err);
      return fail(ErrResponseIncomplete());
    }
    const int status = opened->head.status;
    if (status == 401 && attempt == 0) {
      (void)opened->body->Close();
      Result<Credential> fresh =
          config_.credentials->RefreshRejected(call_ctx, credential->access_token);
      if (!fresh.ok()) return fail(ErrSignInRequired());
      // Compared with the subject of the first credential, not with catalog_subject_, which may be
      // empty; a refresh that lands on another account ends the call before anything is sent for
      // it.
      Result<Credential> valid = ValidateCredential(std::move(*fresh), credential->subject_id);
      if (!valid.ok()) return fail(valid.error());
      credential = std::move(valid);
      continue;
    }
    if (status == 200) {
      // A 200 with another media type, such as a JSON document, is refused before the stream
      // reader sees it.
      if (MediaTypeOf(opened->head.headers.Get("Content-Type")) != "text/event-stream") {
        (void)opened->body->Close();
        return fail(Error("Quorvel 未返回文本事件流"));
      }
      chatstream::Options options{.model = route_.model, .error = TextStreamError};
      Result<std::unique_ptr<gen::TextStream>> stream =
          chatstream::New(call_ctx, cancel, std::move(opened->body), std::move(options));
      if (!stream.ok()) return fail(stream.error());
      return stream;
    }
    std::string error_body = ReadTextErrorBody(*opened->body);
    (void)opened->body->Close();
    return fail(TextHTTPError(status, error_body));
  }
}

Result<gen::Response> TextProvider::Generate(const Context& ctx, const gen::Request& request) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<gen::TextStream> stream, GenerateTextStream(ctx, request));
  std::string text;
  gen::Usage usage;
  while (true) {
    Result<gen::TextStreamEvent> event = stream->Recv();
    // Text gathered so far is dropped with the error, so a broken stream yields no partial answer.
    if (!event.ok()) {
      (void)stream->Close();
      return event.error();
    }
    text += event->delta;
    // A later usage report replaces an earlier one. Delta and usage are taken before done is
    // tested, since the last event may carry them too.
    if (event->usage) usage = *event->usage;
    if (event->done) break;
  }
  (void)stream->Close();
  return gen::Response{
      .status = "completed", .model = route_.model, .text = std::move(text), .usage = usage};
}

}  // namespace pluvo::providers::quorvel
