// ServiceID and ModuleID: the text ids of services and modules, kept apart by type.
// ServiceKey<T>: a service id that also fixes the type T of the value bound under it.
//
//   const auto kDatabaseKey = kernel::NewServiceKey<std::shared_ptr<Resources>>("pluvo.database");
//   kernel::ModuleID id = "database";
//   pluvo::Sprintf("module %s", id);   // ids format as their text
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace pluvo::kernel {

template <typename Tag>
class TextID {
 public:
  TextID() = default;
  TextID(std::string id) : id_(std::move(id)) {}  // NOLINT: ids are plain text
  TextID(std::string_view id) : id_(id) {}        // NOLINT
  TextID(const char* id) : id_(id ? id : "") {}   // NOLINT

  const std::string& String() const { return id_; }
  std::string ToString() const { return id_; }  // lets Sprintf print the id

  auto operator<=>(const TextID&) const = default;
  bool operator==(const TextID&) const = default;

 private:
  std::string id_;
};

struct ServiceIDTag {};
struct ModuleIDTag {};
using ServiceID = TextID<ServiceIDTag>;
using ModuleID = TextID<ModuleIDTag>;

template <typename T>
class ServiceKey {
 public:
  explicit ServiceKey(ServiceID id) : id_(std::move(id)) {}
  const ServiceID& ID() const { return id_; }

 private:
  ServiceID id_;
};

template <typename T>
ServiceKey<T> NewServiceKey(ServiceID id) {
  return ServiceKey<T>(std::move(id));
}

}  // namespace pluvo::kernel
