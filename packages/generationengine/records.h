// The records the host and a provider exchange: the request, the response and its assets,
// the handles and updates of asynchronous work, progress and text-stream events, and the
// small shared records of connections, projects and sessions. Records whose fields carry
// no key of their own use the field names of the contract ("RouteID", "MIMEType") as keys.
//
//   generationengine::Request request{.kind = "image", .route_id = "r", .prompt = "a cat"};
//   PLUVO_ASSIGN_OR_RETURN(std::string wire, json::MarshalChecked(request));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/vocabulary.h"

namespace pluvo::generationengine {

// What the host knows of one reference URL.
struct ReferenceMetadata {
  Kind kind;
  double duration_seconds = 0;
  int64_t width = 0;
  int64_t height = 0;

  bool operator==(const ReferenceMetadata&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &ReferenceMetadata::kind),
      json::Field("durationSeconds", &ReferenceMetadata::duration_seconds, json::kOmitEmpty),
      json::Field("width", &ReferenceMetadata::width, json::kOmitEmpty),
      json::Field("height", &ReferenceMetadata::height, json::kOmitEmpty));
};

// What the host asks a provider to do.
struct Request {
  Kind kind;
  std::string route_id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string project_id;
  std::string project_name;
  std::string provider_session_id;
  std::string model;  // filled from the route when empty
  std::string prompt;
  std::string system_instruction;
  std::string context;
  std::vector<std::string> reference_urls;  // in the user's order
  std::vector<ReferenceMetadata> reference_metadata;
  std::string output_format;
  std::string response_format;
  std::optional<bool> watermark;  // absent: the provider's default
  // Route parameter names before preparation, vendor names after.
  Params params;
  bool params_resolved = false;
  Params options;  // passed through unchanged

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Kind", &Request::kind), json::Field("RouteID", &Request::route_id),
      json::Field("FamilyID", &Request::family_id), json::Field("VersionID", &Request::version_id),
      json::Field("Provider", &Request::provider), json::Field("ProjectID", &Request::project_id),
      json::Field("ProjectName", &Request::project_name),
      json::Field("ProviderSessionID", &Request::provider_session_id),
      json::Field("Model", &Request::model), json::Field("Prompt", &Request::prompt),
      json::Field("SystemInstruction", &Request::system_instruction),
      json::Field("Context", &Request::context),
      json::Field("ReferenceURLs", &Request::reference_urls),
      json::Field("ReferenceMetadata", &Request::reference_metadata, json::kOmitEmpty),
      json::Field("OutputFormat", &Request::output_format),
      json::Field("ResponseFormat", &Request::response_format),
      json::Field("Watermark", &Request::watermark), json::Field("Params", &Request::params),
      json::Field("ParamsResolved", &Request::params_resolved),
      json::Field("Options", &Request::options));
};

struct Asset {
  Kind kind;
  std::string url;  // a web URL, a data URI or "generation-artifact://<id>"
  std::string base64;
  std::string mime_type;
  Params metadata;

  bool operator==(const Asset&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Kind", &Asset::kind), json::Field("URL", &Asset::url),
      json::Field("Base64", &Asset::base64), json::Field("MIMEType", &Asset::mime_type),
      json::Field("Metadata", &Asset::metadata));
};

// Token counts; zero when unknown.
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t cached_tokens = 0;

  bool operator==(const Usage&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("InputTokens", &Usage::input_tokens),
                      json::Field("OutputTokens", &Usage::output_tokens),
                      json::Field("TotalTokens", &Usage::total_tokens),
                      json::Field("ReasoningTokens", &Usage::reasoning_tokens),
                      json::Field("CachedTokens", &Usage::cached_tokens));
};

// A finished or partial result.
struct Response {
  std::string id;  // the id that Get accepts
  std::string status;
  std::string model;
  std::string text;
  std::vector<Asset> assets;  // in output order
  Usage usage;
  Params metadata;
  std::optional<PublicError> failure;

  bool operator==(const Response&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("ID", &Response::id), json::Field("Status", &Response::status),
      json::Field("Model", &Response::model), json::Field("Text", &Response::text),
      json::Field("Assets", &Response::assets), json::Field("Usage", &Response::usage),
      json::Field("Metadata", &Response::metadata),
      json::Field("Failure", &Response::failure, json::kOmitEmpty));
};

// What a provider returns on submission and receives on every later call. State is the
// provider's own, opaque to the host and stored with the task.
struct TaskHandle {
  std::string id;
  json::Raw state;

