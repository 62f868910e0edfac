#include "packages/httpserver/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace pluvo::httpserver::internal {

size_t DefaultMaxConnections(uint64_t descriptors, size_t max_streams) {
  if (descriptors == 0) return kDefaultConnectionCeiling;
  // A small limit keeps half for files, pipes and databases rather than all of it.
  uint64_t reserve = std::min(kOtherDescriptors, descriptors / 2);
  uint64_t sockets = descriptors - reserve;
  // Streams get up to a quarter: most sockets of a busy studio are kept-alive connections
  // of its clients, and a stream beyond its share still opens while descriptors are left.
  uint64_t streams = std::min<uint64_t>(max_streams, sockets / 4);
  uint64_t connections = std::min<uint64_t>(sockets - streams, kDefaultConnectionCeiling);
  return std::max<size_t>(static_cast<size_t>(connections), kDefaultConnectionFloor);
}

size_t RaiseDescriptorLimit(size_t max_connections, size_t max_streams) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return max_connections > 0 ? max_connections : DefaultMaxConnections(0, max_streams);
  }
  if (limit.rlim_cur != RLIM_INFINITY) {
    size_t connections = max_connections > 0 ? max_connections : kDefaultConnectionCeiling;
    rlim_t want = connections + max_streams + kOtherDescriptors;
    if (limit.rlim_max != RLIM_INFINITY) want = std::min(want, limit.rlim_max);
    if (limit.rlim_cur < want) {
      rlimit raised = limit;
      raised.rlim_cur = want;
      // Refused (some systems cap it below an unlimited hard limit): what is there stays.
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
  }
  if (max_connections > 0) return max_connections;
  uint64_t descriptors = limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur;
  return DefaultMaxConnections(descriptors, max_streams);
}

}  // namespace pluvo::httpserver::internal
