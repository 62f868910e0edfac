// WaitInterval: one span during which an agent run waited for the user (a card to answer, a
// permission to give). The selections and the chat journal each report their own; the run's
// timings add them up.
//
//   std::chrono::nanoseconds waited = interval.end.Sub(interval.start);
#pragma once

#include "packages/base/time_text.h"

namespace pluvo::domain {

struct WaitInterval {
  Time start;
  Time end;
};

}  // namespace pluvo::domain
