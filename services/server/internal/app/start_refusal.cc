/*
 * Builds a start-up error that carries its one-line refusal as a payload, and finds that payload
 * again in an error chain.
 */
#include "services/server/internal/app/start_refusal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pluvo::app {

Error RefuseStart(std::string line, const Error& cause) {
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  // Copied first, because line itself is moved into the payload within the same call.
  std::string message = line;
  return WithPayload(std::move(message), StartRefusal{std::move(line)}, std::move(causes),
                     ErrorKind::kInvalidInput);
}

const StartRefusal* FindStartRefusal(const Error& err) { return As<StartRefusal>(err); }

}  // namespace pluvo::app
