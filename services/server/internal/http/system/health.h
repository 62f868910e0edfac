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
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/domain/database_compatibility.h"
#include "services/server/internal/service/workspacepaths/desktop_storage.h"

namespace pluvo::http::system {

inline constexpr std::string_view kNotReadyMessage = "服务尚未就绪";

// The build's database compatibility record, as the health answer shows it.
using HealthDatabaseCompatibility = domain::DatabaseCompatibility;

// Filled once at start-up.
struct HealthIdentity {
  service::workspacepaths::DesktopStorage storage;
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
// The user-facing text a readiness error carries, else empty. The application fills it
// from the layer whose errors carry such text (the storage layer's unsupported database
// version); without one, no error has a public text.
using PublicMessageFunc = std::function<std::string(const Error&)>;

// In the web target the route is open to any browser, which has no use for the desktop
// shell's storage layout nor the address the server binds behind its front: the answer
// then carries the build, protocol, database compatibility and readiness only.
class Health {
 public:
  Health(ReadinessFunc readiness, HealthIdentity identity, PublicMessageFunc public_message = {},
         bool web_target = false)
      : readiness_(std::move(readiness)),
        identity_(std::move(identity)),
        public_message_(std::move(public_message)),
        web_target_(web_target) {}

  // 200 with the health object while ready; 503 with it, "ready": false and the
  // readiness error's public text (else "服务尚未就绪") otherwise.
  void HandleHealth(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  template <typename Described>
  void Answer(httpserver::Request& req, httpserver::ResponseWriter& w,
              const Error& not_ready) const;

  ReadinessFunc readiness_;
  HealthIdentity identity_;
  PublicMessageFunc public_message_;
  bool web_target_ = false;
};

[[nodiscard]] Health NewHealth(ReadinessFunc readiness, HealthIdentity identity,
                               PublicMessageFunc public_message = {}, bool web_target = false);

}  // namespace pluvo::http::system
