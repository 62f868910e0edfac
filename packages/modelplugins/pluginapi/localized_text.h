// Localized text: every label-like member of the plug-in contract is an object from language
// tag to text. The host shows English and Simplified Chinese, so those two must be filled;
// other tags travel along unchecked.
//
//   LocalizedText title = {{"en", "Queues"}, {"zh-CN", "队列"}};
//   if (!Complete(title, kMaxLabelBytes)) return Error("invalid management group");
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace pluvo::modelplugins::pluginapi {

using LocalizedText = std::map<std::string, std::string>;

// The byte limit of most labels.
inline constexpr size_t kMaxLabelBytes = 4096;

// Both "en" and "zh-CN" non-empty and, when max_bytes is not 0, each at most max_bytes.
bool Complete(const LocalizedText& text, size_t max_bytes = 0);

}  // namespace pluvo::modelplugins::pluginapi
