/*
 * Copies the listing fields out of a const state, which stays intact for its caller; the document
 * vector becomes SharedDocuments on assignment, and operation_log is the one field dropped.
 */
#include "services/server/internal/service/documentrecords/workspace_state.h"

namespace pluvo::service::documentrecords {

WorkspaceDocumentsResponse WorkspaceDocumentsFromState(const WorkspaceStateResponse& state) {
  WorkspaceDocumentsResponse out;
  out.document_write_enabled = state.document_write_enabled;
  out.workspace_dir = state.workspace_dir;
  out.project_id = state.project_id;
  out.documents = state.documents;
  out.folders = state.folders;
  out.assets = state.assets;
  return out;
}

}  // namespace pluvo::service::documentrecords
