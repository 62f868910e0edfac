// The fixed answers of the tool host session. Plug-in code sees only these texts (the
// failures of files, processes and the media programs never reach it in their own words,
// except where a host error is passed on unchanged), and callers test them by identity.
#pragma once

#include "packages/base/error.h"

namespace pluvo::service::plugintoolhost {

// Requests and dispatch.
inline const Error kErrHostRequestSize =
    Sentinel("invalid host request size", ErrorKind::kInvalidInput);
// An inline variable is one object in the whole program, so each source file that includes this
// header tests against the same error.
inline const Error kErrHostRequest = Sentinel("invalid host request", ErrorKind::kInvalidInput);
inline const Error kErrNotRelative =
    Sentinel("path must be relative to the authorized work directory", ErrorKind::kInvalidInput);
// HostFiles::OpenReadPath gives this for an absolute path that is neither on its list nor below
// the work directory. The kind is kDenied rather than kInvalidInput: the path may be well formed
// and still not allowed.
inline const Error kErrOutsideResources =
    Sentinel("input is outside the current Agent resources", ErrorKind::kDenied);
inline const Error kErrInvocationEnded =
    Sentinel("plugin invocation has ended", ErrorKind::kUnavailable);
inline const Error kErrUnsupportedOperation =
    Sentinel("unsupported tool host operation", ErrorKind::kInvalidInput);
inline const Error kErrUnknownMediaExecutable =
    Sentinel("unknown media executable", ErrorKind::kInvalidInput);
inline const Error kErrRuntimeHostUnavailable =
    Sentinel("runtime resource host unavailable", ErrorKind::kUnavailable);

// Library assets.
inline const Error kErrAssetHostUnavailable =
    Sentinel("asset host unavailable", ErrorKind::kUnavailable);
// StageAsset answers this for an id that is empty or over 128 bytes and for a maxBytes outside 1
// to kMaxAssetBytes. These are tested before scope and kind, so a request wrong in several ways
// gets this one.
inline const Error kErrInvalidAssetRequest =
    Sentinel("invalid asset request", ErrorKind::kInvalidInput);
// An empty scope does not lead here: it is accepted beside "project" and "global" and handed to
// the asset host as it is.
inline const Error kErrInvalidAssetScope =
    Sentinel("invalid asset scope", ErrorKind::kInvalidInput);
// Unlike the scope, the kind has no empty form: it must be "image", "video" or "audio".
inline const Error kErrInvalidAssetKind = Sentinel("invalid asset kind", ErrorKind::kInvalidInput);
// Also replaces whatever error LocalPath gave, so a path it refuses and one outside exports/ look
// the same to the plug-in.
inline const Error kErrImportOutsideExports =
    Sentinel("asset import must use this invocation's exports directory", ErrorKind::kInvalidInput);
// One answer for three fields, maxBytes, operationId and sourceIdentity; the text does not say
// which was refused.
inline const Error kErrInvalidAssetImport =
    Sentinel("invalid asset import", ErrorKind::kInvalidInput);
// The filename is the last thing ImportAsset checks, so this answer means the path, the limit and
// the two identifying texts had passed.
inline const Error kErrInvalidAssetFilename =
    Sentinel("invalid asset filename", ErrorKind::kInvalidInput);

// Publishing a prepared directory into the work directory.
inline const Error kErrInvalidStagedOutput =
    Sentinel("invalid staged output directory", ErrorKind::kInvalidInput);
// Shares kConflict with kErrOutputExists, which sets both apart from malformed input. The text
// leaves open whether the directory exists or cannot be used.
inline const Error kErrOutputDirectoryExists =
    Sentinel("output directory already exists or is unavailable", ErrorKind::kConflict);
inline const Error kErrTooManyOutputFiles =
    Sentinel("too many output files", ErrorKind::kInvalidInput);
inline const Error kErrUnsupportedOutputType =
    Sentinel("unsupported output file type", ErrorKind::kInvalidInput);
inline const Error kErrInvalidOutputFile =
    Sentinel("invalid output file", ErrorKind::kInvalidInput);
inline const Error kErrOutputExceedsLimits =
    Sentinel("output exceeds limits", ErrorKind::kInvalidInput);

// Media inputs, programs and outputs.
inline const Error kErrMediaInputCount =
    Sentinel("one to sixteen media inputs required", ErrorKind::kInvalidInput);
inline const Error kErrMediaInputUnavailable =
    Sentinel("media input unavailable", ErrorKind::kInvalidInput);
inline const Error kErrMediaInputNotSupported =
    Sentinel("media input is not a supported local file", ErrorKind::kInvalidInput);
// Covers an interruption as well as an exceeded limit, with kInvalidInput for both, so neither
// text nor kind tells them apart.
inline const Error kErrMediaStaging =
    Sentinel("media staging interrupted or exceeds limits", ErrorKind::kInvalidInput);
inline const Error kErrMediaServiceUnavailable =
    Sentinel("media service unavailable", ErrorKind::kUnavailable);
// A caller cannot tell from this error alone whether the program failed or was cancelled.
inline const Error kErrMediaCommandFailed =
    Sentinel("media command failed or cancelled", ErrorKind::kInternal);
inline const Error kErrMediaResultExceeds =
    Sentinel("media result exceeds limits", ErrorKind::kInvalidInput);
// The kind is kInternal, where a bad option or filter is kInvalidInput: it does not put the blame
// on the request.
inline const Error kErrInvalidMediaMetadata =
    Sentinel("invalid media metadata", ErrorKind::kInternal);
inline const Error kErrTooManyMediaOptions =
    Sentinel("too many media options", ErrorKind::kInvalidInput);
inline const Error kErrInvalidMediaOption =
    Sentinel("invalid media option", ErrorKind::kInvalidInput);
inline const Error kErrInvalidMediaFilter =
    Sentinel("invalid media filter", ErrorKind::kInvalidInput);
inline const Error kErrUnsupportedMediaFilter =
    Sentinel("unsupported media filter", ErrorKind::kInvalidInput);
// A missing output is kInternal, whereas one that is too large is kInvalidInput.
inline const Error kErrMediaOutputMissing = Sentinel("media output missing", ErrorKind::kInternal);
inline const Error kErrMediaOutputExceeds =
    Sentinel("media output exceeds limits", ErrorKind::kInvalidInput);
inline const Error kErrOutputDirectoryUnavailable =
    Sentinel("output directory unavailable", ErrorKind::kInvalidInput);
inline const Error kErrOutputExists =
    Sentinel("output already exists or is unavailable", ErrorKind::kConflict);

// "unsupported media option: <entry>" names the refused entry; it wraps this.
inline const Error kErrUnsupportedMediaOption =
    Sentinel("unsupported media option", ErrorKind::kInvalidInput);

}  // namespace pluvo::service::plugintoolhost
