/*
 * Looks up the two required tags in turn and fails on the first that is absent, empty or too long
 * in bytes.
 */
#include "packages/modelplugins/pluginapi/localized_text.h"

namespace pluvo::modelplugins::pluginapi {

bool Complete(const LocalizedText& text, size_t max_bytes) {
  for (const char* tag : {"en", "zh-CN"}) {
    auto it = text.find(tag);
    if (it == text.end() || it->second.empty()) return false;
    if (max_bytes != 0 && it->second.size() > max_bytes) return false;
  }
  return true;
}

}  // namespace pluvo::modelplugins::pluginapi
