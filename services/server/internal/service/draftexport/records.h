// The body of an export request and the answer's data.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/json_record.h"

namespace pluvo::service::draftexport {

// Every key may be absent.
struct ExportRequest {
  std::string draft_name;   // blank: made from the episode title
  std::string drafts_root;  // blank: the configured root; else inside it
  bool replace_existing = false;
  bool copy_media = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("draftName", &ExportRequest::draft_name),
                      json::Field("draftsRoot", &ExportRequest::drafts_root),
                      json::Field("replaceExisting", &ExportRequest::replace_existing),
                      json::Field("copyMedia", &ExportRequest::copy_media));
};

struct ExportResponse {
  std::string draft_name;
  std::string draft_path;  // absolute
  int64_t duration_micros = 0;
  int shot_count = 0;
  int skipped_count = 0;  // clips of the video track that were not ready or had no video

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("draftName", &ExportResponse::draft_name),
                      json::Field("draftPath", &ExportResponse::draft_path),
                      json::Field("durationMicros", &ExportResponse::duration_micros),
                      json::Field("shotCount", &ExportResponse::shot_count),
                      json::Field("skippedCount", &ExportResponse::skipped_count));
};

}  // namespace pluvo::service::draftexport
