// One line of a conversation's transcript.jsonl: a user or assistant turn, its text, status,
// assets and the library paths of its side files, in this order of keys.
//
//   StudioTranscriptEntry turn{.role = "user", .kind = "image", .content = request.prompt};
//   transcripts.Append(conversation, std::move(turn));
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::service::generation::transcripts {

struct StudioTranscriptEntry {
  std::string id;    // filled when empty: never empty once written
  std::string role;  // "user" or "assistant"
  std::string kind;
  std::string content;
  std::string status;
  std::vector<domain::generationrecords::GenerationAsset> assets;
  std::vector<std::string> files;  // relative library paths of this turn's side files
  std::string created_at;          // filled when empty

  using E = StudioTranscriptEntry;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &E::id, json::kOmitEmpty), json::Field("role", &E::role),
      json::Field("kind", &E::kind), json::Field("content", &E::content, json::kOmitEmpty),
      json::Field("status", &E::status, json::kOmitEmpty),
      json::Field("assets", &E::assets, json::kOmitEmpty),
      json::Field("files", &E::files, json::kOmitEmpty), json::Field("createdAt", &E::created_at));
};

}  // namespace pluvo::service::generation::transcripts
