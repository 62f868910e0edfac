// The handlers of a plug-in's agent-tool configuration, management view and actions, and
// custom page sessions with their files: each forwards to the plug-in extensions, and
// without them answers the shared operation failure (the page files 404).
#include <map>
#include <string>
#include <tuple>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/settings/model_plugin_failure.h"
#include "services/server/internal/http/settings/model_plugins.h"
#include "services/server/internal/http/system/content_type.h"
#include "services/server/internal/service/pluginstore/page_files.h"

namespace pluvo::http::settings {
namespace {

struct AgentToolConfigurationRequest {
  std::map<std::string, std::string> values;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("values", &AgentToolConfigurationRequest::values));
};

// The arguments stay raw JSON: this layer does not look inside them and hands them to
// InvokeControl as they came, since their shape is a matter between the page and the plug-in's
// action.
struct PluginManagementRequest {
  std::string action;
  json::Raw arguments;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("action", &PluginManagementRequest::action),
                      json::Field("arguments", &PluginManagementRequest::arguments));
};

struct PluginControlCancelRequest {
  std::string operation_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &PluginControlCancelRequest::operation_id));
};

// Puts the raw operation under an "operation" key, so that a raw value of {"a":1} becomes
// {"operation":{"a":1}} in the payload.
struct OperationPayload {
  json::Raw operation;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operation", &OperationPayload::operation));
};

// Shared ending of the handlers whose result is sent as it is: an error goes through the failure
// table, a value becomes the payload of the success answer.
template <typename T>
void AnswerResult(httpserver::Request& req, httpserver::ResponseWriter& w, const Result<T>& r) {
  if (!r.ok()) return WriteModelPluginFailure(req, w, r.error());
  response::OK(req, w, *r);
}

// Differs from AnswerResult in wrapping the value in OperationPayload. The result is taken by
// value so that its JSON can be moved into the payload rather than copied.
void AnswerOperation(httpserver::Request& req, httpserver::ResponseWriter& w,
                     Result<json::Raw> operation) {
  if (!operation.ok()) return WriteModelPluginFailure(req, w, operation.error());
  response::OK(req, w, OperationPayload{.operation = std::move(*operation)});
}

// A bare 404 without the JSON envelope, because page files are fetched as files and not through
// the settings API. The result of the write is dropped, as there is no further answer to give if
// it fails.
void AnswerNotFound(httpserver::ResponseWriter& w) {
  w.WriteHeader(404);
  w.Write("").Ignore();
}

}  // namespace

void ModelPlugins::HandleToolConfiguration(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  // The readiness check covers the package service only, so the extensions pointer needs its own
  // test before each use. The empty Error selects the general failure and leaves nothing in the
  // request's errors.
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  AnswerResult(req, w, extensions_->ToolConfiguration(req.Param("id")));
}

void ModelPlugins::HandleSaveToolConfiguration(httpserver::Request& req,
                                               httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  Result<AgentToolConfigurationRequest> body =
      request::DecodeJSON<AgentToolConfigurationRequest>(req);
  // The body is decoded before the extensions are checked, so an unreadable body is reported with
  // its own error even when no extensions are bound.
  if (!body.ok()) return WriteModelPluginFailure(req, w, body.error());
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  AnswerResult(req, w, extensions_->SaveToolConfiguration(req.Param("id"), body->values));
}

void ModelPlugins::HandleManagement(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  // The request's context is passed on here and in InvokeControl, the two calls of the interface
  // that take one; the other calls get only ids and values.
  AnswerResult(req, w, extensions_->Management(req.Context(), req.Param("id")));
}

void ModelPlugins::HandleManagementAction(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  Result<PluginManagementRequest> body = request::DecodeJSON<PluginManagementRequest>(req);
  if (!body.ok()) return WriteModelPluginFailure(req, w, body.error());
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  AnswerResult(
      req, w,
      extensions_->InvokeControl(req.Context(), req.Param("id"), body->action, body->arguments));
}

void ModelPlugins::HandleManagementOperation(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  // The route supplies no operation id, and the empty one asks for the latest. A client that polls
  // here may therefore see a newer operation than the one it started.
  AnswerOperation(req, w, extensions_->ControlOperation(req.Param("id"), ""));
}

void ModelPlugins::HandleCancelManagementOperation(httpserver::Request& req,
                                                   httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  Result<PluginControlCancelRequest> body = request::DecodeJSON<PluginControlCancelRequest>(req);
  if (!body.ok()) return WriteModelPluginFailure(req, w, body.error());
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  // Unlike the reading handler, this one names the operation to cancel, taking the id from the
  // body and forwarding it unchecked; judging an id that is empty or no longer current is left to
  // CancelControl.
  AnswerOperation(req, w, extensions_->CancelControl(req.Param("id"), body->operation_id));
}

void ModelPlugins::HandleOpenUI(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  AnswerResult(req, w, extensions_->OpenUI(req.Param("id")));
}

void ModelPlugins::HandleTouchUI(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  // An Error converts to true when it holds a failure, so this branch is the failing case and an
  // empty one falls through to the plain success answer.
  if (Error err = extensions_->TouchUI(req.Param("id"), req.Param("session"))) {
    return WriteModelPluginFailure(req, w, err);
  }
  response::OK(req, w);
}

void ModelPlugins::HandleCloseUI(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!Ready(req, w)) return;
  if (!extensions_) return WriteModelPluginFailure(req, w, Error());
  // CloseUI reports nothing back, so the client gets success whether or not the session was still
  // open, and closing twice is answered the same way.
  extensions_->CloseUI(req.Param("id"), req.Param("session"));
  response::OK(req, w);
}

// Skips Ready, which would answer 503 with a JSON reason, and tests the pointers itself so that a
// missing service gives the bare 404. The service's availability error is not consulted here. The
// session id alone picks the package; no plug-in id is read.
void ModelPlugins::ServeUIAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!service_ || !extensions_) return AnswerNotFound(w);
  const std::string asset(service::pluginstore::PageAssetPath(req.Param("asset")));
  // The content type is chosen from the last path segment. For "assets/js/app.js" the last slash
  // is at index 9 and the name is "app.js"; "index.html" has no slash and is used whole.
  const size_t slash = asset.rfind('/');
  // The result of UIAsset is handed over unopened, failure included, so WritePageFile decides the
  // answer for a file that could not be read as well as for one that could.
  service::pluginstore::WritePageFile(
      w, extensions_->UIAsset(req.Param("session"), asset),
      system::ContentTypeForName(slash == std::string::npos ? asset : asset.substr(slash + 1)));
}

}  // namespace pluvo::http::settings
