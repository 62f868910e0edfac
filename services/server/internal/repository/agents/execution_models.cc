/*
 * Fills the empty fields of a row before it is written, with one overload per row type. Each
 * overload passes those of its fields that have a default to small helpers, which write only into
 * an empty string, a zero integer or a zero time. A value the caller has set therefore survives,
 * and a second pass over a filled row changes nothing. Nothing here reads a clock or the database:
 * the caller supplies the time.
 */
#include "services/server/internal/repository/agents/execution_models.h"

namespace pluvo::repository::agents {
namespace {

// Tests for zero length, not for blanks, so a status of one space counts as set and is kept.
void Default(std::string* field, const char* value) {
  if (field->empty()) *field = value;
}
// An explicit 0 looks the same as an unset field: a row handed over with revision 0 comes out with
// revision 1.
void Default(uint64_t* field, uint64_t value) {
  if (*field == 0) *field = value;
}
void Stamp(Time* field, Time now) {
  if (field->IsZero()) *field = now;
}

}  // namespace

void FillInsertDefaults(AgentWorkflowModel* row, Time now) {
  Default(&row->status, "active");
  Default(&row->goal_json, "{}");
  Default(&row->plan_json, "{}");
  Default(&row->revision, 1);
  Stamp(&row->created_at, now);
  Stamp(&row->updated_at, now);
}

void FillInsertDefaults(AgentTaskModel* row, Time now) {
  Default(&row->role, "child");
  Default(&row->status, "pending");
  Default(&row->revision, 1);
  Default(&row->metadata_json, "{}");
  Stamp(&row->created_at, now);
  Stamp(&row->updated_at, now);
}

void FillInsertDefaults(AgentInvocationModel* row, Time now) {
  Default(&row->status, "pending");
  Default(&row->revision, 1);
  Default(&row->metadata_json, "{}");
  Stamp(&row->created_at, now);
  Stamp(&row->updated_at, now);
}

void FillInsertDefaults(AgentArtifactModel* row, Time now) {
  Default(&row->version, 1);
  Default(&row->kind, "other");
  Default(&row->status, "draft");
  Default(&row->metadata_json, "{}");
  Stamp(&row->created_at, now);
  Stamp(&row->updated_at, now);
}

// Leaves sequence and payload_json as they are, so a caller that forgets them gets 0 and an empty
// string.
void FillInsertDefaults(AgentWorkflowEventModel* row, Time now) {
  Default(&row->event_version, 1);
  Stamp(&row->created_at, now);
}

void FillInsertDefaults(AgentRootProposalModel* row, Time now) {
  Default(&row->authenticated_origin_json, "{}");
  Default(&row->status, "pending");
  Stamp(&row->proposed_at, now);
}

void FillInsertDefaults(AgentRootFinalDeliveryModel* row, Time now) {
  Default(&row->phase, "pending");
  Default(&row->revision, 1);
  Stamp(&row->created_at, now);
}

void FillInsertDefaults(AgentWorkflowHandoffModel* row, Time now) {
  Default(&row->handoff_summary_json, "{}");
  Default(&row->original_user_message_json, "{}");
  Default(&row->status, "pending");
  Default(&row->revision, 1);
  Stamp(&row->created_at, now);
}

void FillInsertDefaults(AgentQueuedInputModel* row, Time now) {
  Default(&row->display_phase, "pending");
  Default(&row->status, "pending");
  Default(&row->revision, 1);
  Stamp(&row->accepted_at, now);
}

}  // namespace pluvo::repository::agents
