/*
 * Describes the eight document tools to an agent and binds each one to a method of a store.
 * Register walks the content, change and block groups in that order and skips a group whose store
 * pointer is null. Seven tools go through AddStoreTool, which only puts the registration's project
 * id in front of the agent's input. The batch edit has its own handler, since a refused batch must
 * come back as readable JSON from ChangeErrorResult. The stores are raw pointers, so every handler
 * also holds a share of owner to keep them alive.
 */
#include "services/server/internal/mcpservers/document/tool_table.h"

#include <optional>
#include <string>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/json.h"

namespace pluvo::mcpservers::document {

// The description is runtime text for the agent, not documentation of this code. Its paging rule
// (offset 0, limit 50, then nextOffset) is not enforced by this table, so it has to stay in step
// with what ListDocuments does.
const mcp::ToolDefinition kListDocuments{
    .name = "list_documents",
    .title = "查询项目文档",
    .description =
        "查询当前项目文档的真实 id、名称、分类和版本。首次调用 offset 为 0、limit 为 "
        "50（都可省略），"
        "有 nextOffset 时用它继续翻页。之后调用 get_document 和写入工具时传 documents[].id，"
        "不要传标题。本工具不读取正文，也不扫描本地文件。",
    .read_only = true};
// The text names other tools and change types literally, such as apply_document_changes and
// replace_section_body. Renaming one of those means editing this string too, as the compiler
// cannot see the link.
const mcp::ToolDefinition kGetDocument{
    .name = "get_document",
    .title = "读取项目文档",
    .description =
        "按真实 documentId 读取已保存的正文、版本和章节。不带 sectionId 时读取整篇；带 "
        "sections[].id "
        "时只返回该标题的子树（正文和章节都只含子树），即使父章节在子树之外也返回真实的 "
        "parentSectionId。修改某个章节正文时，把章节 id 和 version 传给 apply_document_changes 的 "
        "replace_section_body；修改区块或追加内容时，先用 list_document_blocks 取得区块 id 和 "
        "hash。"
        "旧项目只读。",
    .read_only = true};
// read_only is not set here, as this tool writes. The doubled backslashes in the example matter:
// "\\n\\n" in the source reaches the agent as \n\n inside a JSON string, which then decodes to a
// blank line in the Markdown. A single backslash would put a raw line break into the sample JSON
// and make it invalid.
const mcp::ToolDefinition kCreateDocument{
    .name = "create_document",
    .title = "创建项目文档",
    .description =
        "创建一篇数据库文档。documentId（新生成、稳定、唯一的 id）、title、category 和 content"
        "（不含 frontmatter 的 Markdown）都必填。示例：{\"documentId\":\"<新文档id>\","
        "\"title\":\"分镜脚本\",\"category\":\"storyboard\",\"content\":\"## "
        "第一组\\n\\n镜头描述。\"}，"
        "其中的 documentId 必须替换。不要复用其他文档的 id；重试同一次创建时保持同一个 "
        "id。回执包含 "
        "status、id、version 和 sections[].id，不含正文和区块 hash。要继续追加内容，用这个 id 调用 "
        "list_document_blocks，再用返回的 documentVersion 和最后一个顶层区块的 id 与 hash 调用 "
        "apply_document_changes，不要再次调用 create_document。结果不明确时先读取同一个 id，"
        "不要换新 id 重建。不会写入本地 Markdown。"};
// Adjacent literals are joined with nothing between them, so the breaks in the source are
// invisible to the agent and only "\n" starts a new line. The version rule in numbers: a batch
// sent with expectedVersion 3 and saved returns documentVersion 4, whether it held one change or
// ten, and the next batch sends 4. The failure paragraph relies on the keys code, changeIndex,
// recovery and applied, which ChangeErrorBody produces.
const mcp::ToolDefinition kApplyDocumentChanges{
    .name = "apply_document_changes",
    .title = "批量修改文档",
    .description =
        "修改已有项目文档：每次调用修改同一文档中的多个章节或区块；先读取目标；本工具不创建文档。\n"
        "参数来源：documentId 来自文档查询或创建回执；expectedVersion 来自 get_document.version、"
        "list_document_blocks.documentVersion 或上一次成功回执的 documentVersion（创建回执的 "
        "version）；章节 id 来自 get_document.sections[].id；区块 id 和 hash 来自同一版本的 "
        "list_document_blocks；不要从标题、行号或 documentSHA256 猜测。\n"
        "各类型所需字段：replace_section_"
        "body（sectionId、markdown；替换标题下的整个正文，标题和身份由"
        "服务器保留；可以包含下级标题；空字符串清空正文）；replace_block（blockId、expectedHash、"
        "markdown；写一个完整区块；多段请用 replace_blocks；也用于修改标题本身）；replace_blocks"
        "（blockId、expectedHash、markdown，跨多个旧区块时加 endBlockId 和 "
        "expectedEndHash，两端都包含；"
        "不带结尾时只定位第一个区块，但新内容可以包含多个区块）；insert_"
        "blocks（position、markdown；"
        "非空文档还需 blockId 和 expectedHash 并用 before 或 after；追加时用最后一个可写顶层区块加 "
        "after；"
        "start 只用于空文档且不带锚点；不用 scope）；delete_blocks（blockId、expectedHash；范围加 "
        "endBlockId 和 expectedEndHash，两端都包含；单个标题加 scope 为 node 或 section；不带 "
        "markdown）；"
        "replace_document（markdown；不能与其他正文操作同批，但可以与 update_metadata 同批）；"
        "update_metadata（至少 title 或 "
        "category；修改文档名称或分类，不修改正文标题；节点和选区会话不能"
        "修改元数据）。\n"
        "逐字复用：正文操作可以用 markdownParts 代替 markdown，每一部分是一段文字，或是一个源区块 "
        "id "
        "加它的 hash；各部分用两个换行连接，展开成完整 Markdown 后像 markdown "
        "一样检查并一次保存；来源只能"
        "是同一文档 expectedVersion "
        "中完整的顶层正文区块，不能是标题、HTML、内部区块或本批新建的内容；"
        "被同一批修改或删除的来源按修改前复制；只在用户或 skill "
        "要求逐字一致、或已核验无需改写时使用；"
        "各组专属内容用文字完整写出；源 hash "
        "变化时重新读取；本功能不检查来源是否合适，也不检查措辞。\n"
        "示例（尖括号占位符和版本号必须替换为读取到的值）：\n"
        "1. "
        "在最后一个顶层区块后追加一组：{\"documentId\":\"<id>\",\"expectedVersion\":3,\"changes\":"
        "[{\"type\":\"insert_blocks\",\"blockId\":\"<最后区块id>\",\"expectedHash\":\"<hash>\","
        "\"position\":\"after\",\"markdown\":\"## 第二组\\n\\n镜头描述。\"}]}\n"
        "2. 替换两个章节正文：{\"documentId\":\"<id>\",\"expectedVersion\":3,\"changes\":["
        "{\"type\":\"replace_section_body\",\"sectionId\":\"<章节1>\",\"markdown\":\"新正文一。\"},"
        "{\"type\":\"replace_section_body\",\"sectionId\":\"<章节2>\",\"markdown\":\"新正文二。\"}]"
        "}\n"
        "3. 用 markdownParts "
        "追加并复用一个已保存的固定区块：{\"documentId\":\"<id>\",\"expectedVersion\":"
        "3,\"changes\":[{\"type\":\"insert_blocks\",\"blockId\":\"<最后区块id>\",\"expectedHash\":"
        "\"<hash>\",\"position\":\"after\",\"markdownParts\":[{\"text\":\"## "
        "第三组\"},{\"blockId\":"
        "\"<固定区块id>\",\"expectedHash\":\"<固定区块hash>\"},{\"text\":\"镜头描述。\"}]}]}\n"
        "4. "
        "只删除一个标题、保留其正文：{\"documentId\":\"<id>\",\"expectedVersion\":3,\"changes\":["
        "{\"type\":\"delete_blocks\",\"blockId\":\"<标题id>\",\"expectedHash\":\"<hash>\","
        "\"scope\":"
        "\"node\"}]}\n"
        "列表、表格和引用以整个顶层容器为目标，不能指向其内部区块；与类型无关的已知字段会被忽略，不"
        "会扩大"
        "范围或改动元数据；一批中的所有目标都在该批指定的同一版本中定位；不能引用本批尚未创建的区块"
        "，修改"
        "不能重叠。\n"
        "成功时返回 status saved；documentVersion 是下一批的 expectedVersion；changes[].blocks "
        "给出保存后"
        "的区块 id 和 "
        "hash；不返回全文；继续追加可以用回执确认的最后一个顶层区块，否则重新列出区块；所有"
        "修改先全部校验再一次保存，版本加一；每批不限章节数量。\n"
        "失败时按 code、changeIndex 和 recovery 修正；applied 为 false "
        "表示本批没有写入任何内容；遇到 "
        "version_conflict 或 block_conflict 时重新读取内容并核对意图，不要只替换版本号或 hash "
        "后重发；连接"
        "中断或结果不明确时先读取，确认本批是否已保存，避免重复插入或删除。"};
// Block ids and hashes hold for one version, so the text has the agent send the first page's
// documentVersion as expectedVersion on later pages. The values found here feed
// apply_document_changes and get_document_block.
const mcp::ToolDefinition kListDocumentBlocks{
    .name = "list_document_blocks",
    .title = "查询文档区块",
    .description =
        "取得修改所需的真实 blockId、hash 和 documentVersion；只返回摘要，不返回完整 "
        "Markdown。首次调用"
        "传 documentId，offset 0 和 limit 50 可省略；继续翻页时传 nextOffset，并把第一页的 "
        "documentVersion 作为 expectedVersion。查找特定内容时传 filter（kind、markdownPrefix、"
        "markdownContains、excludeHash，在分页前按 AND 匹配完整区块 "
        "Markdown），同时传已读取或已保存的 "
        "expectedVersion，后续页保持相同条件和版本。示例 filter：{\"kind\":\"paragraph\","
        "\"markdownPrefix\":\"【固定】\",\"excludeHash\":\"<已核验区块hash>\"}。hash "
        "检查只用于明确要求逐字"
        "一致的文字，不能用来判断含义。带筛选的结果 total 统计匹配数；一页最多 16 KiB，按 "
        "nextOffset 读到 "
        "complete 为 true；单个超大条目会明确报错，不能理解为没有差异。查找文档末尾时不传 "
        "sectionId 和 "
        "filter 并翻完所有页。编辑和插入锚点必须是 readOnly 为 false 且没有 parentBlockId "
        "的顶层区块；列表"
        "和引用的内部区块不能直接编辑。把 documentVersion 传给 "
        "apply_document_changes.expectedVersion，把"
        "目标的 blockId 和 hash 传给 blockId 和 expectedHash；需要完整 Markdown 时用 "
        "get_document_block。",
    .read_only = true};
// Bound to the store method ReadDocumentBlock, whose name differs from the tool's.
const mcp::ToolDefinition kGetDocumentBlock{
    .name = "get_document_block",
    .title = "读取文档区块",
    .description =
        "读取一个已知区块的完整 Markdown。documentId、blockId "
        "和 expectedVersion 都必填，后两者来自同一次 "
        "list_document_blocks 结果（用其 documentVersion 作为 "
        "expectedVersion）；不要把标题或行号当作 "
        "blockId；版本变化时重新列出区块并核对目标。",
    .read_only = true};
const mcp::ToolDefinition kListDocumentAssets{
    .name = "list_document_assets",
    .title = "查询文档关联素材",
    .description =
        "分页查询当前项目中某篇文档或某个标题关联的素材（正文"
        "引用、生成参考、生成结果、候选和已选用素材），"
        "不会混入无关的项目素材。",
    .read_only = true};
// Served by the block store although it lists no blocks, so it appears or is absent together with
// the block tools.
const mcp::ToolDefinition kListProjectResources{
    .name = "list_project_resources",
    .title = "查询项目创作资源",
    .description =
        "分页查询当前项目的角色、场景、道具和分镜，范围与页"
        "面的资源范围一致，也包含尚未生成的条目。",
    .read_only = true};

namespace {

// The keys of a refused batch as the agent reads them.
struct ChangeErrorBody {
  std::string code;
  // The default cannot be taken for a position in the batch; ChangeErrorResult overwrites it for
  // each refusal.
  int change_index = -1;
  // Optional, so that "no second change involved" differs from index 0. When unset, the key is
  // left out of the JSON.
  std::optional<int> related_change_index;
  std::string message;
  std::string recovery;
  // ChangeErrorResult never sets this: the default is the value the agent reads. The field is
  // listed without kOmitEmpty, so "applied": false is written out and not dropped as an empty
  // value.
  bool applied = false;
  using R = ChangeErrorBody;
  // A member added above reaches the agent only when it is listed here as well.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &R::code), json::Field("changeIndex", &R::change_index),
                      json::Field("relatedChangeIndex", &R::related_change_index, json::kOmitEmpty),
                      json::Field("message", &R::message), json::Field("recovery", &R::recovery),
                      json::Field("applied", &R::applied));
};

// In and Out are deduced from the member pointer, so passing &S::GetDocument alone fixes the
// tool's input and output records. The operation must be a const method taking context, project id
// and input in that order.
template <typename Store, typename In, typename Out>
void AddStoreTool(mcp::sdk::Server& server, bool open_world, const mcp::ToolRegistered& registered,
                  const mcp::ToolDefinition& definition, std::shared_ptr<const void> owner,
                  const Store* store, std::string project_id,
                  Result<Out> (Store::*operation)(const Context&, std::string_view, In) const) {
  // The handler captures owner without ever reading it: the share keeps the object behind store
  // alive for as long as the server can call the tool.
  mcp::AddTool<In, Out>(
      server, open_world, registered, definition,
      mcp::ShortForm<In, Out>([owner = std::move(owner), store, project_id = std::move(project_id),
                               operation](const Context& ctx, In in) {
        // The project id comes from the closure and not from the input, so nothing the agent sends
        // can change which project the store is asked for.
        return (store->*operation)(ctx, project_id, std::move(in));
      }));
}

}  // namespace

