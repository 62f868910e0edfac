// The requests and replies of the tool host services, as plug-in code writes and reads
// them. Requests are decoded strictly (DecodeHostRequest).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::service::plugintoolhost {

// What "workspace-files@1/context" answers.
struct Workspace {
  std::string workspace;
  std::string temporary;
  std::string state_directory;
  std::string agent_home;
  std::vector<std::string> skill_roots;

  // The three names marked kOmitEmpty are left out when empty, so a reader must take a missing
  // stateDirectory, agentHome or skillRoots as empty.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("workspace", &Workspace::workspace),
                      json::Field("temporary", &Workspace::temporary),
                      json::Field("stateDirectory", &Workspace::state_directory, json::kOmitEmpty),
                      json::Field("agentHome", &Workspace::agent_home, json::kOmitEmpty),
                      json::Field("skillRoots", &Workspace::skill_roots, json::kOmitEmpty));
};

// Input of StageAsset, which checks the values after decoding; the record itself enforces no
// range.
struct AssetRequest {
  // The one name here marked kOmitEmpty, in line with StageAsset accepting an empty scope.
  std::string scope;
  std::string id;
  std::string kind;
  // Zero until decoded, a value StageAsset refuses as below its minimum of 1.
  int64_t max_bytes = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &AssetRequest::scope, json::kOmitEmpty),
      json::Field("id", &AssetRequest::id), json::Field("kind", &AssetRequest::kind),
      json::Field("maxBytes", &AssetRequest::max_bytes));
};

// Input of ImportAsset. Only path is resolved there, against the call's temporary directory; the
// other values reach the asset host as they came.
struct AssetImportRequest {
  // Relative and below exports/, for example exports/clip.mp4.
  std::string path;
  // Starts with a slash and has at most 4096 bytes, without line breaks or NUL. ImportAsset opens
  // nothing by it.
  std::string source_identity;
  // Needs no relation to the last part of path: exports/tmp1 may be imported as clip.mp4.
  std::string filename;
  // 1 to 256 bytes, without line breaks or NUL.
  std::string operation_id;
  int64_t max_bytes = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &AssetImportRequest::path),
                      json::Field("sourceIdentity", &AssetImportRequest::source_identity),
                      json::Field("filename", &AssetImportRequest::filename),
                      json::Field("operationId", &AssetImportRequest::operation_id),
                      json::Field("maxBytes", &AssetImportRequest::max_bytes));
};

struct StagedFile {
  // Ends in "input" whatever the asset is called, below a directory made for this one request: for
  // a call directory /t, something like /t/asset-Ab12Cd/input.
  std::string path;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("path", &StagedFile::path));
};

struct ImportedAsset {
  // The id as AssetHost::Import returned it.
  std::string id;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &ImportedAsset::id));
};

struct PublishRequest {
  std::string source;
  std::string parent;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("source", &PublishRequest::source),
                      json::Field("parent", &PublishRequest::parent));
};

struct PublishedDirectory {
  std::string path;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &PublishedDirectory::path));
};

struct MediaBinary {
  std::string path;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("path", &MediaBinary::path));
};

// "workspace-files@1/stage" and "media-tools@1/ffprobe".
struct StageRequest {
  // Two services share this record, so a change to the field or its JSON name reaches both.
  std::string input;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("input", &StageRequest::input));
};

// "media-tools@1/resolve".
struct ResolveRequest {
  std::string id;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &ResolveRequest::id));
};

struct ConvertRequest {
  // The record sets no bound on the count; the text of kErrMediaInputCount speaks of one to
  // sixteen.
  std::vector<std::string> inputs;
  std::string output;
  std::vector<std::string> options;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("inputs", &ConvertRequest::inputs),
                      json::Field("output", &ConvertRequest::output),
                      json::Field("options", &ConvertRequest::options));
};

struct ConvertResult {
  // As wide as the counts CopyWithin gives, so sizes past 2 GiB fit.
  int64_t bytes = 0;
  std::string path;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("bytes", &ConvertResult::bytes),
                                                      json::Field("path", &ConvertResult::path));
};

}  // namespace pluvo::service::plugintoolhost
