/*
 * Classifies kinds by exact, case-sensitive comparison, with the port types defined as the
 * generation kinds plus text, and maps each to its Chinese display word.
 */
#include "services/server/internal/service/workflow/flow_contract.h"

namespace pluvo::service::workflow {

bool IsPortType(std::string_view kind) { return kind == "text" || IsGenerationKind(kind); }

bool IsGenerationKind(std::string_view kind) {
  return kind == "image" || kind == "video" || kind == "audio";
}

std::string FlowKindLabel(std::string_view kind) {
  if (kind == "text") return "文字";
  if (kind == "image") return "图片";
  if (kind == "audio") return "音频";
  if (kind == "video") return "视频";
  return std::string(kind);
}

}  // namespace pluvo::service::workflow
