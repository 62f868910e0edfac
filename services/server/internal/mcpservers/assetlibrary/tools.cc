/*
 * Binds ten asset tools of an MCP server to the operations of one shared services object. A call
 * enters as typed input, goes through a handler built at registration, and reaches a virtual
 * method of AssetLibraryServices whose result or error becomes the tool's answer. Nine tools share
 * one generic adapter, while the preview builds its content itself. Handlers hold shared ownership
 * of the services and keep no other state, so registering has to come first but the tools can then
 * be called in any order.
 */
#include "services/server/internal/mcpservers/assetlibrary/tools.h"

#include <functional>
#include <string>
#include <utility>

#include "packages/base/json.h"

namespace pluvo::mcpservers::assetlibrary {

// The limits quoted in these descriptions are text for the calling agent. The handlers below
// forward the input without inspecting it, so editing a number here changes what the agent is told
// and not what an operation accepts. The definitions are const yet visible to other sources
// because the header declares them extern first.
const mcp::ToolDefinition kImportAssets{
    .name = "import_assets",
    .title = "导入素材",
    .description =
        "把当前 Agent 工作目录或本会话临时目录中的 1–20 "
        "个本地文件复制到明确指定的项目或全局素材库，"
        "可选放入某个文件夹。源文件保留；同名绝不覆盖；逐项返回素材 "
        "id 和结果；每个文件最多 200 MiB。"};
const mcp::ToolDefinition kSearchAssets{
    .name = "search_assets",
    .title = "搜索素材",
    .description =
        "在指定素材库中按名称、关联对象和文件夹范围搜索素材，分页返回真实素材 id 和 revision；"
        "不分析媒体内容。",
    .read_only = true};
const mcp::ToolDefinition kBrowseAssetLibrary{
    .name = "browse_asset_library",
    .title = "浏览素材目录",
    .description =
        "分页浏览某个文件夹的直接子文件夹和素材，返回父级、文件夹 id 和 revision；"
        "新建的文件夹不对应磁盘目录。",
    .read_only = true};
const mcp::ToolDefinition kGetAsset{
    .name = "get_asset",
    .title = "读取素材详情",
    .description = "读取素材信息；includeLocalFile 为 true 时返回经过校验的本地文件路径。",
    .read_only = true};
const mcp::ToolDefinition kPreviewAsset{
    .name = "preview_asset",
    .title = "预览素材",
    .description = "返回图片本身或视频封面；视频封面不代表完整视频内容；音频不内嵌。",
    .read_only = true};
const mcp::ToolDefinition kUseAssets{
    .name = "use_assets",
    .title = "使用素材",
    .description =
        "把素材库中的素材关联到当前项目，并返回同一个素材 id 供生成引用；不复制文件，不提交生成；"
        "候选写入暂未开放。"};
const mcp::ToolDefinition kCreateAssetFolder{
    .name = "create_asset_folder",
    .title = "创建素材文件夹",
    .description = "在明确指定的素材库和父文件夹下创建一级文件夹；同名绝不覆盖。"};
const mcp::ToolDefinition kUpdateAssetFolder{
    .name = "update_asset_folder",
    .title = "修改素材文件夹",
    .description =
        "按文件夹 id 和当前 revision 改名和/或移动文件夹，保留文件夹、后代素材和引用身份。"};
const mcp::ToolDefinition kUpdateAssets{
    .name = "update_assets",
    .title = "修改素材信息",
    .description =
        "批量给素材改名（完整文件名）；需要当前 revision；保留 id 和引用；逐项返回结果。"};
const mcp::ToolDefinition kMoveAssets{
    .name = "move_assets",
    .title = "移动素材",
    .description =
        "按 id 和当前 revision 把最多 50 个素材移动到同一素材库的文件夹；保留 id "
        "和引用；逐项返回结果。"};

namespace {

using Services = std::shared_ptr<const AssetLibraryServices>;

// An operation of the services as the tool handler of the family.
template <typename In, typename Out>
void Add(mcp::sdk::Server& server, const mcp::ToolRegistered& registered,
         const mcp::ToolDefinition& definition, Services services,
         Result<Out> (AssetLibraryServices::*operation)(const Context&, In) const) {
  // In and Out are deduced from the member pointer: &AssetLibraryServices::GetAsset gives
  // AssetGetInput and AssetGetOutput, so a row in Register needs no explicit types. The lambda
  // copies the shared_ptr, which keeps the services alive for as long as the handler exists.
  mcp::AddTool<In, Out>(server, false, registered, definition,
                        mcp::ShortForm<In, Out>([services, operation](const Context& ctx, In in) {
                          // The pointer is dereferenced first because shared_ptr has no ->*
                          // operator. The call is still virtual, so the implementing class's
                          // override runs.
                          return ((*services).*operation)(ctx, std::move(in));
                        }));
}

// The preview's own content: the output as text, then the bytes as an image item.
mcp::TypedHandler<AssetPreviewInput, AssetPreviewOutput> PreviewHandler(Services services) {
  // A full handler is used in place of ShortForm because it has to fill the result's content list
  // as well as the typed output.
  return [services](const Context& ctx, const mcp::sdk::CallToolRequest&, AssetPreviewInput in) {
    Result<AssetPreview> preview = services->PreviewAsset(ctx, std::move(in));
    if (!preview.ok()) return mcp::sdk::ToolOutcome<AssetPreviewOutput>{.error = preview.error()};
    // Marshalling must precede the move of preview->output at the end. A failure here ends the
    // call with an error, even though the preview itself was obtained.
    Result<std::string> text = json::MarshalChecked(preview->output);
    if (!text.ok()) return mcp::sdk::ToolOutcome<AssetPreviewOutput>{.error = text.error()};
    mcp::sdk::CallToolResult result;
    result.content.push_back(mcp::sdk::Content{.text = std::move(text).value()});
    // Empty bytes leave a single text item; otherwise the image follows as a second item, labelled
    // with the output's MIME type.
    if (!preview->bytes.empty()) {
      result.content.push_back(mcp::sdk::ImageContent(preview->bytes, preview->output.mime_type));
    }
    // The output is moved only now, after its text and MIME type have been read.
    return mcp::sdk::ToolOutcome<AssetPreviewOutput>{.result = std::move(result),
                                                     .output = std::move(preview->output)};
  };
}

}  // namespace

void Register(mcp::sdk::Server& server, Services services, bool with_use,
              const mcp::ToolRegistered& registered) {
  // Null services register no tools at all, which also keeps the handlers from capturing a null
  // pointer they would later dereference.
  const AssetLibraryServices* s = services.get();
  if (s == nullptr) return;
  Add(server, registered, kImportAssets, services, &AssetLibraryServices::ImportAssets);
  Add(server, registered, kSearchAssets, services, &AssetLibraryServices::SearchAssets);
  Add(server, registered, kBrowseAssetLibrary, services, &AssetLibraryServices::BrowseAssetLibrary);
  Add(server, registered, kGetAsset, services, &AssetLibraryServices::GetAsset);
  mcp::AddTool<AssetPreviewInput, AssetPreviewOutput>(server, false, registered, kPreviewAsset,
                                                      PreviewHandler(services));
  // With with_use false, nine tools are registered and the order of the others stays the same.
  if (with_use) Add(server, registered, kUseAssets, services, &AssetLibraryServices::UseAssets);
  Add(server, registered, kCreateAssetFolder, services, &AssetLibraryServices::CreateAssetFolder);
  Add(server, registered, kUpdateAssetFolder, services, &AssetLibraryServices::UpdateAssetFolder);
  Add(server, registered, kUpdateAssets, services, &AssetLibraryServices::UpdateAssets);
  Add(server, registered, kMoveAssets, services, &AssetLibraryServices::MoveAssets);
}

// The qualifier is required: inside the class, plain Register finds this two-parameter member and
// hides the free function. services_ is copied and not moved, so the same family can register on
// more than one server.
void Family::Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) {
  assetlibrary::Register(server, services_, options.flag, options.registered);
}

}  // namespace pluvo::mcpservers::assetlibrary
