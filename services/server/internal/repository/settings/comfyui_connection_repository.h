// ComfyUIConnectionRepository: the user's ComfyUI server connections
// (`comfyui_connections`), one per base URL, for the ComfyUI connection service.
//
//   settings::ComfyUIConnectionRepository connections(db);
//   PLUVO_TRY(connections.UpsertComfyUIConnection(row));   // keeps created_at of an existing id
//   PLUVO_ASSIGN_OR_RETURN(settings::ComfyUIConnectionModel c,
//                          connections.GetComfyUIConnection("local"));
//   PLUVO_ASSIGN_OR_RETURN(bool deleted, connections.DeleteComfyUIConnection("local"));
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/settings/models.h"

namespace pluvo::repository::settings {

class ComfyUIConnectionRepository {
 public:
  explicit ComfyUIConnectionRepository(std::shared_ptr<sqldb::Handle> db);

  // Ordered by created_at, then id ("listing ComfyUI connections: %w").
  [[nodiscard]] Result<std::vector<ComfyUIConnectionModel>> ListComfyUIConnections() const;
  // The row of the trimmed id; sqldb::ErrRecordNotFound() itself when there is none
  // ("getting ComfyUI connection: %w" for other failures).
  [[nodiscard]] Result<ComfyUIConnectionModel> GetComfyUIConnection(std::string_view id) const;
  // Inserts the row (id as given, zero times become now) or, for an existing id, replaces
  // name, base_url, enabled, max_concurrency and updated_at. A second connection with the
  // same base URL is refused ("upserting ComfyUI connection: %w").
  [[nodiscard]] Error UpsertComfyUIConnection(const ComfyUIConnectionModel& connection);
  // Whether a row of the trimmed id was removed ("deleting ComfyUI connection: %w").
  [[nodiscard]] Result<bool> DeleteComfyUIConnection(std::string_view id);

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::settings
