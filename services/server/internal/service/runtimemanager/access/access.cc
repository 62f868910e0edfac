#include "services/server/internal/service/runtimemanager/access/access.h"
