// The registered PostgreSQL schema steps, oldest first, one entry each: the statement file a
// step adds, embedded by the repository (../CMakeLists.txt). Version n is made of the first n
// files, so the current version is their count, typed nowhere else: a new step's entry is the
// one place that moves it.
//
//   for (std::string_view file : repository::kPostgresSchemaSteps) { /* "postgres/v1.json" */ }
//   if (version == repository::kPostgresSchemaVersion) { /* current */ }
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

namespace pluvo::repository {

inline constexpr std::string_view kPostgresSchemaSteps[] = {
    "postgres/v1.json",  "postgres/v2.json",  "postgres/v3.json",  "postgres/v4.json",
    "postgres/v5.json",  "postgres/v6.json",  "postgres/v7.json",  "postgres/v8.json",
    "postgres/v9.json",  "postgres/v10.json", "postgres/v11.json", "postgres/v12.json",
    "postgres/v13.json", "postgres/v14.json",
};

inline constexpr int64_t kPostgresSchemaVersion = std::size(kPostgresSchemaSteps);

}  // namespace pluvo::repository