  bool operator==(const TaskHandle&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ID", &TaskHandle::id), json::Field("State", &TaskHandle::state));
};

// Everything needed to rebuild an asynchronous provider after a restart.
struct TaskRef {
  std::string plugin_id;
  std::string route_id;
  std::string provider;
  std::string adapter;
  std::string target_id;
  std::string model;
  Kind kind;
  int64_t state_version = 0;
  std::string provider_task_id;
  json::Raw state;

  bool operator==(const TaskRef&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("pluginId", &TaskRef::plugin_id), json::Field("routeId", &TaskRef::route_id),
      json::Field("provider", &TaskRef::provider), json::Field("adapter", &TaskRef::adapter),
      json::Field("targetId", &TaskRef::target_id, json::kOmitEmpty),
      json::Field("model", &TaskRef::model), json::Field("kind", &TaskRef::kind),
      json::Field("stateVersion", &TaskRef::state_version),
      json::Field("providerTaskId", &TaskRef::provider_task_id, json::kOmitEmpty),
      json::Field("state", &TaskRef::state, json::kOmitEmpty));
};

// One observation of a running task.
struct TaskUpdate {
  std::string status;  // "running", "completed", "failed" or "canceled"
  double progress = 0;
  Response result;
  std::string generation_status;  // "" or "completed"
  std::string billing_status;     // "", "awaiting_usage" or "needs_reconciliation"

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Status", &TaskUpdate::status), json::Field("Progress", &TaskUpdate::progress),
      json::Field("Result", &TaskUpdate::result),
      json::Field("GenerationStatus", &TaskUpdate::generation_status),
      json::Field("BillingStatus", &TaskUpdate::billing_status));
};

// Partial results of a synchronous generation.
struct ProgressUpdate {
  Response response;
  int64_t completed = 0;
  int64_t total = 0;

  bool operator==(const ProgressUpdate&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Response", &ProgressUpdate::response),
                      json::Field("Completed", &ProgressUpdate::completed),
                      json::Field("Total", &ProgressUpdate::total));
};

struct TextMessage {
  std::string role;  // "system" or "user"
  std::string content;

  bool operator==(const TextMessage&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("role", &TextMessage::role), json::Field("content", &TextMessage::content));
};

// One event of a streamed text answer; the event with done set is the last.
struct TextStreamEvent {
  std::string delta;
  std::optional<Usage> usage;
  bool done = false;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("Delta", &TextStreamEvent::delta),
                                                      json::Field("Usage", &TextStreamEvent::usage),
                                                      json::Field("Done", &TextStreamEvent::done));
};

// Of a model version.
struct Capabilities {
  bool async = false;
  bool supports_reference_urls = false;

  bool operator==(const Capabilities&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("async", &Capabilities::async),
                      json::Field("supportsReferenceUrls", &Capabilities::supports_reference_urls));
};

// A user-configured connection of a plug-in.
struct Connection {
  std::string id;
  std::string plugin_id;
  std::string label;
  std::string endpoint;
  bool enabled = false;
  int64_t max_concurrent = 0;  // 0: no own limit
  uint64_t revision = 0;       // changes whenever the connection is edited

  bool operator==(const Connection&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Connection::id), json::Field("pluginId", &Connection::plugin_id),
      json::Field("label", &Connection::label), json::Field("endpoint", &Connection::endpoint),
      json::Field("enabled", &Connection::enabled),
      json::Field("maxConcurrent", &Connection::max_concurrent),
      json::Field("revision", &Connection::revision));
};

// A provider-side project bound to a host project for an account.
struct ProjectBinding {
  std::string account_key;
  std::string project_key;
  std::string canvas_id;
  int64_t team_id = 0;

  bool operator==(const ProjectBinding&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("accountKey", &ProjectBinding::account_key),
                      json::Field("projectKey", &ProjectBinding::project_key),
                      json::Field("canvasId", &ProjectBinding::canvas_id),
                      json::Field("teamId", &ProjectBinding::team_id));
};

// A named conversation or session on the provider side.
struct ProviderSession {
  std::string id;
  std::string name;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("ID", &ProviderSession::id),
                                                      json::Field("Name", &ProviderSession::name));
};

// What a caller asks the registry to resolve.
struct RouteQuery {
  Kind kind;
  std::string route_id;
  std::string provider;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Kind", &RouteQuery::kind), json::Field("RouteID", &RouteQuery::route_id),
      json::Field("Provider", &RouteQuery::provider));
};

}  // namespace pluvo::generationengine
