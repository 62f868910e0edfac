/*
 * Turns requests of the system area into calls on the services, callbacks and tokens held by small
 * handler groups, and writes the outcome in the response envelope. Each group copes with a missing
 * dependency in its own way: announcements answer 502, active tasks 500, prompts, run reports and
 * event publishing 503, while capabilities still answer normally. Failures mostly go out under a
 * fixed message, with the underlying error handed to the response helper separately.
 */
#include "services/server/internal/http/system/endpoints.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"

namespace pluvo::http::system {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The data of the prompt list answer. HandleList sets only the entries, so the schema version sent
// is the default given here.
struct SystemPromptCatalog {
  int schema_version = 1;
  std::vector<service::promptcatalog::Entry> entries;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &SystemPromptCatalog::schema_version),
                      json::Field("entries", &SystemPromptCatalog::entries));
};

}  // namespace

void Announcements::HandleList(Request& req, ResponseWriter& w) const {
  if (!reader_) {
    return response::Fail(req, w, 502, kAnnouncementsUnavailableMessage,
                          Errorf("announcement reader is nil"));
  }
  Result<std::vector<service::announcement::Announcement>> list = reader_->List(req.Context());
  if (!list.ok()) return response::Fail(req, w, 502, kAnnouncementsUnavailableMessage, list.error());
  response::OK(req, w, *list);
}

void Announcements::HandleLatest(Request& req, ResponseWriter& w) const {
  if (!reader_) {
    return response::Fail(req, w, 502, kAnnouncementsUnavailableMessage,
                          Errorf("announcement reader is nil"));
  }
  Result<std::optional<service::announcement::Announcement>> latest = reader_->Latest(req.Context());
  if (!latest.ok()) {
    return response::Fail(req, w, 502, kAnnouncementsUnavailableMessage, latest.error());
  }
  // No announcement is a success, not an error: an empty optional goes out as "data": null with
  // status 200.
  response::OK(req, w, *latest);
}

void ActiveTasks::HandleActiveTasks(Request& req, ResponseWriter& w) const {
  // Set before any answer is written, so that error answers carry the no-store headers as well.
  response::WriteNoStoreHeaders(w);
  if (!tasks_) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage,
                          Errorf("activity service is nil"));
  }
  Result<service::activity::Snapshot> snapshot = tasks_->Snapshot(req.Context());
  if (!snapshot.ok()) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage, snapshot.error());
  }
  response::OK(req, w, *snapshot);
}

void Capabilities::HandleListCapabilities(Request& req, ResponseWriter& w) const {
  service::capability::CapabilityManifestResponse manifest;
  // Without a service the default manifest is sent, as a normal answer.
  if (service_) manifest.capabilities = service_->ListCapabilities();
  response::OK(req, w, manifest);
}

SystemPrompts SystemPrompts::WithRunReports(AgentRunReportReader reports) const {
  // Changing a copy leaves the original without a reader, so routes bound to it keep answering 503
  // for run reports.
  SystemPrompts copy = *this;
  copy.reports_ = std::move(reports);
  return copy;
}

void SystemPrompts::HandleList(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  if (!catalog_) return response::Error(req, w, 503, kSystemPromptsUnavailableMessage);
  Result<std::vector<service::promptcatalog::Entry>> entries = catalog_->List(req.Context());
  if (!entries.ok()) {
    return response::Fail(req, w, 500, kSystemPromptsFailedMessage, entries.error());
  }
  response::OK(req, w, SystemPromptCatalog{.entries = std::move(entries).value()});
}

void SystemPrompts::HandleRunReport(Request& req, ResponseWriter& w) const {
  response::WriteNoStoreHeaders(w);
  if (!reports_) return response::Error(req, w, 503, kRunReportUnavailableMessage);
  Result<json::Raw> report = reports_(req.Context(), req.Query("projectId"),
                                      req.Query("sessionId"), req.Query("runId"));
  // Each reader error becomes 404 with one fixed message; the error's own text is not passed on.
  if (!report.ok()) return response::Error(req, w, 404, kRunReportNotFoundMessage);
  response::OK(req, w, *report);
}

void InternalEvents::HandleInternalPublishEvent(Request& req, ResponseWriter& w) const {
  // Kept in a local string because token is a view into it until the comparison is done.
  const std::string header = req.Header().Get("Authorization");
  std::string_view token = header;
  // The prefix is matched in this exact case; a lower-case one stays part of the token.
  if (token.size() >= 7 && token.starts_with("Bearer ")) token.remove_prefix(7);
  // "Bearer   tok-123  " loses its first seven characters, then the remaining spaces, and leaves
  // "tok-123".
  token = strings::TrimSpace(token);
  // An empty configured token refuses every request. Without that test a header of just "Bearer "
  // would trim to an empty token and equal it.
  if (bridge_token_.empty() || !crypto::TokenEqual(token, bridge_token_)) {
    return response::Error(req, w, 401, kUnauthorizedPublishMessage);
  }
  // Comes after the token check, so an unauthorized request is answered without reading its body,
  // and before Body(), which has to see the limit of 4194304 bytes.
  req.SetBodyLimit(kMaxInternalEventBodyBytes);
  Result<std::string_view> body = req.Body();
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!publish_) {
    return response::Fail(req, w, 503, "internal event publishing unavailable",
                          Errorf("internal event publisher is nil"));
  }
  // The publisher's error is passed on with 400, because its text is meant for the poster; success
  // answers 204 without a body.
  if (pluvo::Error err = publish_(*body); err) return response::ErrorFromStatus(req, w, 400, err);
  w.WriteHeader(204);
}

}  // namespace pluvo::http::system
