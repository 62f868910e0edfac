/*
 * Holds the schema texts for document changes and builds the failure records raised for a whole
 * batch. Each factory fills in a code, a message and a recovery hint through BatchError; ToError
 * then turns such a record into an Error whose kind follows from the code alone.
 */
#include "packages/markdownblocks/document_changes.h"

#include "packages/base/format.h"

namespace pluvo::markdownblocks {
namespace {

// Matches codes by exact spelling, so a new code that is not listed here is reported as invalid
// input. That is also where "version_required" ends up.
ErrorKind KindOfCode(std::string_view code) {
  if (code == "block_conflict" || code == "source_block_conflict" || code == "version_conflict") {
    return ErrorKind::kConflict;
  }
  if (code == "section_not_found" || code == "block_not_found" ||
      code == "source_block_not_found" || code == "document_not_found") {
    return ErrorKind::kNotFound;
  }
  if (code == "edit_scope") return ErrorKind::kDenied;
  return ErrorKind::kInvalidInput;
}

// Index -1 marks the batch as a whole. related_change_index stays unset, and its JSON field is
// declared with kOmitEmpty.
DocumentChangeError BatchError(std::string code, std::string message, std::string recovery) {
  return {.code = std::move(code),
          .change_index = -1,
          .message = std::move(message),
          .recovery = std::move(recovery)};
}

}  // namespace

// The keys repeat the JSON names in kJsonFields, so renaming a field means changing both. The
// array size is fixed in the declaration and must grow with a new entry.
const std::array<SchemaDescription, 3> DocumentMarkdownPart::kSchemaDescriptions = {{
    {"text",
     "直接写入的 Markdown 片段，可含多段或标题；与 blockId/expectedHash "
     "互斥。片段之间自动加入两个换行。"},
    {"blockId",
     "要原样复制的已读取正文区块 ID，来自同一文档的区块列表/成功回执；不可复制标题、HTML "
     "或容器内部子块。按本批 expectedVersion "
     "的原始快照读取，即使本批也修改该来源块，复制的仍是修改前正文。"},
    {"expectedHash",
     "复制区块时必填，原样使用已核实来源块的 hash；来源改变则整批拒绝。text 片段不传。"},
}};

// Entries follow the order of kJsonFields. The texts tell the caller which fields go together for
// each type; nothing in this table enforces those pairings.
const std::array<SchemaDescription, 12> DocumentChange::kSchemaDescriptions = {{
    {"type",
     "每项必填。replace_section_body 改章节正文；replace_block 改一块；replace_blocks 改连续范围；"
     "insert_blocks 插入；delete_blocks 删除；replace_document 改全文；update_metadata "
     "改名称/分类。字段组合与示例见工具说明。"},
    {"sectionId",
     "仅 replace_section_body 使用且必填，取 get_document.sections[].id；保留目标标题，markdown "
     "不重复该标题，可含下级标题。不使用 blockId/hash。"},
    {"blockId",
     "replace_block、replace_blocks、delete_blocks 的首个目标，或 insert_blocks 的 before/after "
     "锚点。取 list_document_blocks.blocks[].blockId，选择可写顶层区块。空文档 start 插入省略。"},
    {"endBlockId",
     "仅 replace_blocks/delete_blocks "
     "可选。连续范围末尾（含首尾），来自同版本区块列表；传此字段时同时传 "
     "expectedEndHash，省略表示只定位首块。"},
    {"expectedHash",
     "所有带 blockId 的操作必填，原样复制该区块的 hash；不是整篇 documentSHA256，也不能自行计算。"},
    {"expectedEndHash", "与 endBlockId 配对，原样复制末尾区块的 hash；没有 endBlockId 时省略。"},
    {"position",
     "仅 insert_blocks 使用且必填：before/after 相对 blockId 插入；只有正文为空时可用 "
     "start，并省略 "
     "blockId/expectedHash。向非空文档末尾追加用最后一个顶层区块加 after。"},
    {"scope",
     "仅 delete_blocks 删除单个标题时必填：node 只删标题，section "
     "删标题及其正文子树。删除普通区块或指定 endBlockId 的范围时省略。insert_blocks "
     "不需要，误传会被忽略。"},
    {"markdown",
     "正文替换/插入操作使用，与 markdownParts 二选一。replace_block 只写一个完整区块；"
     "replace_blocks/insert_blocks 可写多段和标题。replace_section_body 不重复目标标题或 "
     "section-id，清空正文显式传空字符串。delete_blocks/update_metadata 不使用。"},
    {"markdownParts",
     "可选的完整 Markdown 片段数组，与 markdown 二选一。按顺序以空行连接后保存完整正文；每项传 "
     "text，或同一文档原始版本的 blockId+expectedHash。只复用已核实应原样保留的完整顶层正文块，"
     "不引用标题、内部子块或本批新建块。"},
    {"title", "仅 update_metadata 使用，修改文档名称而非正文标题；与 category 至少提供一个。"},
    {"category",
     "仅 update_metadata 使用，修改文档分类；与 title 至少提供一个。screenplay、character、scene、"
     "prop、storyboard 或 reference。"},
}};

// A record with code "block_conflict" and index 0 starts "block_conflict: changes[0]: "; a batch
// failure shows changes[-1].
std::string DocumentChangeError::ErrorText() const {
  return Sprintf("%s: changes[%d]: %s; %s", code, change_index, message, recovery);
}

// The record itself travels as the payload, so a receiver can read the code and index from it
// instead of parsing the text.
Error DocumentChangeError::ToError() const {
  return WithPayload(ErrorText(), *this, {}, KindOfCode(code));
}

DocumentChangeError VersionRequiredChangeError() {
  return BatchError("version_required", "expectedVersion 必须是已读取的文档版本",
                    "先读取文档，再提交整批修改");
}

DocumentChangeError DocumentNotFoundChangeError() {
  return BatchError("document_not_found", "目标文档不存在",
                    "调用 list_documents 核对当前项目的文档身份");
}

// With expected 3 and current 5 the message reads "expectedVersion=3 currentVersion=5".
DocumentChangeError StaleVersionChangeError(int64_t expected, int64_t current) {
  return BatchError("version_conflict",
                    Sprintf("expectedVersion=%d currentVersion=%d", expected, current),
                    "重新读取文档并核对本次修改，不能只换版本号重发");
}

// Shares its code with StaleVersionChangeError, so both become kConflict; here the message comes
// from the conflict passed in.
DocumentChangeError SaveConflictChangeError(const Error& conflict) {
  return BatchError("version_conflict", conflict.Message(),
                    "整批未写入；重新读取文档并核对修改，不自动覆盖");
}

DocumentChangeError MetadataEditScopeChangeError() {
  return BatchError("edit_scope", "节点或选区会话不能修改文档元数据",
                    "保留本轮目标，只提交范围内的正文修改");
}

// Uses the same code as the metadata case, so both map to kDenied, but the message is taken from
// the scope check and only the recovery hint is fixed.
DocumentChangeError EditScopeChangeError(const Error& scope_check) {
  return BatchError("edit_scope", scope_check.Message(),
                    "缩小 changes 到本轮已授权的节点或选区，不改用整文覆盖");
}

}  // namespace pluvo::markdownblocks
