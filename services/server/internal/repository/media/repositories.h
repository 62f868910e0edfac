// Repositories of media assets and project reference assets (not account-scoped when built).
#pragma once

#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/repository/media/project_asset_repository.h"
