// The guarded download of remote media: only http and https, no proxy, every resolved
// address checked (no loopback, private, link-local, unspecified or multicast address, the
// IPv4 forms inside IPv6 included) and then pinned for the connection, and at most two
// redirects, each checked the same way. The body goes to a private temporary file.
//
//   media::DownloadGuard guard;   // admits public addresses only
//   PLUVO_ASSIGN_OR_RETURN(media::DownloadedFile f,
//                          media::GuardedDownload(ctx, guard, url, dir, max_bytes));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::media {

inline const Error ErrDownloadAddressInvalid =
    Sentinel("生成素材下载地址无效", ErrorKind::kInvalidInput);
inline const Error ErrDownloadAddressUnresolvable =
    Sentinel("生成素材下载地址无法解析", ErrorKind::kUnavailable);
inline const Error ErrDownloadInternalAddress =
    Sentinel("生成素材不允许访问内部网络地址", ErrorKind::kDenied);
inline const Error ErrDownloadRedirectInvalid =
    Sentinel("生成素材下载重定向无效", ErrorKind::kInvalidInput);

// Whether a numeric address (IPv4 dotted or IPv6 text) is a public unicast address.
[[nodiscard]] bool IsPublicUnicastAddress(std::string_view address);

struct DownloadGuard {
  // Decides each resolved numeric address; empty means IsPublicUnicastAddress.
  std::function<bool(std::string_view address)> admit;
};

struct DownloadedFile {
  int status = 0;
  std::string content_type;
  UniqueFd file;  // the body, read position at its start; already unlinked
  int64_t size = 0;
};

// GETs url. A final answer of any status is a result (its body is kept only for 2xx);
// refusals of the guard are the errors above, transport failures the client's. At most
// max_bytes + 1 bytes are kept, so a caller with a limit of max_bytes sees the excess.
[[nodiscard]] Result<DownloadedFile> GuardedDownload(const Context& ctx, const DownloadGuard& guard,
                                                     std::string_view url,
                                                     const std::string& temp_dir,
                                                     int64_t max_bytes);

}  // namespace pluvo::service::media
