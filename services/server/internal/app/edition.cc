#include "services/server/internal/app/edition.h"

#include <string>
#include <utility>

#include "packages/base/format.h"

namespace pluvo::app {

namespace {

constexpr size_t kMaxEditionNameBytes = 64;

bool ValidEditionName(const std::string& name) {
  if (name.empty() || name.size() > kMaxEditionNameBytes) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<http::router::RuntimeExtension> CompiledEditionExtension() { return nullptr; }

Error ConfigureEdition(Config* config, std::shared_ptr<http::router::RuntimeExtension> edition) {
  if (config == nullptr || edition == nullptr) return Error();
  const std::string name = edition->Identity().name;
  if (!ValidEditionName(name)) {
    return Errorf("invalid edition identity %q", name);
  }
  config->runtime_extensions.push_back(std::move(edition));
  return Error();
}

}  // namespace pluvo::app
