// Small rules over the generation records: the plug-in execution id a task may carry, the
// resource types an output can be selected as, the server's reserved parameter keys, and the
// decoding of a stored record's JSON columns.
//
//   task.params[std::string(kParamPluginExecution)] =
//       nlohmann::ordered_json(ExecutionPrefix(task.id) + "7");
//   if (ExecutionID(task).empty()) { /* never resume another task's execution */ }
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::domain::generationrecords {

// What a generated asset is for when it is selected into a project.
inline constexpr std::string_view kResourceTypeProp = "prop";
inline constexpr std::string_view kResourceTypeScene = "scene";
inline constexpr std::string_view kResourceTypeCharacter = "character";
inline constexpr std::string_view kResourceTypeStoryboard = "storyboard";

// The server's own bookkeeping in a task's params. Route parameters never use the prefix;
// task lists sent to clients leave these keys out, apart from the presentation.
inline constexpr std::string_view kReservedParamPrefix = "_quorvel_";
inline constexpr std::string_view kParamPluginExecution = "_quorvel_plugin_execution";
inline constexpr std::string_view kParamPluginResult = "_quorvel_plugin_result";
// {"executionId", "id"}: the id under which the provider of a synchronous run reads its
// result again, once the remote side has the request.
inline constexpr std::string_view kParamPluginResume = "_quorvel_plugin_resume";
inline constexpr std::string_view kParamPluginAsync = "_quorvel_plugin_async";
// The provider request of a synchronous run until its call starts: a run that a stop, a lost
// lease or a lost process left unsent starts again from it.
inline constexpr std::string_view kParamPluginRequest = "_quorvel_plugin_request";
inline constexpr std::string_view kParamPluginTextStream = "_quorvel_plugin_text_stream";
inline constexpr std::string_view kParamAssetTitle = "_quorvel_asset_title";
inline constexpr std::string_view kParamReferenceItems = "_quorvel_reference_items";
inline constexpr std::string_view kParamReferenceBindings = "_quorvel_reference_bindings";
inline constexpr std::string_view kParamTextPurpose = "_quorvel_text_purpose";
inline constexpr std::string_view kParamTextContext = "_quorvel_text_context";
inline constexpr std::string_view kParamRequestDetails = "_quorvel_request_details";
inline constexpr std::string_view kParamPresentation = "_quorvel_presentation";

// "gpx-", the first 8 bytes of the SHA-256 digest of the task id in lower-case hex, and "-".
std::string ExecutionPrefix(std::string_view task_id);

// The task's plug-in execution id when it is text that begins with the task's own prefix;
// otherwise empty, so an id copied from another task is never taken.
std::string ExecutionID(const GenerationTaskRecord& task);

// The trimmed text when it is exactly one of the resource types; otherwise empty.
std::string SelectedResourceType(std::string_view text);
std::string ResourceTypeForRequest(const GenerationMessageRequest& request);

// The trimmed text stored under key; empty when the key is absent or its value is not text.
std::string StringFromGenerationParam(const GenerationParams& params, std::string_view key);

// Decodes a JSON column of a stored generation record into target. Blank text is null,
// which leaves the target empty; keys a newer build wrote are ignored. Fails with
// "decoding generation task json: " and the decoder's error.
Error DecodeGenerationJSON(std::string_view stored, std::vector<ContentSourceRef>* target);
Error DecodeGenerationJSON(std::string_view stored, std::map<std::string, json::Value>* target);
Error DecodeGenerationJSON(std::string_view stored,
                           std::map<std::string, std::map<std::string, json::Value>>* target);
Error DecodeGenerationJSON(std::string_view stored, std::map<std::string, std::string>* target);

}  // namespace pluvo::domain::generationrecords
