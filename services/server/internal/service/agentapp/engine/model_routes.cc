/*
 * Resolves model choices against a map of connections and prepares message attachments for the
 * coordinator. FilterAgentRuntimeConnections sends each option through ResolveAgentModelRoute,
 * then hands the connection and model it found to WithAgentModelPresentation.
 * ValidateAgentRuntimeRoute works apart from that path and compares the route a session is bound
 * to with the selected one. NormalizeAttachments takes each kind from AgentAttachmentKind and
 * validates the finished list as a whole. No state is kept between calls apart from two static
 * error values.
 */
#include "services/server/internal/service/agentapp/engine/model_routes.h"

#include <utility>

#include "packages/agent/media_type.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/fsutil/mime.h"

namespace pluvo::service::agentapp::engine {

namespace pluginapi = modelplugins::pluginapi;

AgentRuntimeConfigResponse FilterAgentRuntimeConnections(AgentRuntimeConfigResponse config,
                                                         const AgentConnections& connections) {
  // Without a model list the config goes back as it came, reasoning included; reasoning is cleared
  // only when a list is present and ends up empty.
  if (!config.model.has_value()) return config;
  AgentRuntimeSelectConfig models = *config.model;
  models.options.clear();
  for (const AgentRuntimeSelectOption& option : config.model->options) {
    Result<pluginapi::AgentSelection> route = ResolveAgentModelRoute(option.value, connections);
    if (!route.ok()) continue;
    // at() throws on a missing key, so this relies on a resolved route naming a connection in the
    // same map.
    const pluginapi::AgentConnection& connection = connections.at(route->model_provider);
    AgentRuntimeSelectOption kept = option;
    kept.runtime_route = route->runtime_route;
    kept.connection_label = connection.label;
    // The family lookup needs the bare model id, so it gets route->model and not option.value:
    // "plugin/m-plain" is looked up as "m-plain".
    models.options.push_back(WithAgentModelPresentation(std::move(kept), connection, route->model));
  }
  // A list that was already empty on entry ends here too. The permission list is left alone in
  // both branches.
  if (models.options.empty()) {
    config.model.reset();
    config.reasoning.reset();
  } else {
    config.model = std::move(models);
  }
  return config;
}

AgentRuntimeSelectOption WithAgentModelPresentation(AgentRuntimeSelectOption option,
                                                    const pluginapi::AgentConnection& connection,
                                                    std::string_view model_id) {
  option.icon = connection.icon;
  option.monochrome = connection.monochrome;
  // The default stands in for a model the connection does not list and for one listed without a
  // family.
  std::string family_id = connection.default_model_family;
  for (const pluginapi::AgentModel& model : connection.models) {
    // A match with an empty family does not end the search, so a later entry with the same id may
    // still supply one.
    if (model.id == model_id && !model.family_id.empty()) {
      family_id = model.family_id;
      break;
    }
  }
  pluginapi::AgentModelFamily family;
  // An unknown family id leaves the family blank: the id is still copied to the option, with no
  // label and the connection's icon.
  if (auto it = connection.model_families.find(family_id); it != connection.model_families.end()) {
    family = it->second;
  }
  option.model_family_id = family_id;
  option.model_icon = family.icon;
  option.model_monochrome = family.monochrome;
  option.model_family_label = family.label;
  // Icon and monochrome flag are replaced as a pair, so the flag describes the icon actually
  // shown.
  if (family.icon.empty()) {
    option.model_icon = connection.icon;
    option.model_monochrome = connection.monochrome;
  }
  return option;
}

Result<pluginapi::AgentSelection> ResolveAgentModelRoute(std::string_view choice,
                                                         const AgentConnections& connections) {
  return pluginapi::ResolveAgentSelection(choice, connections);
}

const Error& ErrAgentModelNotChosen() {
  static const Error err = Sentinel(
      "未选择模型，请在设置或对话框的模型选择中选择一个模型 / No model is chosen; choose one in "
      "the model picker or in Settings",
      ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrAgentRuntimeRouteChanged() {
  // Built on the first call and returned by reference, so all callers share one value, which Is()
  // recognises inside a wrapping error.
  static const Error err = Sentinel("Agent runtime route change requires a new session");
  return err;
}

Error ValidateAgentRuntimeRoute(
    const std::optional<agentcontracts::AgentEngineBindingState>& binding,
    std::string_view runtime_route) {
  if (!binding.has_value()) return Error();
  // Both sides pass through the same rule, so " plugin-route " equals "plugin-route" and a blank
  // route equals "official". Case is not folded.
  auto route = [](std::string_view raw) {
    std::string trimmed = strings::TrimSpaceCopy(raw);
    return trimmed.empty() ? std::string("official") : trimmed;
  };
  const std::string current = route(binding->runtime_route);
  const std::string selected = route(runtime_route);
  if (current == selected) return Error();
  // %w keeps the sentinel detectable; the routes shown are the trimmed ones, with "official"
  // spelled out for a blank.
  return Errorf("%w: current session uses %s, selected model uses %s",
                ErrAgentRuntimeRouteChanged(), current, selected);
}

std::string AgentAttachmentKind(std::string_view kind, std::string_view mime_type) {
  const std::string given = strings::ToLowerASCII(strings::TrimSpace(kind));
  // A recognised kind wins even when the media type disagrees: " Video " with "image/png" gives
  // "video". An unrecognised one, such as "file", falls through to the media type.
  if (given == "image" || given == "video" || given == "audio" || given == "document" ||
      given == "other") {
    return given;
  }
  Result<std::string> parsed =
      pluvo::agent::internal::ParseMediaType(strings::TrimSpace(mime_type));
  // An unreadable media type is not an error here; the attachment just counts as "other".
  if (!parsed.ok()) return "other";
  const std::string& type = *parsed;
  if (strings::HasPrefix(type, "image/")) return "image";
  if (strings::HasPrefix(type, "video/")) return "video";
  if (strings::HasPrefix(type, "audio/")) return "audio";
  // The suffix tests admit types such as "application/vnd.api+json". They come after the prefix
  // tests, so "image/svg+xml" has already returned as "image".
  if (strings::HasPrefix(type, "text/") || type == "application/json" ||
      type == "application/ld+json" || type == "application/xml" ||
      type == "application/javascript" || strings::HasSuffix(type, "+json") ||
      strings::HasSuffix(type, "+xml")) {
    return "document";
  }
  return "other";
}

Result<std::vector<pluvo::agent::Attachment>> NormalizeAttachments(
    const std::vector<agentcontracts::AgentAttachment>& attachments) {
  std::vector<pluvo::agent::Attachment> out;
  out.reserve(attachments.size());
  for (const agentcontracts::AgentAttachment& given : attachments) {
    // The local file path becomes the storage key; the given URL is not carried over.
    out.push_back(pluvo::agent::Attachment{
        .referenced = given.referenced,
        .id = strings::TrimSpaceCopy(given.id),
        .name = strings::TrimSpaceCopy(given.name),
        .mime_type = platform::fsutil::CanonicalMIMEType(given.mime_type),
        .size_bytes = given.size_bytes,
        .kind = AgentAttachmentKind(given.kind, given.mime_type),
        .storage_key = strings::TrimSpaceCopy(given.file_path),
    });
  }
  // The list is checked in one piece because the limit on unreferenced attachments spans the
  // message. One refusal fails the whole call.
  Result<std::vector<pluvo::agent::Attachment>> checked = pluvo::agent::ValidateAttachments(out);
  if (!checked.ok()) return Errorf("validating Agent attachments: %w", checked.error());
  return checked;
}

}  // namespace pluvo::service::agentapp::engine
