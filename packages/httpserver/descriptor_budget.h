// DescriptorBudget: how many connections a server may keep open. Every connection and
// every event stream is a socket, so the soft limit of open files is raised toward the hard
// one; when no bound is configured, the connections take what the descriptors allow, up
// to a ceiling, beside a share for streams and a reserve for files, pipes and database
// connections. Internal to the server.
//
//   size_t places = RaiseDescriptorLimit(options.max_connections, options.max_streams);
#pragma once

#include <cstddef>
#include <cstdint>

namespace pluvo::httpserver::internal {

// Descriptors kept for what is not a client socket: files, pipes, databases.
inline constexpr uint64_t kOtherDescriptors = 1024;
// The most connections a server keeps open when none is configured.
inline constexpr size_t kDefaultConnectionCeiling = 16384;
// The fewest, however few descriptors there are.
inline constexpr size_t kDefaultConnectionFloor = 64;

// The connections a server keeps open when none is configured, for a soft limit of
// `descriptors` open files (0: unlimited).
size_t DefaultMaxConnections(uint64_t descriptors, size_t max_streams);

// Raises the soft limit of open files, within the hard one, to fit max_connections
// connections (0: the default ceiling), max_streams streams and the reserve; gives the
// connections to keep: max_connections when set, else the default for the limit reached.
size_t RaiseDescriptorLimit(size_t max_connections, size_t max_streams);

}  // namespace pluvo::httpserver::internal
