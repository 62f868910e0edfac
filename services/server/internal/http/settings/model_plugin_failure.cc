/*
 * Turns an error of the plug-in package operations into the stable reason and bilingual message a
 * client sees. One table, built on first use, pairs known errors with ready-made answers; a row
 * matches either a sentinel error or a predicate, and the last argument is the answer for whatever
 * no row matches. Both public functions go through that table, one returning the pair to its
 * caller and the other writing it as the HTTP answer, so the two cannot disagree about an error.
 * Rows are ordered, and moving one can change the answer for an error that fits two of them.
 */
#include "services/server/internal/http/settings/model_plugin_failure.h"

#include <string>

#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/plugin_operation.h"

namespace pluvo::http::settings {
namespace {

namespace mp = service::pluginstore;

// The package manager raises this refusal as a plain error, not as one of its sentinels, so
// it is recognised by its exact text anywhere in the chain.
constexpr std::string_view kReinstallIdentityText =
    "reinstallation requires the original package identity and contract";

// The protocol's unsupported-host error lies below this floor; the package manager's own
// reason mapping recognises it, and the rows before it are tested first.
bool IsUnsupportedHost(const Error& err) {
  // The comparison depends on the manager's mapping returning exactly this string. If the two ever
  // differ, the row below stops matching and such errors drop to a later row or to the general
  // failure.
  return mp::OperationFailureReason(err) == "model_plugin_host_incompatible";
}

// Builds one table row. Each row gets status 400 here, and the text is copied into strings the row
// owns, so the views passed in need not outlive the call.
response::ErrorAnswer Failure(std::string_view reason, std::string_view message) {
  return {.status = 400, .message = std::string(message), .reason = std::string(reason)};
}

// The fallback for unknown errors, and also what handlers send when they refuse without an error
// to report, by passing an empty Error.
constexpr ModelPluginFailure kOperationFailed = {
    "model_plugin_operation_failed",
    "插件操作失败，已有配置和数据已保留 / Plugin operation failed; existing configuration and "
    "data retained"};

// Finds the answer for an error by trying the rows in order. For example, an error wrapping
// ErrDownloadFailed matches none of the first five rows and is answered by the sixth,
// model_plugin_download_failed. A new row that overlaps an existing one belongs above it only if
// it should win.
const response::ErrorTable& FailureTable() {
  // A function-local static is initialised once even when several requests arrive together, and it
  // stays alive afterwards, which the views handed out by ModelPluginFailureFor rely on.
  static const response::ErrorTable table(
      {
          {mp::ErrStorageUnavailable(),
           Failure("model_plugins_unavailable",
                   "插件存储暂不可用，原文件和数据已保留 / Plugin storage unavailable; "
                   "original files and data retained")},
          {mp::ErrRecordUnavailable(),
           Failure("model_plugin_record_unavailable",
                   "插件记录无法读取，原文件和数据已保留 / Plugin record unreadable; "
                   "original files and data retained")},
          {IsUnsupportedHost,
           Failure("model_plugin_host_incompatible",
                   "当前 Pluvo 不支持此插件要求的接口，请升级 "
                   "Pluvo；原插件、配置和数据已保留 / This plugin requires unsupported "
                   "host interfaces. Upgrade Pluvo; existing plugins, configuration and "
                   "data are retained")},
          {mp::ErrCatalogUnavailable(),
           Failure("model_plugin_catalog_unavailable",
                   "官方插件目录暂不可用，请稍后重试 / Official plugin catalog "
                   "unavailable; try again later")},
          {mp::ErrVersionNotFound(),
           Failure("model_plugin_version_unavailable",
                   "当前目录中没有所选版本，请刷新目录 / Selected version is no longer in "
                   "the catalog; refresh the catalog")},
          {mp::ErrDownloadFailed(),
           Failure("model_plugin_download_failed",
                   "插件包下载失败，请检查网络后重试 / Package download failed; check the "
                   "connection and retry")},
          {mp::ErrVerificationFailed(),
           Failure("model_plugin_package_invalid",
                   "插件包校验失败或不适用于当前平台 / Package verification failed or the "
                   "platform is incompatible")},
          {mp::ErrLifecycleChanged(),
           Failure("model_plugin_lifecycle_conflict",
                   "插件状态已变化，请等待当前操作完成并刷新 / Plugin state changed; wait "
                   "for the current operation to complete and refresh")},
          {mp::ErrUpdateIncompatible(),
           Failure("model_plugin_update_incompatible",
                   "此版本与现有配置或任务记录不兼容，无法直接更新；原插件、配置和数据未更改 "
                   "/ This version is incompatible with existing configuration or task "
                   "records. Original plugin, configuration and data unchanged")},
          {[](const Error& err) { return response::ChainHasMessage(err, kReinstallIdentityText); },
           Failure("model_plugin_reinstall_identity",
                   "请使用相同版本和配置声明的原插件包 / Use the original package with "
                   "the same version and configuration contract")},
          {mp::ErrBackupUnavailable(),
           Failure("model_plugin_backup_unavailable",
                   "原版本插件备份缺失或损坏，请恢复原插件包；配置和数据已保留 / Original "
                   "package backup is missing or invalid; restore the original package. "
                   "Configuration and data retained")},
          {mp::ErrRetainedDataConflict(),
           Failure("model_plugin_retained_data_conflict",
                   "保留的插件文件无法恢复，原备份未更改 / Retained plugin files could "
                   "not be restored; original backup unchanged")},
          {mp::ErrActivationFailed(),
           Failure("model_plugin_activation_failed",
                   "插件已保留但未能启用，可在插件卡片上重试 / Plugin retained but "
                   "activation failed; retry on its card")},
      },
      Failure(kOperationFailed.reason, kOperationFailed.message));
  return table;
}

}  // namespace

ModelPluginFailure ModelPluginFailureFor(const Error& err) {
  // Bound by reference on purpose: the result holds views into this answer's strings, and a local
  // copy would take those strings with it on return.
  const response::ErrorAnswer& answer = FailureTable().Find(err);
  return {answer.reason, answer.message};
}

// Sends the client only the mapped answer, while the error itself goes to the request. With an
// empty Error nothing is recorded and the last row, model_plugin_operation_failed, is sent.
void WriteModelPluginFailure(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const Error& err) {
  // Kept for the request log only; the answer carries the reason and message alone.
  if (err) req.AddError(err);
  FailureTable().Answer(req, w, err);
}

}  // namespace pluvo::http::settings
