// The libFuzzer entry of the identity invariants (scripts/fuzz builds and runs it): any
// input is a Markdown text, and a broken invariant ends the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "packages/markdownblocks/fuzz/identity_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string broken = pluvo::markdownblocks::fuzz::IdentityInvariantViolation(text);
  if (!broken.empty()) {
    std::fprintf(stderr, "identity invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
