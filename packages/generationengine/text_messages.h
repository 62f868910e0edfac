// The chat messages of a text request: its instruction as the system message, then its
// context and prompt as one user turn.
//
//   std::vector<TextMessage> messages = generationengine::TextMessages(request);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/generationengine/records.h"

namespace pluvo::generationengine {

// At most two: "system" with the trimmed instruction, then "user" with TextTurnText, each
// only when not empty.
std::vector<TextMessage> TextMessages(const Request& request);

// The prompt alone, or the context under "# 上下文" followed by the prompt under
// "# 用户任务"; both trimmed.
std::string TextTurnText(std::string_view context, std::string_view prompt);

}  // namespace pluvo::generationengine
