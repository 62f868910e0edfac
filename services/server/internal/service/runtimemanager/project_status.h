// The pieces a runtime project's status is built from: an installation copied into it, the
// loopback endpoint of the project's primary service and the page the project opens there,
// and the tail of a service log.
//
//   ApplyRuntimeInstallation(status, installation);        // installState, operation, ...
//   status.open_url = RuntimeProjectOpenURL(instance, project);
//   auto [bytes, truncated] = *ReadRuntimeLogTail(fd.get(), kRuntimeLogTailLimit);
#pragma once

#include <string>
#include <utility>

#include "packages/base/result.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/records/installation.h"
#include "packages/runtime/services/instances.h"
#include "services/server/internal/service/runtimemanager/status.h"

namespace pluvo::service::runtimemanager {

// Copies the installation's state, progress, history, steps, logs and error into the status
// and makes it the status's operation; installing while it is queued or running and not a
// removal.
void ApplyRuntimeInstallation(RuntimeProjectStatus& status,
                              const runtime::records::Installation& installation);

// The primary service's endpoint when the instance is running and it is a plain loopback
// http URL, without a trailing "/"; empty otherwise.
std::string PrimaryServiceEndpoint(const runtime::services::ServiceInstance& instance,
                                   const runtime::catalog::CatalogProject& project);

// The primary endpoint with the project's relative open path and its query; empty without
// an endpoint or an open path, or for an open path with a scheme, host, user or fragment.
std::string RuntimeProjectOpenURL(const runtime::services::ServiceInstance& instance,
                                  const runtime::catalog::CatalogProject& project);

// The last limit bytes of what fd reads from its current offset to its end, and whether
// more came before them. A file is read from its tail; a pipe in chunks of 32 KiB.
Result<std::pair<std::string, bool>> ReadRuntimeLogTail(int fd, size_t limit);

// The text of a log tail: valid UTF-8 (invalid sequences as U+FFFD) and, when truncated,
// starting after the first line feed.
std::string RuntimeLogText(std::string_view tail, bool truncated);

}  // namespace pluvo::service::runtimemanager
