// A generation task as the API writes it: the task store's record under the same keys in the
// same order. Only the empty forms differ on the wire, so the wire type is a view with its own
// writer rather than a second list of fields. The owning account and the default-selection
// switch are not among the record's JSON fields, so they cannot leave the server whatever a
// handler does.
//
//   dto::GenerationTasksResponse body;  // generation_listings.h
//   for (const auto& task : tasks) body.tasks.push_back(dto::GenerationTaskRecordFromDomain(task));
//   response::OK(req, w, body);
#pragma once

#include <string_view>
#include <tuple>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::http::dto {

// The store keeps an absent reference list, params map or asset list as an empty one; the
// wire writes it as null. The store also keeps "no pack releases" as an empty list, which is
// left out here as the key's other empty values are.
struct GenerationTaskRecord {
  domain::generationrecords::GenerationTaskRecord task;
};

[[nodiscard]] GenerationTaskRecord GenerationTaskRecordFromDomain(
    const domain::generationrecords::GenerationTaskRecord& task);

}  // namespace pluvo::http::dto

namespace pluvo::json {

template <>
struct Codec<http::dto::GenerationTaskRecord> {
  static void Write(Writer& w, const http::dto::GenerationTaskRecord& v);
};

}  // namespace pluvo::json
