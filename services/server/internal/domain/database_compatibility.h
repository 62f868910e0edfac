// DatabaseCompatibility: which database versions this build reads and migrates, as the
// storage layer works it out and the health answer and the sidecar's identity line show it.
// The migration chain and its digest are left out of the answer when empty.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::domain {

struct DatabaseCompatibility {
  std::vector<int64_t> migration_from_versions;
  std::string migration_plan_digest;
  int64_t version = 0;
  int64_t minimum_readable_version = 0;
  int64_t maximum_readable_version = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("migrationFromVersions", &DatabaseCompatibility::migration_from_versions,
                  json::kOmitEmpty),
      json::Field("migrationPlanDigest", &DatabaseCompatibility::migration_plan_digest,
                  json::kOmitEmpty),
      json::Field("version", &DatabaseCompatibility::version),
      json::Field("minimumReadableVersion", &DatabaseCompatibility::minimum_readable_version),
      json::Field("maximumReadableVersion", &DatabaseCompatibility::maximum_readable_version));
};

}  // namespace pluvo::domain
