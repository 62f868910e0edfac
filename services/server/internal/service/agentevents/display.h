// The display form of a live agent event. Notices the Pi coding agent prints about its own
// runtime are replaced by a fixed text before the web client sees them; the journal keeps
// the event as published.
//
//   writer.Write(agentevents::SanitizeAgentEventForDisplay(std::move(event)));
#pragma once

#include <string_view>

#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::agentevents {

inline constexpr std::string_view kHiddenRuntimeEventNotice =
    "Pi：Pi 运行时通知的详细信息已隐藏，请在模型与工具设置中检查配置。";

// A Pi commentary activity keeps its identity and phase and gets the fixed notice as its
// message, everything else emptied; any other event is answered as it is.
[[nodiscard]] agentcontracts::AgentEvent SanitizeAgentEventForDisplay(
    agentcontracts::AgentEvent event);

}  // namespace pluvo::service::agentevents
