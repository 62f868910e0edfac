// The JSON envelope every API answer leaves in, and its writers. A success is HTTP 200
// with code 0 and the payload as data; an error's HTTP status equals its code, data is
// null, and the message is stored for the request log. Fail keeps unexpected errors
// opaque (logged, answered "internal error") and answers the two shared project-state
// errors with their own status, reason and text.
//
//   response::OK(req, w, project);                          // {"code":0,...,"data":{...}}
//   response::ErrorFromStatus(req, w, 400, decode_error);   // the reader's text
//   response::Fail(req, w, 500, "internal error", err);     // logged as "request failed"
//   response::ErrorWithReason(req, w, 409, "workspace.project_directory_busy", {}, text);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::response {

// Keys of the per-request value store.
inline constexpr std::string_view kRequestIDKey = "request_id";
inline constexpr std::string_view kAPIErrorMessageKey = "api_error_message";
// The database failure a request met, a pluvo::Error: the database gate hands it to the
// watch of the database.
inline constexpr std::string_view kDatabaseFailureKey = "database_failure";
// Set (to true) when Fail answered 404 for a failure that says what the request named is not
// there: a guard that knows better (the project went away) may answer in its place.
inline constexpr std::string_view kNotFoundFailureKey = "not_found_failure";

inline constexpr std::string_view kSuccessMessage = "成功";
inline constexpr std::string_view kEncodeFailedMessage = "响应编码失败";
inline constexpr std::string_view kInternalErrorMessage = "internal error";
// The one answer (HTTP 507) of every route whose write found the server's disk full.
inline constexpr std::string_view kStorageFullMessage =
    "服务器磁盘已满，请释放空间后重试 / The server's disk is full; free some space and try again";
// The message of a 503 whose writer gave no other than "internal error": what is away is
// the server's own part, and the client may try again.
inline constexpr std::string_view kUnavailableMessage =
    "服务暂时不可用，请稍后重试 / The service is unavailable for now; try again later";
// The answer (HTTP 503) of a write that lost its race with other writers each time it ran.
// The answer (HTTP 404) of a failure that found no record of what the request named.
inline constexpr std::string_view kNotFoundMessage = "not found";
inline constexpr std::string_view kDatabaseBusyMessage =
    "数据库正忙，请重试 / The database is busy; please try again";

// The answer (HTTP 503) of a request whose work the server's own stop cut short.
inline constexpr std::string_view kStoppingMessage =
    "服务正在停止，请稍后重试 / The server is stopping; try again shortly";

// The Retry-After, in seconds, of a 503 whose writer set none.
inline constexpr std::string_view kUnavailableRetryAfter = "2";

struct Envelope {
  int code = 0;
  std::string message;
  std::map<std::string, std::string> params;
  std::string reason;
  json::Raw data;  // empty: null
  bool success = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("code", &Envelope::code), json::Field("message", &Envelope::message),
      json::Field("params", &Envelope::params, json::kOmitEmpty),
      json::Field("reason", &Envelope::reason, json::kOmitEmpty),
      json::Field("data", &Envelope::data), json::Field("success", &Envelope::success));
};

using Params = std::map<std::string, std::string>;

namespace internal {
// Opens the success envelope up to its data member, so that the payload is encoded in place.
void BeginSuccess(json::Writer& out);
// Closes the success envelope and answers it, or answers 500 "响应编码失败" when the
// payload failed to encode.
void FinishSuccess(httpserver::Request& req, httpserver::ResponseWriter& w, json::Writer&& out);
}  // namespace internal

// HTTP 200 with code 0, "成功" and the payload's JSON as data (null for an absent payload).
// A payload the JSON writer refuses answers 500 "响应编码失败".
template <typename T>
void OK(httpserver::Request& req, httpserver::ResponseWriter& w, const T& payload) {
  // Encoded straight into the envelope: a listing can be megabytes, and copying and
  // checking it again as raw data would cost as much as encoding it.
  json::Writer out;
  internal::BeginSuccess(out);
  json::internal::Encode(out, payload, 0);
  internal::FinishSuccess(req, w, std::move(out));
}
// The success envelope with data null.
void OK(httpserver::Request& req, httpserver::ResponseWriter& w);

// The longest message an error envelope carries.
inline constexpr size_t kMaxErrorMessageBytes = 2048;

// The error envelope with this status as code; reason and params are left out when empty;
// the message is bounded to kMaxErrorMessageBytes. A 503 carries Retry-After
// (kUnavailableRetryAfter unless the caller set one).
void ErrorWithReason(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                     std::string_view reason, const Params& params, std::string_view message);
void Error(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
           std::string_view message);
// The error envelope of a refusal that stands while the server runs as it is (a read-only
// library, a retired operation): never a Retry-After, since asking again changes nothing.
void StandingRefusal(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                     std::string_view reason, std::string_view message);
// Whether Fail answered the request's failure as a 404 kNotFoundMessage.
[[nodiscard]] bool AnsweredNotFoundFailure(const httpserver::Request& req);
// Whether the answer written is a 503 that stands: one without Retry-After.
[[nodiscard]] bool IsStandingRefusal(const httpserver::ResponseWriter& w);
// When err says the server's storage is full, answers 507 with kStorageFullMessage, whatever
// the caller meant to answer, and logs it (at most once a minute); whether it did. Fail,
// ErrorFromStatus and the error tables answer through it.
bool AnswerStorageFull(httpserver::Request& req, httpserver::ResponseWriter& w,
                       const pluvo::Error& err);
// When err is the database out of reach (503 "database unavailable", kept for the database
// gate under kDatabaseFailureKey) or a write that lost every race (503 kDatabaseBusyMessage,
// Retry-After 1), answers that whatever the caller meant to answer; whether it did. Neither
// is the client's doing. Fail and ErrorFromStatus answer through it.
bool AnswerDatabaseFailure(httpserver::Request& req, httpserver::ResponseWriter& w,
                           const pluvo::Error& err);
// When the server has begun to stop and err is cancelled work, answers 503 kStoppingMessage
// with Retry-After whatever the caller meant to answer; whether it did. Fail, ErrorFromStatus and
// the error tables answer through it.
bool AnswerStopping(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const pluvo::Error& err);
// The body of AnswerStopping's answer, for the HTTP server to give the requests it no longer
// begins while it stops (httpserver::ServerOptions::stopping_answer).
std::string StoppingEnvelope();
// The two project-state errors answer 403 and 409 with their own text; a 500 for a row the
// data layer did not find (what the request named is not there, or went away while it ran)
// is a 404 kNotFoundMessage; anything else is logged at error level as "request failed" and
// answered with status and message (a 503 "internal error" is answered kUnavailableMessage).
void Fail(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
          std::string_view message, const pluvo::Error& err);
// Below 500: the error's text (or the status's reason phrase); from 500: Fail with
// "internal error". Status 0 counts as 500.
void ErrorFromStatus(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                     const pluvo::Error& err);

// The text an answer may show for this status and error: "internal error" from 500 on.
std::string PublicErrorMessage(int status, const pluvo::Error& err);

// The request id stored by the request-id middleware, or "".
std::string RequestID(const httpserver::Request& req);

}  // namespace pluvo::http::response
