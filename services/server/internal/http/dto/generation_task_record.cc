/*
 * Writes a task record to JSON from the record's own field list, so keys and order have one
 * source. Each field passes through WriteWireField, which handles the empty values that differ on
 * the wire and leaves the rest to the shared encoder.
 */
#include "services/server/internal/http/dto/generation_task_record.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

namespace pluvo::json {

namespace {

using Task = domain::generationrecords::GenerationTaskRecord;

// Matched by wire key, so renaming one of these keys in the record must be repeated here.
bool NullWhenEmpty(std::string_view name) {
  return name == "referenceUrls" || name == "referenceAssetIds" || name == "params" ||
         name == "assets";
}

template <typename M>
void WriteWireField(Writer& w, const Task& task, const FieldSpec<Task, M>& field) {
  const M& value = task.*(field.member);
  if constexpr (std::is_same_v<M, Value>) {
    // A null value falls through to the shared encoder.
    if (field.name == "sourceRefs" && !value.is_null() && value.get().empty()) return;
  } else if constexpr (requires { value.empty(); } && !std::is_same_v<M, std::string>) {
    // Strings also have empty(), so they are excluded by type.
    if (NullWhenEmpty(field.name) && value.empty()) {
      w.Key(field.name);
      w.Null();
      return;
    }
  }
  internal::EncodeField(w, task, field);
}

}  // namespace

void Codec<http::dto::GenerationTaskRecord>::Write(Writer& w,
                                                   const http::dto::GenerationTaskRecord& v) {
  w.BeginObject();
  // The comma fold runs left to right, which keeps the wire order.
  std::apply([&](const auto&... field) { (WriteWireField(w, v.task, field), ...); },
             Task::kJsonFields);
  w.EndObject();
}

}  // namespace pluvo::json

namespace pluvo::http::dto {

GenerationTaskRecord GenerationTaskRecordFromDomain(
    const domain::generationrecords::GenerationTaskRecord& task) {
  return GenerationTaskRecord{.task = task};
}

}  // namespace pluvo::http::dto
