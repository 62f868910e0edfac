// Health: the answer to GET /api/v1/health, which every client asks first. It names the
// server that answers (storage layout, build, protocol, database compatibility, origin,
// port) and says whether it is ready; it is mounted in both routers, so it answers in
// every application state.
//
//   Health health = NewHealth([&app] { return app.ReadinessError(); }, identity);
//   root.Get("/api/v1/health", [health](auto& req, auto& w) { health.HandleHealth(req, w); });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/repository/resources/compatibility.h"
#include "services/server/internal/service/workspace/desktop_storage.h"

namespace pluvo::http::system {

inline constexpr std::string_view kNotReadyMessage = "服务尚未就绪";

// The build's compatibility record in the health answer's form: the migration chain and
// its digest are left out when empty.
struct HealthDatabaseCompatibility : repository::resources::DatabaseCompatibility {
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("migrationFromVersions", &HealthDatabaseCompatibility::migration_from_versions,
                  json::kOmitEmpty),
      json::Field("migrationPlanDigest", &HealthDatabaseCompatibility::migration_plan_digest,
                  json::kOmitEmpty),
      json::Field("version", &HealthDatabaseCompatibility::version),
      json::Field("minimumReadableVersion", &HealthDatabaseCompatibility::minimum_readable_version),
      json::Field("maximumReadableVersion",
                  &HealthDatabaseCompatibility::maximum_readable_version));
};

// Filled once at start-up.
struct HealthIdentity {
  service::workspace::DesktopStorage storage;
  std::string runtime_version;
  std::string build_id;
  int64_t protocol_major = 0;
  HealthDatabaseCompatibility database;
  std::string origin;
  int64_t port = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("storage", &HealthIdentity::storage),
      json::Field("runtimeVersion", &HealthIdentity::runtime_version),
      json::Field("buildId", &HealthIdentity::build_id),
      json::Field("protocolMajor", &HealthIdentity::protocol_major),
      json::Field("database", &HealthIdentity::database),
      json::Field("origin", &HealthIdentity::origin), json::Field("port", &HealthIdentity::port));
};

// No error means ready.
using ReadinessFunc = std::function<Error()>;

class Health {
 public:
  Health(ReadinessFunc readiness, HealthIdentity identity)
      : readiness_(std::move(readiness)), identity_(std::move(identity)) {}

  // 200 with the health object while ready; 503 with it, "ready": false and the
  // readiness error's public text (else "服务尚未就绪") otherwise.
  void HandleHealth(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  ReadinessFunc readiness_;
  HealthIdentity identity_;
};

[[nodiscard]] Health NewHealth(ReadinessFunc readiness, HealthIdentity identity);

}  // namespace pluvo::http::system
