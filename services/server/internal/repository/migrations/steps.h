// The operations of the registered schema steps, each named after its two versions. They
// all share the contract of step.h; the ones that convert stored data say what they
// convert and how they refuse.
//
//   PLUVO_TRY(migrations::ApplyV14ToV15(ctx, tx, "workspace"));
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::migrations {

// Adds configuration_id to agent_session_state and execution_json to agent_runs.
Error ApplyV3ToV4(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Workflow canvases to graph schema 2, flow run inputs to collection values.
Error ApplyV4ToV5(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates workflow_flow_snapshots and its immutability trigger.
Error ApplyV5ToV6(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Splits canvas media collections into single media nodes.
Error ApplyV6ToV7(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Adds display nodes for the outputs of flow nodes.
Error ApplyV7ToV8(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Lets flow runs and snapshots carry definitions of version 1 and 2.
Error ApplyV8ToV9(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates the Feishu tables.
Error ApplyV9ToV10(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Checks every plug-in execution and moves its payload to format 3.
Error ApplyV10ToV11(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Gives the executions of the listed model routes a route-level queue.
Error ApplyV11ToV12(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates the generation cost tables.
Error ApplyV12ToV13(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates the agent message queue tables.
Error ApplyV13ToV14(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Refuses while old work is active; adds the project storage mode.
Error ApplyV14ToV15(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates document_contents.
Error ApplyV15ToV16(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Accepts snapshots of schema version 2; creates document_folders.
Error ApplyV16ToV17(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates asset_library_uploads and asset_library_projects.
Error ApplyV17ToV18(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates the independent asset library and moves the legacy catalog into it.
Error ApplyV18ToV19(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Project-owned placement with per-project copies of the used categories.
Error ApplyV19ToV20(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Accepts snapshots of schema version 3.
Error ApplyV20ToV21(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Owner account of projects.
Error ApplyV21ToV22(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Owner account of library assets.
Error ApplyV22ToV23(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Owner account of agent sessions.
Error ApplyV23ToV24(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Owner account of the generation tables; per-account generation preferences in the
// settings tables. The only step that changes a settings database.
Error ApplyV24ToV25(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates generation_task_stream_pieces.
Error ApplyV25ToV26(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates the index that covers a project's document listing.
Error ApplyV26ToV27(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Rebuilds the index of a document's sections with their status.
Error ApplyV27ToV28(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates the index of the library's metadata queue and counts the metadata-only moves of
// each library revision apart.
Error ApplyV28ToV29(const Context& ctx, sqldb::Handle& tx, std::string_view role);
// Creates the index of a document's section history.
Error ApplyV29ToV30(const Context& ctx, sqldb::Handle& tx, std::string_view role);

}  // namespace pluvo::repository::migrations
