// The two small pieces every loop over a child's pipes needs: a pipe that no child inherits
// by accident, and the poll(2) timeout left until a deadline.
//
//   PLUVO_ASSIGN_OR_RETURN(auto ends, MakePipe());  // {read end, write end}
//   ::poll(fds, n, PollTimeout(deadline));
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo {

// A pipe with both ends close-on-exec: {read end, write end}.
[[nodiscard]] Result<std::pair<UniqueFd, UniqueFd>> MakePipe();

// Milliseconds until deadline, rounded up so a wake-up never comes before it; -1 (wait without
// end) for none, 0 once it has passed.
int PollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace pluvo
