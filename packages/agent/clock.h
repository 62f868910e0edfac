// Clock: where the agent coordinator and its run publishers read the current time, so tests
// can give them a manual one.
#pragma once

#include "packages/base/time_text.h"

namespace pluvo::agent {

class Clock {
 public:
  virtual ~Clock() = default;
  // Must accept concurrent calls: every run reads the one clock.
  virtual Time Now() = 0;
};

}  // namespace pluvo::agent
