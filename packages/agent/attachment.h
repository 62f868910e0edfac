// Attachments: the files and items a run or a steering input brings along, each reachable by
// a storage key or an http(s) address. The check returns a normalised copy in the given
// order, or the first failure with the position of the offending entry; the caller's list
// is not changed.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<agent::Attachment> files,
//                          agent::ValidateAttachments(request.attachments));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packages/agent/identifier.h"
#include "packages/agent/word.h"
#include "packages/base/result.h"

namespace pluvo::agent {

inline constexpr size_t kMaxUnreferencedAttachments = 10;
inline constexpr size_t kMaxAttachments = 130;

// "image", "video", "audio", "document" or "other".
using AttachmentKind = Word<struct AttachmentKindTag>;

struct Attachment {
  bool referenced = false;  // refers to an existing item; only the others count against 10
  std::string id;
  std::string name;       // 1 to 255 bytes
  std::string mime_type;  // normalised to the lower-case type without parameters
  int64_t size_bytes = 0;
  AttachmentKind kind;  // derived from the media type when empty
  std::string storage_key;
  std::string url;  // empty, or an absolute http or https address with a host

  bool operator==(const Attachment&) const = default;
};

Result<std::vector<Attachment>> ValidateAttachments(const std::vector<Attachment>& attachments);

}  // namespace pluvo::agent
