// The stored form of one durable task: the execution row with its derived flags and the
// payload row, and the checks a stored pair must pass before it is handed out again. A pair
// that fails any check is refused whole and left as it is.
//
//   PLUVO_ASSIGN_OR_RETURN(EncodedExecution rows, EncodeExecution(task));
//   PLUVO_ASSIGN_OR_RETURN(tasks::Task back, DecodeExecution(rows.execution, &rows.payload));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/tasks/task.h"
#include "services/server/internal/repository/generationplugins/models.h"

namespace pluvo::repository::generationplugins {

// What the three JSON texts of one execution may hold together.
inline constexpr size_t kMaxExecutionBytes = 268435456;

// "invalid plugin execution record; original data preserved": a stored row failed a check.
const Error& ErrInvalidExecutionRecord();

struct EncodedExecution {
  Model execution;
  PayloadModel payload;
};

// Lowercase hex SHA-256 of result_json, one 0x00 byte, then pending_json.
std::string PayloadDigest(std::string_view result_json, std::string_view pending_json);

Result<EncodedExecution> EncodeExecution(const generationengine::tasks::Task& task);

// payload is null when the execution has no payload row.
Result<generationengine::tasks::Task> DecodeExecution(const Model& execution,
                                                      const PayloadModel* payload);

}  // namespace pluvo::repository::generationplugins
