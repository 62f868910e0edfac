#include "services/server/internal/http/middleware/request_logger.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {

namespace {
constexpr std::string_view kRequestMessage = "http request";
}  // namespace

std::string FirstNonEmpty(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    std::string_view trimmed = strings::TrimSpace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string();
}

std::string ClassifyHTTPError(int status, std::string_view message) {
  if (status == 404 && strings::EqualFold(message, "api route not found")) {
    return "route_not_found";
  }
  if (status == 401 || status == 403) return "auth";
  if (status == 400 || status == 422) return "validation";
  if (status >= 500) return "internal";
  if (status < 400) return std::string();
  return "client";
}

bool IsExpectedMCPHangingGET(std::string_view method, std::string_view path, int status) {
  if (method != "GET" || status != 405) return false;
  if (path == "/api/v1/internal/agent/document-mcp" ||
      path == "/api/v1/internal/agent/generation-mcp") {
    return true;
  }
  return strings::HasPrefix(path, "/api/v1/internal/projects/") &&
         (strings::HasSuffix(path, "/agent/document-mcp") ||
          strings::HasSuffix(path, "/agent/generation-mcp"));
}

namespace {

void LogRequest(httpserver::Request& req, httpserver::ResponseWriter& w,
                std::chrono::steady_clock::time_point start) {
  // Nothing written means the empty 200 the server sends.
  int status = w.Status() == 0 ? 200 : w.Status();
  const std::string& path = req.Path();
  if (!strings::HasPrefix(path, "/api/") && status < 400) return;

  int level = log::kWarn;
  if (status >= 500) {
    level = log::kError;
  } else if (status < 400 || IsExpectedMCPHangingGET(req.Method(), path, status)) {
    level = log::kDebug;
  }
  // At the default level most requests log nothing: nothing is gathered for them either,
  // and the process logger is not even copied.
  if (!log::DefaultEnabled(level)) return;
  int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  // The record is built once and handed to the handler as it is: Logger::Log would copy
  // every attribute again. Each thread refills its own, whose attributes keep their room:
  // a fresh one would allocate and free a kilobyte per request.
  thread_local log::Record record;
  record.time = Time::Now();
  record.level = level;
  record.message = kRequestMessage;
  log::Attrs& attrs = record.attrs;
  // The five attributes every line has keep their keys from the thread's last line.
  constexpr size_t kFixed = 5;
  if (attrs.size() < kFixed) {
    attrs.clear();
    attrs.reserve(9);
    for (const char* key : {"method", "path", "status", "duration_ms", "client_ip"}) {
      attrs.push_back({key, {}});
    }
  }
  attrs.resize(kFixed);
  attrs[0].value = log::Value(req.Method());
  attrs[1].value = log::Value(path);
  attrs[2].value = log::Value(status);
  attrs[3].value = log::Value(duration_ms);
  attrs[4].value = log::Value(req.RemoteAddr());
  // The id the request id middleware stored, else a plausible one the client sent.
  std::string_view request_id;
  if (const std::string* stored = req.ValueAs<std::string>(response::kRequestIDKey)) {
    request_id = strings::TrimSpace(*stored);
  }
  if (!request_id.empty()) {
    attrs.push_back({"request_id", request_id});
  } else if (std::string header_id = RequestIDFromHeader(req); !header_id.empty()) {
    attrs.push_back({"request_id", std::move(header_id)});
  }
  if (const std::any* stored = req.Value(response::kAPIErrorMessageKey)) {
    const std::string* message = std::any_cast<std::string>(stored);
    std::string text = message == nullptr ? std::string() : *message;
    std::string kind = ClassifyHTTPError(status, text);
    attrs.push_back({"error", std::move(text)});
    attrs.push_back({"error_kind", std::move(kind)});
  }
  if (!req.Errors().empty()) {
    std::string joined(strings::TrimSpace(Join(req.Errors()).Message()));
    if (!joined.empty()) attrs.push_back({std::string(kHandlerErrorsKey), std::move(joined)});
  }
  log::HandleWithDefault(record);
  // The optional attributes go now; the fixed ones are overwritten by the next line.
  attrs.resize(kFixed);
}

}  // namespace

httpserver::Middleware RequestLogger() {
  return [](httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    // An answer given once the body has arrived is logged then, with its own time.
    if (w.Deferred()) return w.AfterAnswer([&req, &w, start] { LogRequest(req, w, start); });
    LogRequest(req, w, start);
  };
}

}  // namespace pluvo::http::middleware
