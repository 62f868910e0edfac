// The database engines the data layer speaks to.
#pragma once

#include <string_view>

namespace pluvo::sqldb {

enum class Engine { kSQLite, kPostgres };

constexpr std::string_view EngineName(Engine engine) {
  return engine == Engine::kSQLite ? "sqlite" : "postgres";
}

}  // namespace pluvo::sqldb
