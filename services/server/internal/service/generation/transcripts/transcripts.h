// Transcripts: studio and agent generation conversations kept as plain files in the
// workspace. Each such conversation has a directory below the hidden toolbox directory (per
// kind, month of creation and conversation) holding transcript.jsonl, one JSON line per
// turn; an assistant's text is also saved as a text asset of the library, listed in the
// line's files. Project conversations have no transcript.
//
//   Transcripts transcripts(MediaAssetsTranscriptMedia(media));
//   transcripts.Append(conversation, {.role = "user", .kind = "text", .content = prompt});
//   transcripts.AppendAssistant(conversation, response);   // after the result is archived
//
// Writing never fails the operation that asks for it: without media or a workspace root,
// and on any failure to create, save, encode, open or write, the line (or its side file) is
// lost quietly. Lines are appended with one write each to a file opened for appending; no
// lock orders concurrent appends, and the file is never rotated. Paths are resolved below
// the workspace root without following symbolic links.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/transcripts/transcript_entry.h"
#include "services/server/internal/service/generation/transcripts/transcript_media.h"

namespace pluvo::service::generation::transcripts {

inline constexpr std::string_view kTranscriptFileName = "transcript.jsonl";

class Transcripts {
 public:
  // Without media nothing is written.
  Transcripts() = default;
  explicit Transcripts(std::shared_ptr<const TranscriptMedia> media) : media_(std::move(media)) {}

  // An id and kind that are not blank, and the scope "studio" or "agent" (blank: "studio").
  [[nodiscard]] static bool IsFileBackedConversation(
      const tasks::GenerationConversationRecord& conversation);

  // The conversation's directory, created (with its parents, mode 0755) when missing; empty
  // when it is not file-backed, there is no media or workspace root, or it cannot be made.
  [[nodiscard]] std::string SessionDirectory(
      const tasks::GenerationConversationRecord& conversation) const;

  // Appends one line; an empty id becomes "transcript-<unix nanoseconds>", an empty time
  // now. An assistant text turn with content also saves that content as a side file.
  void Append(const tasks::GenerationConversationRecord& conversation,
              StudioTranscriptEntry entry) const;

  // The assistant's turn: the response's id, status and assets, the conversation's kind,
  // and its trimmed text (its trimmed message when the text is blank).
  void AppendAssistant(const tasks::GenerationConversationRecord& conversation,
                       const domain::generationrecords::GenerationMessageResponse& turn) const;

 private:
  // The side file's relative library path, or empty when it was not saved.
  std::string WriteText(std::string_view entry_id, std::string_view text,
                        const tasks::GenerationConversationRecord& conversation) const;

  std::shared_ptr<const TranscriptMedia> media_;
};

}  // namespace pluvo::service::generation::transcripts
