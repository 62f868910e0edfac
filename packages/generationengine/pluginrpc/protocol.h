// The JSON-lines wire records between the host and a generation plug-in executable: the one
// request line of a call, the reply lines, and the host's answers on standard input.
//
//   Request request{.method = "check", .route = route};
//   PLUVO_ASSIGN_OR_RETURN(Reply reply, client.Call(ctx, request));
//   if (!reply.done) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/setup.h"
#include "packages/modelplugins/pluginapi/pricing.h"

namespace pluvo::generationengine::pluginrpc {

// Default of the protocol field in the host's own records. Reply starts at 0 instead, so a
// default-built reply does not claim this version.
inline constexpr int64_t kProtocolVersion = 1;

// One shape serves all methods, and method tells the plug-in which fields matter: Remote's "get"
// sets route and id, its "poll" sets route, ref and handle. Remote builds these with designated
// initializers, which C++ requires in declaration order, so moving members here can stop that code
// from compiling.
struct Request {
  std::optional<modelplugins::pluginapi::EstimateRequest> estimate_input;
  bool force = false;
  json::Raw private_state;
  std::string session_name;
  // While false, this flag and its siblings receipt_io and artifact_io leave no key in the line,
  // so a plug-in sees an I/O channel mentioned only when it is offered.
  bool project_io = false;
  bool receipt_io = false;
  int64_t protocol = kProtocolVersion;
  std::string method;
  SetupValues values;
  std::vector<Connection> connections;
  ModelRoute route;
  // Spelled with its namespace because plain Request names the enclosing wire record here.
  generationengine::Request input;
  // Absent for a provider built from a route. A resumed task's provider fills it from the saved
  // reference.
  std::optional<TaskRef> ref;
  TaskHandle handle;
  std::string attempt;
  std::string id;
  bool artifact_io = false;
  std::string app_title;
  std::string app_url;

  // Per-call callbacks, never encoded: an early receipt of submit, login challenges of
  // auth.run.
  ReceiptSubmitter::Publish publish_receipt;
  PublishChallenge publish_challenge;

  // Only members listed here reach the wire, so a new field needs its own entry. The entries
  // without kOmitEmpty (protocol, method, route, input, handle) are written even when they hold
  // defaults: a "get" line still carries an input and a handle.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("estimateInput", &Request::estimate_input, json::kOmitEmpty),
      json::Field("force", &Request::force, json::kOmitEmpty),
      json::Field("privateState", &Request::private_state, json::kOmitEmpty),
      json::Field("sessionName", &Request::session_name, json::kOmitEmpty),
      json::Field("projectIO", &Request::project_io, json::kOmitEmpty),
      json::Field("receiptIO", &Request::receipt_io, json::kOmitEmpty),
      json::Field("protocol", &Request::protocol), json::Field("method", &Request::method),
      json::Field("values", &Request::values, json::kOmitEmpty),
      json::Field("connections", &Request::connections, json::kOmitEmpty),
      json::Field("route", &Request::route), json::Field("input", &Request::input),
      json::Field("ref", &Request::ref, json::kOmitEmpty), json::Field("handle", &Request::handle),
      json::Field("attempt", &Request::attempt, json::kOmitEmpty),
      json::Field("id", &Request::id, json::kOmitEmpty),
      json::Field("artifactIO", &Request::artifact_io, json::kOmitEmpty),
      json::Field("appTitle", &Request::app_title, json::kOmitEmpty),
      json::Field("appURL", &Request::app_url, json::kOmitEmpty));
};

// Travels inside Reply::setup. Each field may be missing from the line; status and login are
// optional, so a missing one stays distinct from one holding default values.
struct SetupReply {
  SetupValues values;
  std::optional<SetupStatus> status;
  std::string account_key;
  std::optional<SetupLogin> login;
  // Same key and type as Request::private_state, so a value received here can be put into a later
  // request without a struct to decode it.
  json::Raw private_state;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("values", &SetupReply::values, json::kOmitEmpty),
                      json::Field("status", &SetupReply::status, json::kOmitEmpty),
                      json::Field("accountKey", &SetupReply::account_key, json::kOmitEmpty),
                      json::Field("login", &SetupReply::login, json::kOmitEmpty),
                      json::Field("privateState", &SetupReply::private_state, json::kOmitEmpty));
};

// Travels in Reply::artifact, for example
// {"id":1,"key":"gen/a.png","kind":"image","mimeType":"image/png"}. ArtifactChunk and
// ArtifactCommand carry an id as well, which lets their lines be related to one artifact. No key
// here is omitted when empty.
struct ArtifactRequest {
  int64_t id = 0;
  std::string key;
  Kind kind;
  std::string mime_type;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ArtifactRequest::id), json::Field("key", &ArtifactRequest::key),
      json::Field("kind", &ArtifactRequest::kind),
      json::Field("mimeType", &ArtifactRequest::mime_type));
};

struct ArtifactChunk {
  int64_t id = 0;
  // JSON strings hold text, so raw bytes have to be encoded. Three bytes take four characters, and
  // a short tail is padded: the two bytes of "hi" become "aGk=". With no data the key is left out.
  std::string data;  // standard Base64 with padding
  // Omitted while false, so a line in the middle of a file has just id and data, and an end mark
  // may come without data.
  bool eof = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ArtifactChunk::id),
                      json::Field("data", &ArtifactChunk::data, json::kOmitEmpty),
                      json::Field("eof", &ArtifactChunk::eof, json::kOmitEmpty));
};

