// The atomic capabilities the web client can offer (audio, image, video and text
// generation), each linked to the generation routes of its kind and available when one of
// those routes is configured.
//
//   capability::Registry registry(catalog_routes);
//   capability::Service capabilities(&registry, route_configured);
//   std::vector<CapabilityRecord> records = capabilities.ListCapabilities();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::service::capability {

struct AtomicCapability {
  std::string id;
  std::string name;
  std::string description;
  std::string kind;
  std::string category;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> related_routes;
  std::string status;
  std::string icon;
  std::string surface;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AtomicCapability::id), json::Field("name", &AtomicCapability::name),
      json::Field("description", &AtomicCapability::description),
      json::Field("kind", &AtomicCapability::kind, json::kOmitEmpty),
      json::Field("category", &AtomicCapability::category),
      json::Field("inputs", &AtomicCapability::inputs),
      json::Field("outputs", &AtomicCapability::outputs),
      json::Field("relatedRoutes", &AtomicCapability::related_routes),
      json::Field("status", &AtomicCapability::status),
      json::Field("icon", &AtomicCapability::icon),
      json::Field("surface", &AtomicCapability::surface));
};

struct CapabilityRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string kind;
  std::string category;
  std::string icon;
  std::string surface;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> related_routes;
  std::string status;
  bool available = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CapabilityRecord::id), json::Field("name", &CapabilityRecord::name),
      json::Field("description", &CapabilityRecord::description),
      json::Field("kind", &CapabilityRecord::kind), json::Field("category", &CapabilityRecord::category),
      json::Field("icon", &CapabilityRecord::icon), json::Field("surface", &CapabilityRecord::surface),
      json::Field("inputs", &CapabilityRecord::inputs),
      json::Field("outputs", &CapabilityRecord::outputs),
      json::Field("relatedRoutes", &CapabilityRecord::related_routes),
      json::Field("status", &CapabilityRecord::status),
      json::Field("available", &CapabilityRecord::available));
};

struct CapabilityManifestResponse {
  std::vector<CapabilityRecord> capabilities;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("capabilities", &CapabilityManifestResponse::capabilities));
};

// One route of the merged generation model catalog.
struct CatalogRoute {
  std::string id;
  std::string kind;
};
// The catalog's routes in catalog order; null means no catalog.
using CatalogRouteSource = std::function<std::vector<CatalogRoute>()>;
// Whether a generation route is configured.
using RoutePredicate = std::function<bool(const std::string& route_id)>;

// The four built-in capabilities, in their listing order.
[[nodiscard]] std::vector<AtomicCapability> StaticCapabilities();

class Registry {
 public:
  explicit Registry(CatalogRouteSource routes, std::vector<AtomicCapability> capabilities =
                                                   StaticCapabilities())
      : routes_(std::move(routes)), capabilities_(std::move(capabilities)) {}

  // Copies of the capabilities; generation ones carry the catalog routes of their kind.
  [[nodiscard]] std::vector<AtomicCapability> List() const;
  [[nodiscard]] std::optional<AtomicCapability> Get(std::string_view id) const;
  // Empty criteria match everything.
  [[nodiscard]] std::vector<AtomicCapability> Filter(std::string_view category,
                                                     std::string_view status,
                                                     std::string_view kind) const;

 private:
  CatalogRouteSource routes_;
  std::vector<AtomicCapability> capabilities_;
};

class Service {
 public:
  Service(std::shared_ptr<const Registry> registry, RoutePredicate configured)
      : registry_(std::move(registry)), configured_(std::move(configured)) {}

  [[nodiscard]] std::vector<CapabilityRecord> ListCapabilities() const;

 private:
  std::shared_ptr<const Registry> registry_;
  RoutePredicate configured_;
};

}  // namespace pluvo::service::capability
