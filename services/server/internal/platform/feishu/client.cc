/*
 * Turns the client's operations into authorised JSON calls and hands pushed events to the caller's
 * sink. The REST operations go through Call, which gets a cached tenant token from Token, sends
 * the request and sorts the outcome into an answer, a platform refusal or a general failure. The
 * token is the state these calls share, guarded by a mutex. Run takes another path: it wraps the
 * sink in handlers that normalize raw event bodies and gives them to the long connection. Refusals
 * travel as error text, which AsAPIError parses back into numbers.
 */
#include "services/server/internal/platform/feishu/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/url.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/long_connection.h"

namespace pluvo::platform::feishu {
namespace {

using nlohmann::json;

constexpr auto kRequestTimeout = std::chrono::seconds(15);
// 4 << 20 is 4194304 bytes, the limit set on token answers and call answers alike.
constexpr int64_t kMaxAnswerBytes = int64_t{4} << 20;
// At 50 chats requested per page, a lookup covers up to 100 * 50 = 5000 chats.
constexpr int kMaxChatPages = 100;

// MakeAPIError wraps this with %w, so Is still finds it after further wrapping. AsAPIError
// searches for the same wording, so the two must change together.
inline const Error kAPIErrorClass = Sentinel("feishu API error", ErrorKind::kUnavailable);

// The failure of a call that did not reach an answer; the cause stays out of the text so
// that nothing of the request (its token) is passed on.
Error RequestFailed() { return FeishuRequestFailed(); }

// Missing keys, values that are not strings and parents that are not objects all give "", so
// callers need one emptiness check in place of type checks.
std::string TextOf(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

class SDKClient final : public Client, public std::enable_shared_from_this<SDKClient> {
 public:
  SDKClient(std::string app_id, std::string secret, Options options)
      : app_id_(std::move(app_id)),
        secret_(std::move(secret)),
        options_(std::move(options)),
        http_({.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout),
               .transport = options_.transport}) {
    // The request paths begin with a slash, so trailing ones are removed here; a base ending in
    // "//" loses both.
    while (!options_.base_url.empty() && options_.base_url.back() == '/') {
      options_.base_url.pop_back();
    }
  }

  Result<FeishuIdentity> Identity(const Context& ctx) override {
    PLUVO_ASSIGN_OR_RETURN(json answer, Call(ctx, "GET", "/open-apis/bot/v3/info", "", nullptr));
    FeishuIdentity out;
    // Without a "bot" member this is a null value, from which TextOf reads empty strings.
    const json& bot = answer.contains("bot") ? answer["bot"] : json();
    out.open_id = TextOf(bot, "open_id");
    out.name = TextOf(bot, "app_name");
    // The name may be empty, but the open_id may not: Run needs it to normalize messages.
    if (out.open_id.empty()) return ErrFeishuUnavailable;
    return out;
  }

  Result<FeishuChats> Chats(const Context& ctx, std::string_view page_token) override {
    // An empty page_token asks for the first page.
    std::string query = "page_size=50&page_token=" + QueryEscape(page_token);
    PLUVO_ASSIGN_OR_RETURN(json answer, Call(ctx, "GET", "/open-apis/im/v1/chats", query, nullptr));
    FeishuChats out;
    const json& data = answer.contains("data") ? answer["data"] : json();
    if (data.is_object()) {
      if (data.contains("items") && data["items"].is_array()) {
        for (const json& item : data["items"]) {
          out.items.push_back({.id = TextOf(item, "chat_id"), .name = TextOf(item, "name")});
        }
      }
      out.page_token = TextOf(data, "page_token");
      // Anything but a boolean true counts as the last page.
      out.has_more = data.contains("has_more") && data["has_more"].is_boolean() &&
                     data["has_more"].get<bool>();
    }
    return out;
  }

  // Walks the chat list page by page, since the match is made here on the id. A failed page ends
  // the search with its own error, not with ErrFeishuNotFound.
  Result<FeishuChat> Chat(const Context& ctx, std::string_view chat_id) override {
    std::string token;
    for (int page = 0; page < kMaxChatPages; ++page) {
      PLUVO_ASSIGN_OR_RETURN(FeishuChats chats, Chats(ctx, token));
      for (const FeishuChat& chat : chats.items) {
        if (chat.id == chat_id) return chat;
      }
      // A token equal to the one just sent would fetch the same page again, so it ends the walk;
      // the page limit bounds longer cycles.
      if (!chats.has_more || chats.page_token.empty() || chats.page_token == token) break;
      token = chats.page_token;
    }
    return ErrFeishuNotFound;
  }

  Result<std::string> Send(const Context& ctx, const FeishuDelivery& delivery) override {
    std::string type = delivery.kind;
    // These two kinds exist on this side only and go out as plain text.
    if (type == "binding" || type == "guidance") type = "text";
    std::string content = delivery.body;
    // The content field is itself a string of JSON: the body hi becomes {"text":"hi"}, which is
    // then escaped inside the request. Bodies of other kinds are passed as they are, so they must
    // already be in that form.
    if (type == "text") content = json{{"text", delivery.body}}.dump();
    json body = {{"receive_id", delivery.chat_id},
                 {"msg_type", type},
                 {"content", content},
                 {"uuid", delivery.id}};
    PLUVO_ASSIGN_OR_RETURN(json answer, Call(ctx, "POST", "/open-apis/im/v1/messages",
                                             "receive_id_type=chat_id", &body));
    const json& data = answer.contains("data") ? answer["data"] : json();
    std::string id = TextOf(data, "message_id");
    // A send counts as done only with a message id, since Update needs one to address the message.
    if (id.empty()) return ErrFeishuUnavailable;
    return id;
  }

  Error Update(const Context& ctx, std::string_view message_id, std::string_view content) override {
    json body = {{"content", std::string(content)}};
    // The id is escaped because it becomes part of the path. The answer's content is dropped and
    // just the error is kept.
    return Call(ctx, "PATCH", "/open-apis/im/v1/messages/" + EscapeUnreserved(message_id), "",
                &body)
        .error();
  }

  Error Run(const Context& ctx, const std::string& bot_open_id, const Sink& sink) override {
    internal::EventHandlers handlers;
    const std::string app_id = app_id_;
    // The handlers hold sink by reference, so the caller must keep it alive until Run returns.
    handlers.event = [app_id, bot_open_id, &sink](const Context& c, const std::string& type,
                                                  const std::string& body) -> Error {
      if (type == "im.message.receive_v1") {
        FeishuMessage message;
        // An unset callback or an event the normalizer turns down is answered without an error, as
        // are the event types not handled here.
        if (!sink.message || !events::NormalizeMessage(app_id, bot_open_id, body, &message)) {
          return Error();
        }
        return sink.message(c, message);
      }
      // Losing the bot's membership and losing the whole chat both reach the same callback.
      if (type == "im.chat.member.bot.deleted_v1" || type == "im.chat.disbanded_v1") {
        FeishuChatRemoved removed;
        if (!sink.chat_removed || !events::NormalizeChatRemoved(app_id, body, &removed)) {
          return Error();
        }
        return sink.chat_removed(c, removed);
      }
      return Error();
    };
    handlers.card = [app_id, &sink](const Context& c, const std::string& body) -> std::string {
      FeishuCardAction action;
      bool accepted = false;
      if (sink.action && events::NormalizeCardAction(app_id, body, &action)) {
        // An empty Error means success, hence the negation. With no action callback, a press that
        // is not accepted by the normalizer, or a callback error, the user sees the error toast.
        accepted = !sink.action(c, action);
      }
      return events::CardToast(accepted);
    };
    handlers.state = [&sink](const std::string& state) {
      if (sink.state) sink.state(state);
    };
    return internal::RunEvents(
        ctx,
        {.base_url = options_.base_url, .app_id = app_id_, .app_secret = secret_, .http = &http_},
        handlers);
  }

 private:
  // The tenant access token, fetched again shortly before it runs out.
  Result<std::string> Token(const Context& ctx) {
    // The lock is held through the fetch, so simultaneous callers wait for one new token instead
    // of each requesting their own.
    std::lock_guard lock(token_mu_);
    // Taken before the request, so the time the fetch takes counts against the token's life and
    // not in its favour.
    const auto now = std::chrono::steady_clock::now();
    if (!token_.empty() && now < token_until_) return token_;
    httpclient::Request req{
        .method = "POST",
        .url = options_.base_url + "/open-apis/auth/v3/tenant_access_token/internal",
        .body = json{{"app_id", app_id_}, {"app_secret", secret_}}.dump()};
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
    req.max_response_bytes = kMaxAnswerBytes;
    Result<httpclient::Response> resp = http_.Do(ctx, req);
    if (!resp.ok()) return RequestFailed();
    // With exceptions off, malformed JSON gives a discarded value, which fails the is_object test
    // below.
    json answer = json::parse(resp->body, nullptr, false);
    if (!answer.is_object() || resp->status < 200 || resp->status > 299 ||
        !answer.contains("code") || !answer["code"].is_number() ||
        answer["code"].get<int64_t>() != 0 || TextOf(answer, "tenant_access_token").empty()) {
      return RequestFailed();
    }
    int64_t expire = answer.contains("expire") && answer["expire"].is_number_integer()
                         ? answer["expire"].get<int64_t>()
                         : 0;
    token_ = TextOf(answer, "tenant_access_token");
    // Renewal comes 300 seconds early: expire 7200 keeps the token for 6900 seconds, while 200 or
    // a missing value gives 0, so the next call fetches again.
    token_until_ = now + std::chrono::seconds(std::max<int64_t>(expire - 300, 0));
    return token_;
  }

  // One authorised call; the answer object when its code is 0 and the status is 2xx.
  Result<json> Call(const Context& ctx, const std::string& method, const std::string& path,
                    const std::string& query, const json* body) {
    // Token releases its lock before returning, so the calls themselves can run in parallel.
    PLUVO_ASSIGN_OR_RETURN(std::string token, Token(ctx));
    httpclient::Request req{.method = method,
                            .url = options_.base_url + path + (query.empty() ? "" : "?" + query)};
    req.headers.Set("Authorization", "Bearer " + token);
    if (body != nullptr) {
      req.body = body->dump();
      req.headers.Set("Content-Type", "application/json; charset=utf-8");
    }
    req.max_response_bytes = kMaxAnswerBytes;
    Result<httpclient::Response> resp = http_.Do(ctx, req);
    if (!resp.ok()) return RequestFailed();
    json answer = json::parse(resp->body, nullptr, false);
    if (!answer.is_object()) return ErrFeishuUnavailable;
    // An answer without a code counts as code 0 and is then judged by its HTTP status.
    int64_t code = 0;
    if (auto it = answer.find("code"); it != answer.end()) {
      if (!it->is_number()) return ErrFeishuUnavailable;
      code = it->get<int64_t>();
    }
    // Either sign of failure is enough: code 0 with status 500 is still a refusal. A body that is
    // not a JSON object has already left as ErrFeishuUnavailable, whatever its status.
    if (code != 0 || resp->status < 200 || resp->status > 299) {
      if (code == 99991663 || code == 99991661) {
        // A token the platform no longer takes is fetched again on the next call.
        std::lock_guard lock(token_mu_);
        token_.clear();
      }
      return MakeAPIError({.code = code, .status = resp->status});
    }
    return answer;
  }

  const std::string app_id_;
  const std::string secret_;
  Options options_;
  // Constructed from options_.transport, so it must stay declared after options_.
  httpclient::Client http_;
  // Guards token_ and token_until_, which Token sets together; an empty token_ forces a fetch
  // whatever the time says.
  std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_until_;
};

}  // namespace

Error MakeAPIError(const APIError& refusal) {
  return Errorf("%w (code=%d, status=%d)", kAPIErrorClass, refusal.code, refusal.status);
}

// Recovers the numbers from the message, as the error carries them nowhere else. On false, out is
// left untouched.
bool AsAPIError(const Error& err, APIError* out) {
  if (!err || !Is(err, kAPIErrorClass)) return false;
  const std::string text = err.Message();
  // Searching for the phrase skips any text that wrapping put in front: "send: feishu API error
  // (code=7, status=400)" gives code 7 and status 400. With several matches the last one counts.
  const size_t at = text.rfind("feishu API error (code=");
  if (at == std::string::npos) return false;
  long long code = 0;
  int status = 0;
  if (std::sscanf(text.c_str() + at, "feishu API error (code=%lld, status=%d)", &code, &status) !=
      2) {
    return false;
  }
  *out = {.code = code, .status = status};
  return true;
}

// Makes no request; the token is fetched by the first call that needs it.
std::shared_ptr<Client> New(const std::string& app_id, const std::string& app_secret,
                            Options options) {
  return std::make_shared<SDKClient>(app_id, app_secret, std::move(options));
}

}  // namespace pluvo::platform::feishu