// One record covers both store operations. Looking a binding up takes the account and project
// strings, while storing takes a whole binding, which is why binding is optional.
struct ProjectRequest {
  std::string operation;  // "get" or "put"
  std::string account;
  std::string project;
  std::optional<ProjectBinding> binding;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operation", &ProjectRequest::operation),
                      json::Field("account", &ProjectRequest::account),
                      json::Field("project", &ProjectRequest::project),
                      json::Field("binding", &ProjectRequest::binding, json::kOmitEmpty));
};

// Every line the plug-in prints decodes into this one shape, and the reader tells lines apart by
// which fields are present. A submit call may print a line with receipt first, then a closing line
// with done and handle. Payloads are optional so that Remote can report a missing one as an error
// instead of returning an empty value.
struct Reply {
  std::optional<modelplugins::pluginapi::Estimate> estimate;
  std::optional<SetupReply> setup;
  std::optional<SetupLoginChallenge> challenge;
  std::optional<ProviderSession> session;
  bool found = false;
  std::optional<ProjectRequest> project;
  std::optional<TaskHandle> receipt;
  // Zero rather than kProtocolVersion, so the version has to come from the line itself.
  int64_t protocol = 0;
  std::string error;
  std::optional<PublicError> failure;
  bool not_submitted = false;
  std::optional<ModelCatalog> catalog;
  std::optional<Response> result;
  std::optional<TaskHandle> handle;
  std::optional<TaskUpdate> update;
  std::optional<TextStreamEvent> event;
  // A text stream tests this before event, so an event placed on the closing line is not
  // delivered.
  bool done = false;
  bool cancel_unsupported = false;
  // Three states matter: absent makes Remote::Cancel fail with "missing cancellation
  // confirmation", while false and true are both valid answers handed to the caller.
  std::optional<bool> confirmed;
  std::optional<ArtifactRequest> artifact;
  std::optional<ArtifactChunk> chunk;

  // protocol and error are the keys without kOmitEmpty, so an encoded reply has an error key even
  // when it succeeded.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("estimate", &Reply::estimate, json::kOmitEmpty),
      json::Field("setup", &Reply::setup, json::kOmitEmpty),
      json::Field("challenge", &Reply::challenge, json::kOmitEmpty),
      json::Field("session", &Reply::session, json::kOmitEmpty),
      json::Field("found", &Reply::found, json::kOmitEmpty),
      json::Field("project", &Reply::project, json::kOmitEmpty),
      json::Field("receipt", &Reply::receipt, json::kOmitEmpty),
      json::Field("protocol", &Reply::protocol), json::Field("error", &Reply::error),
      json::Field("failure", &Reply::failure, json::kOmitEmpty),
      json::Field("notSubmitted", &Reply::not_submitted, json::kOmitEmpty),
      json::Field("catalog", &Reply::catalog, json::kOmitEmpty),
      json::Field("result", &Reply::result, json::kOmitEmpty),
      json::Field("handle", &Reply::handle, json::kOmitEmpty),
      json::Field("update", &Reply::update, json::kOmitEmpty),
      json::Field("event", &Reply::event, json::kOmitEmpty),
      json::Field("done", &Reply::done, json::kOmitEmpty),
      json::Field("cancelUnsupported", &Reply::cancel_unsupported, json::kOmitEmpty),
      json::Field("confirmed", &Reply::confirmed, json::kOmitEmpty),
      json::Field("artifact", &Reply::artifact, json::kOmitEmpty),
      json::Field("chunk", &Reply::chunk, json::kOmitEmpty));
};

// Host answers written to the plug-in's standard input.
struct ArtifactCommand {
  // Preset here, as in the other host answers, so code that builds one need not set it.
  int64_t protocol = kProtocolVersion;
  int64_t id = 0;
  bool read = false;
  // Both read and asset vanish from the line when unset, so the plug-in can tell a command by the
  // key that is present.
  std::optional<Asset> asset;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("protocol", &ArtifactCommand::protocol), json::Field("id", &ArtifactCommand::id),
      json::Field("read", &ArtifactCommand::read, json::kOmitEmpty),
      json::Field("asset", &ArtifactCommand::asset, json::kOmitEmpty));
};

// binding and found are always written. A lookup without a match therefore arrives as an explicit
// false next to a default binding, and found has to be looked at before binding is used.
struct ProjectReply {
  int64_t protocol = kProtocolVersion;
  ProjectBinding binding;
  bool found = false;
  std::string error;  // "unscoped", "storage" or empty

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("protocol", &ProjectReply::protocol),
      json::Field("binding", &ProjectReply::binding), json::Field("found", &ProjectReply::found),
      json::Field("error", &ProjectReply::error, json::kOmitEmpty));
};

// Both defaults are already the intended answer, and neither key is omitted: a default-built
// record encodes protocol 1 and saved true.
struct SavedAcknowledgement {
  int64_t protocol = kProtocolVersion;
  bool saved = true;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("protocol", &SavedAcknowledgement::protocol),
                      json::Field("saved", &SavedAcknowledgement::saved));
};

}  // namespace pluvo::generationengine::pluginrpc