Result<mcp::sdk::CallToolResult> ChangeErrorResult(
    const markdownblocks::DocumentChangeError& error) {
  // The fields are copied one by one because the error type has its own layout; applied is left to
  // its default.
  ChangeErrorBody body{.code = error.code,
                       .change_index = error.change_index,
                       .related_change_index = error.related_change_index,
                       .message = error.message,
                       .recovery = error.recovery};
  // A failed encoding leaves here as an error of this function, which the caller has to tell apart
  // from a finished refusal result.
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(body));
  // The flag true marks the result as a tool error, so the client sees the call as failed and can
  // still read the JSON in its text.
  return mcp::sdk::TextResult(std::move(text), true);
}

// Runs once per server. The three store pointers may point into the same object, and owner must be
// what keeps that object alive.
void Register(mcp::sdk::Server& server, const std::shared_ptr<const void>& owner,
              const DocumentContentStore* content, const DocumentChangeStore* change,
              const DocumentBlockStore* block, std::string_view project_id, bool open_world,
              const mcp::ToolRegistered& registered) {
  // Without a project there is nothing to bind the handlers to, so no tool is added and registered
  // is not called.
  if (project_id.empty()) return;
  // The handlers outlive this call while project_id is only a view, so they need a string of their
  // own.
  const std::string project(project_id);
  if (content != nullptr) {
    using S = DocumentContentStore;
    AddStoreTool(server, open_world, registered, kListDocuments, owner, content, project,
                 &S::ListDocuments);
    AddStoreTool(server, open_world, registered, kGetDocument, owner, content, project,
                 &S::GetDocument);
    AddStoreTool(server, open_world, registered, kCreateDocument, owner, content, project,
                 &S::CreateDocument);
  }
  if (change != nullptr) {
    // A refused batch is an answer for the agent, not a failure of the call.
    mcp::AddTool<DocumentChangesInput, DocumentChangesOutput>(
        server, open_world, registered, kApplyDocumentChanges,
        [owner, change, project](const Context& ctx, const mcp::sdk::CallToolRequest&,
                                 DocumentChangesInput in) {
          using Outcome = mcp::sdk::ToolOutcome<DocumentChangesOutput>;
          // The outcome takes one of three forms: output for a saved batch, result for a refused
          // one, error for any other failure.
          Result<DocumentChangesOutput> out = change->ApplyDocumentChanges(ctx, project, in);
          if (out.ok()) return Outcome{.output = std::move(out).value()};
          // Looks for the refusal type inside the general error; null means the batch failed for
          // another reason.
          const auto* refused = As<markdownblocks::DocumentChangeError>(out.error());
          // Other failures, such as a store that cannot be reached, stay errors of the call and do
          // not get the "applied": false promise, which holds only for refusals.
          if (refused == nullptr) return Outcome{.error = out.error()};
          Result<mcp::sdk::CallToolResult> result = ChangeErrorResult(*refused);
          // If the refusal cannot be encoded, the encoding error is reported in its place.
          if (!result.ok()) return Outcome{.error = result.error()};
          // Only result is set here; output stays empty, as a refused batch has no saved version
          // or blocks to report.
          return Outcome{.result = std::move(result).value()};
        });
  }
  // An adapter that implements only the content store gets no asset or resource listing either,
  // since those two hang on this pointer.
  if (block != nullptr) {
    using S = DocumentBlockStore;
    AddStoreTool(server, open_world, registered, kListDocumentBlocks, owner, block, project,
                 &S::ListDocumentBlocks);
    AddStoreTool(server, open_world, registered, kGetDocumentBlock, owner, block, project,
                 &S::ReadDocumentBlock);
    AddStoreTool(server, open_world, registered, kListDocumentAssets, owner, block, project,
                 &S::ListDocumentAssets);
    AddStoreTool(server, open_world, registered, kListProjectResources, owner, block, project,
                 &S::ListProjectResources);
  }
}

}  // namespace pluvo::mcpservers::document
