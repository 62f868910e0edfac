/*
 * Answers the HTTP routes for the Feishu connection, its onboarding and its project bindings. A
 * handler first makes sure there is a service, then reads its input, calls the service and writes
 * one answer. Errors from the service and from body decoding go through a single table that picks
 * the status and message. The input helpers write their own error answer, so a handler that gets
 * nothing back from them must simply return.
 */
#include "services/server/internal/http/feishu/feishu.h"

#include <optional>
#include <utility>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/platform/feishu/errors.h"

namespace pluvo::http::feishu {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// 65536 bytes, set on the request before a body is decoded.
constexpr size_t kMaxFeishuBodyBytes = 64 * 1024;
// Counted in bytes: a token of 4096 passes, one of 4097 is refused.
constexpr size_t kMaxPageTokenBytes = 4096;
// Shared by the row for failed requests and the table's fallback, so both read the same to the
// user.
constexpr std::string_view kRequestFailed = "飞书请求失败，请检查连接与权限";

struct ReadyAnswer {
  bool ready = true;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("ready", &ReadyAnswer::ready));
};

struct AcceptedAnswer {
  bool accepted = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("accepted", &AcceptedAnswer::accepted));
};

// Only a failed request is logged: the other answers say what the user can change.
const response::ErrorTable& FeishuErrors() {
  namespace f = platform::feishu;
  // Built on the first call and kept for the life of the process, which lets callers hold
  // references into it. The last argument is the fallback for errors that match no row.
  static const response::ErrorTable table(
      {
          {f::ErrFeishuInvalid, {.status = 400, .message = "请检查应用、授权用户和模型配置"}},
          {f::ErrFeishuConflict,
           {.status = 409, .message = "配置已变化或群已被绑定，请刷新后重试"}},
          {f::ErrFeishuBusy, {.status = 409, .message = "请等待当前任务完成或停止后再修改绑定"}},
          {f::ErrFeishuForbidden, {.status = 403, .message = "该操作未经授权"}},
          {f::ErrFeishuNotFound, {.status = 404, .message = "项目或机器人所在群不存在"}},
          // A request that reached no answer is Feishu failing, not a setup that is not ready.
          {f::ErrFeishuRequestFailed, {.status = 502, .message = std::string(kRequestFailed)}},
          {f::ErrFeishuUnavailable,
           {.status = 503, .message = "飞书或 Agent 配置尚未就绪", .quiet = true}},
      },
      {.status = 502, .message = std::string(kRequestFailed)});
  return table;
}

void Answer(Request& req, ResponseWriter& w, const Error& err) {
  FeishuErrors().Answer(req, w, err);
}

// Writes exactly one answer, either the error or the value, so nothing may be written after it.
template <typename T>
void Reply(Request& req, ResponseWriter& w, const Result<T>& result) {
  if (!result.ok()) return Answer(req, w, result.error());
  response::OK(req, w, *result);
}

// An empty optional means the error answer has already been sent.
template <typename T>
std::optional<T> Body(Request& req, ResponseWriter& w) {
  req.SetBodyLimit(kMaxFeishuBodyBytes);
  Result<T> body = request::DecodeJSON<T>(req);
  if (!body.ok()) {
    // The %w keeps ErrFeishuInvalid inside the new error, so a malformed body gets the 400 row
    // instead of the 502 fallback. The decoder's text stays in front as the detail.
    Answer(req, w, Errorf("%s: %w", body.error().Message(), platform::feishu::ErrFeishuInvalid));
    return std::nullopt;
  }
  return std::move(*body);
}

void NoStore(ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

void Unavailable(Request& req, ResponseWriter& w) {
  response::Error(req, w, 503, kServiceUnavailable);
}

}  // namespace

// Gives callers the status and message the routes would use, copied out of the same table.
ErrorAnswer MapError(const Error& err) {
  const response::ErrorAnswer& answer = FeishuErrors().Find(err);
  return {answer.status, answer.message};
}

Handler New(std::shared_ptr<Service> service) { return Handler(std::move(service)); }

// Reading the config cannot fail in this interface, so the value is answered directly without
// Reply.
void Handler::Config(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  response::OK(req, w, service_->Config());
}

void Handler::SaveConfig(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  std::optional<records::FeishuConfigInput> body = Body<records::FeishuConfigInput>(req, w);
  if (!body) return;
  Reply(req, w, service_->SaveConfig(req.Context(), *body));
}

void Handler::Status(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  Reply(req, w, service_->Status(req.Context()));
}

void Handler::Check(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  // The Error is true on failure; a success carries no data, hence the fixed ready body.
  if (Error err = service_->Check(req.Context())) return Answer(req, w, err);
  response::OK(req, w, ReadyAnswer{});
}

void Handler::Reconnect(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  if (Error err = service_->Reconnect(req.Context())) return Answer(req, w, err);
  // Says that the reconnect was accepted, not that the connection is up again.
  response::OK(req, w, AcceptedAnswer{});
}

void Handler::Chats(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  const std::string token = req.Query("pageToken");
  // Checked before the service is called, so an oversized token never reaches it. A missing
  // pageToken is not refused here.
  if (token.size() > kMaxPageTokenBytes) return Answer(req, w, platform::feishu::ErrFeishuInvalid);
  Reply(req, w, service_->Chats(req.Context(), token));
}

void Handler::BeginOnboarding(Request& req, ResponseWriter& w) const {
  // Set before anything can answer, so that the 503 and the error answers carry the header as well
  // as the successes.
  NoStore(w);
  if (!service_) return Unavailable(req, w);
  std::optional<records::FeishuOnboardingInput> body = Body<records::FeishuOnboardingInput>(req, w);
  if (!body) return;
  Reply(req, w, service_->BeginOnboarding(req.Context(), *body));
}

void Handler::PollOnboarding(Request& req, ResponseWriter& w) const {
  NoStore(w);
  if (!service_) return Unavailable(req, w);
  Reply(req, w, service_->PollOnboarding(req.Context(), req.Param("onboardingId")));
}

void Handler::CancelOnboarding(Request& req, ResponseWriter& w) const {
  NoStore(w);
  if (!service_) return Unavailable(req, w);
  Reply(req, w, service_->CancelOnboarding(req.Param("onboardingId")));
}

void Handler::Binding(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  // Nothing is written here, as RequiredProjectID was given the writer to answer with.
  if (!project) return;
  Reply(req, w, service_->Binding(req.Context(), *project));
}

void Handler::SaveBinding(Request& req, ResponseWriter& w) const {
  if (!service_) return Unavailable(req, w);
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  // The body is read after the project id, so a request without a usable id is turned away before
  // any decoding.
  std::optional<records::FeishuBindingInput> body = Body<records::FeishuBindingInput>(req, w);
  if (!body) return;
  Reply(req, w, service_->SaveBinding(req.Context(), *project, *body));
}

}  // namespace pluvo::http::feishu
