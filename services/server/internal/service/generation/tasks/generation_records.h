// The generation records the task store reads and writes: a task with its assets, usage
// and attempts, a conversation with its summary and a project's selected asset as clients
// see it. Times are RFC 3339 text; params hold JSON values by key. Each record's JSON form
// is declared with it; owner accounts and the default-selection switch never leave the
// server, and params are written with their keys sorted so equal records give equal bytes.
//
//   GenerationTaskRecord task{.id = "t1", .kind = "image", .status = "queued"};
//   task.reference_urls = {"https://example.com/a.png"};
//   PLUVO_ASSIGN_OR_RETURN(std::string body, json::MarshalChecked(task));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::service::generation::tasks {

// The task and its parts are the domain's records, shared by the store, the service and the
// handlers.
using domain::generationrecords::GenerationAsset;
using domain::generationrecords::GenerationParams;
using domain::generationrecords::GenerationTaskAttemptRecord;
using domain::generationrecords::GenerationTaskRecord;
using domain::generationrecords::GenerationUsage;

// A conversation is the domain's record too.
using domain::generationrecords::GenerationConversationRecord;

// A project's selected asset is the domain's record too.
using domain::generationrecords::SelectedGenerationAssetRecord;

}  // namespace pluvo::service::generation::tasks
