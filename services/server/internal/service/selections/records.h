// The selection card as the web client receives it, and the body of a decision on it.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::selections {

struct Option {
  std::string id;
  std::string label;
  std::string description;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Option::id), json::Field("label", &Option::label),
                      json::Field("description", &Option::description, json::kOmitEmpty));
};

// The reference choices confirmed with a generation plan.
struct GenerationReferenceSnapshot {
  std::string item_id;
  std::vector<std::string> reference_asset_ids;
  json::Value reference_bindings;
  std::vector<std::string> reference_urls;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("itemId", &GenerationReferenceSnapshot::item_id),
      json::Field("referenceAssetIds", &GenerationReferenceSnapshot::reference_asset_ids,
                  json::kOmitEmpty),
      json::Field("referenceBindings", &GenerationReferenceSnapshot::reference_bindings,
                  json::kOmitEmpty),
      json::Field("referenceUrls", &GenerationReferenceSnapshot::reference_urls, json::kOmitEmpty));
};

// The answer on a card; the confirmed references stay on the server.
struct Decision {
  std::string option_id;
  std::string custom_text;
  bool cancelled = false;
  json::Value values;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("optionId", &Decision::option_id, json::kOmitEmpty),
                      json::Field("customText", &Decision::custom_text, json::kOmitEmpty),
                      json::Field("cancelled", &Decision::cancelled, json::kOmitEmpty),
                      json::Field("values", &Decision::values, json::kOmitEmpty));
};

struct DecisionRequest {
  std::string option_id;
  std::string custom_text;
  bool cancelled = false;
  json::Value values;
  std::vector<GenerationReferenceSnapshot> generation_references;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("optionId", &DecisionRequest::option_id, json::kOmitEmpty),
                      json::Field("customText", &DecisionRequest::custom_text, json::kOmitEmpty),
                      json::Field("cancelled", &DecisionRequest::cancelled, json::kOmitEmpty),
                      json::Field("values", &DecisionRequest::values, json::kOmitEmpty),
                      json::Field("generationReferences", &DecisionRequest::generation_references,
                                  json::kOmitEmpty));
};

// One card. Fields and intent are shown as stored.
struct Record {
  std::string id;
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::string kind;
  std::string title;
  std::string prompt;
  std::vector<Option> options;
  std::vector<json::Value> fields;
  std::optional<json::Value> intent;
  bool allow_custom = false;
  std::string status;
  std::optional<Decision> decision;
  std::string created_at;
  std::string decided_at;
  std::string expires_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Record::id),
      json::Field("projectId", &Record::project_id, json::kOmitEmpty),
      json::Field("sessionId", &Record::session_id, json::kOmitEmpty),
      json::Field("runId", &Record::run_id, json::kOmitEmpty),
      json::Field("kind", &Record::kind, json::kOmitEmpty), json::Field("title", &Record::title),
      json::Field("prompt", &Record::prompt, json::kOmitEmpty),
      json::Field("options", &Record::options),
      json::Field("fields", &Record::fields, json::kOmitEmpty),
      json::Field("intent", &Record::intent, json::kOmitEmpty),
      json::Field("allowCustom", &Record::allow_custom), json::Field("status", &Record::status),
      json::Field("decision", &Record::decision, json::kOmitEmpty),
      json::Field("createdAt", &Record::created_at),
      json::Field("decidedAt", &Record::decided_at, json::kOmitEmpty),
      json::Field("expiresAt", &Record::expires_at, json::kOmitEmpty));
};

}  // namespace pluvo::service::selections
