// The text around a text generation as Markdown for the model: the reference prompt, the
// upstream text and the current content, each under its own level-two heading.
//
//   RenderTextContext(GenerationTextContext{.current_content = "draft"});
//   // "## 当前内容\n\ndraft"
#pragma once

#include <optional>
#include <string>

#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::service::generation::inputs {

// Empty for no context; blank fields leave their block out.
[[nodiscard]] std::string RenderTextContext(
    const std::optional<domain::generationrecords::GenerationTextContext>& context);

}  // namespace pluvo::service::generation::inputs
