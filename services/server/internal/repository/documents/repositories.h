// Repositories of the document tables: tool approvals, sections and their versions, relations,
// contents. Each repository holds the database handle it was built with.
#pragma once

#include "services/server/internal/repository/documents/approval_repository.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/documents/relation_repository.h"
#include "services/server/internal/repository/documents/section_repository.h"
#include "services/server/internal/repository/documents/section_version_repository.h"
