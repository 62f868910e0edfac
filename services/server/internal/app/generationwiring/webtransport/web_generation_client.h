// The HTTP client of the online generation provider in the web target: requests below the
// gateway's base URL go through the account service (QuorvelWebGeneration) instead of
// straight to the gateway; every other request goes to the fallback transport, unless it
// carries credentials meant for the gateway.
//
//   PLUVO_ASSIGN_OR_RETURN(httpclient::Client client,
//                          WebGenerationClient("https://gw.example.com/api", web, options));
//
// The base URL must use https; plain http only for localhost or a loopback address.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "services/server/internal/service/generation/core/collaborators.h"

namespace pluvo::app::generationwiring::webtransport {

// The largest gateway request body passed on (64 MiB).
inline constexpr int64_t kMaxWebGenerationBodyBytes = int64_t{64} << 20;

// "Web 生成服务地址无效" and "Web 生成服务远端地址必须使用 HTTPS" (base URL), "Web
// 生成请求地址不匹配" (credentials for another address) and "Web 生成请求过大或读取失败" (request
// body).
const Error& ErrWebGenerationBaseURLInvalid();
const Error& ErrWebGenerationRequiresHTTPS();
const Error& ErrWebGenerationAddressMismatch();
const Error& ErrWebGenerationBodyUnreadable();

// A client with the timeout of options whose transport sends gateway requests through
// source and everything else through options.transport (the libcurl transport when none).
[[nodiscard]] Result<httpclient::Client> WebGenerationClient(
    std::string_view base_url,
    std::shared_ptr<service::generation::core::QuorvelWebGeneration> source,
    const httpclient::ClientOptions& options);

}  // namespace pluvo::app::generationwiring::webtransport
