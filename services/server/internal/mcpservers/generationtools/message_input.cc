/*
 * Parses the text twice: first into a plain JSON value to look for retired keys, then into a local
 * record that is moved to the caller only once both steps succeed.
 */
#include "services/server/internal/mcpservers/generationtools/message_input.h"

#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/json.h"

namespace pluvo::mcpservers::generationtools {

Error RetiredGenerationKey(const json::Value& request) {
  if (!request.get().is_object()) return Error();
  // List order decides which key is named when both are present, so promptOptimization wins.
  for (const char* retired : {"promptOptimization", "textExecutor"}) {
    if (request.get().contains(retired)) {
      return Error(
          Sprintf("%s has been retired; create a normal generation or Agent request", retired),
          ErrorKind::kInvalidInput);
    }
  }
  return Error();
}

Error DecodeGenerationMessageInput(std::string_view text, GenerationMessageInput* out) {
  PLUVO_ASSIGN_OR_RETURN(json::Value parsed, json::Parse(text));
  PLUVO_TRY(RetiredGenerationKey(parsed));
  GenerationMessageInput decoded;
  PLUVO_TRY(json::UnmarshalComplete(text, &decoded));
  *out = std::move(decoded);
  return Error();
}

}  // namespace pluvo::mcpservers::generationtools
