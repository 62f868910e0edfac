/*
 * Turns a request into chat messages: an optional system message, then one user message joining
 * context and prompt. All parts are trimmed first, and a blank one adds no message or heading.
 */
#include "packages/generationengine/text_messages.h"

#include "packages/base/strings.h"

namespace pluvo::generationengine {

std::vector<TextMessage> TextMessages(const Request& request) {
  std::vector<TextMessage> messages;
  std::string instruction = strings::TrimSpaceCopy(request.system_instruction);
  if (!instruction.empty()) messages.push_back({"system", std::move(instruction)});
  std::string turn = TextTurnText(request.context, request.prompt);
  if (!turn.empty()) messages.push_back({"user", std::move(turn)});
  return messages;
}

std::string TextTurnText(std::string_view context, std::string_view prompt) {
  std::string_view c = strings::TrimSpace(context);
  std::string_view p = strings::TrimSpace(prompt);
  // Without context the prompt goes out bare; headings appear only when there is context to set
  // apart.
  if (c.empty()) return std::string(p);
  std::string out = "# 上下文\n\n";
  out += c;
  if (!p.empty()) {
    out += "\n\n# 用户任务\n\n";
    out += p;
  }
  return out;
}

}  // namespace pluvo::generationengine
