/*
 * Defines six prompt texts as views over raw string literals; the literals live as long as the
 * program, so nothing owns or frees them. The header's extern declarations must be seen here
 * first: a namespace-scope const without them has internal linkage, and other files would fail to
 * link. Everything between the raw delimiters is sent as written, so indenting a rule, or adding a
 * comment inside the literal, changes the prompt itself. A closing parenthesis directly followed
 * by a double quote would end a literal early. The texts are prose: they tell an agent what to do
 * but enforce nothing here.
 */
#include "packages/mcp/server/instructions.h"

namespace pluvo::mcp::server {

// One text each: the heading, then one rule per line introduced by "- ".

const std::string_view kDocumentInstructions =
    R"(Quorvel Pluvo MCP 使用说明：
- Documents of new projects live in the database; the working directory only serves input parsing and temporary products and is not the document tree; writing local Markdown is not saving a document.
- list_documents finds document identities, get_document reads body and version, create_document creates, apply_document_changes changes existing documents; legacy projects are read-only and writes are refused.
- A single apply_document_changes batch may change several sections, blocks or contiguous block ranges of one document; the batch uses one freshly read expectedVersion and every target is located in that version; everything is validated first, then saved once with one version step; a failure commits nothing. Canvas-node and selection conversations still change only the current target range.
- replace_section_body takes a real sectionId and the markdown body without repeating the heading or its section-id mark (the server keeps heading and identity); the body may hold paragraphs and lower headings; sibling sections are separate changes items. replace_block replaces one block; several blocks use replace_blocks with blockId/endBlockId and expectedHash/expectedEndHash; insert_blocks inserts several blocks at once.
- Each changes item's type decides the operation; insert_blocks uses type, blockId, expectedHash, position, markdown; scope only matters when delete_blocks deletes a heading. Known fields that do not belong to the operation are ignored and never widen the change or touch metadata.
- Body operations may use markdownParts instead of markdown: each part is text or the source blockId/expectedHash of the same document at that expectedVersion, joined with blank lines into the full body; only whole top-level body blocks verified to fit are reused verbatim; headings, HTML and inner child blocks cannot be sources; source hashes, target version, range and the atomic checks must all still pass.
- On a parameter error fix by code, changeIndex (from 0) and recovery before resubmitting; never retry unchanged or widen the change. On a version or hash conflict read again first; on a broken connection or unknown outcome read to see whether it was saved, with no automatic replay. Receipts carry only the new version, target identities and hashes; read explicitly when the body is needed.
- Project configuration is read with get_project_config, never by searching project.media.json in the working directory or its parents; it no longer carries visual style, which comes from the user's request or a skill pack.
- load_skill only loads a user-installed writing or creative Skill for the task; the automatic at-sign reference protocol and the image and video tool flow come from the system prompt and depend on no fixed-name Skill.
- get_project_config reads the current project's configuration, such as the default presets of prompt categories.
- The server offers list_documents, get_document, create_document, apply_document_changes, list_document_blocks, get_document_block, list_document_assets, list_project_resources, and also load_skill, get_project_config, update_project_config, ask_user_selection, ask_user_form, await_user_selection; use only the tools actually registered; the old single-item change tools are gone.
- Block editing starts with list_document_blocks, then get_document_block as needed; the documentVersion read is the batch's expectedVersion; targets and anchors carry their hash. A heading's blockId equals its permanent sectionId; ordinary blockIds stay stable across block-level changes; new blocks inside a range replacement may get new ids, the success receipt being authoritative; later writes use the new version and the latest hashes. Lists, quotes and tables change as whole containers; inner nodes and unknown HTML are read-only.
- delete_blocks with a first and a last block deletes the whole contiguous range, both included; a single heading needs scope=node or section. Linked assets and active tasks are still checked in the saving transaction and a whole-document replacement cannot bypass them. Overlapping changes (a parent section and its child included) are merged into one item first; a whole-document replacement cannot be mixed with other body changes.
- list_project_resources queries characters, scenes, props and storyboards of the current page's resource scope (still the H2 business scope); list_document_assets queries the asset relations of a document or heading; page with nextOffset, the first page is not everything; queries change no document and download no asset.
- update_project_config currently only updates overview.categoryDefaults; the style category is ignored.
- ask_user_selection shows text options and blocks until the choice, answering selected, custom, cancelled or expired.
- ask_user_form shows a parameter form with select, toggle, number, text, generation_settings and images fields and answers values on submission.
- Image and video generation parameters are confirmed with kind=generation_plan, an intent bound to this single item or the whole ordered batch, and exactly one required generation_settings field (kind=image|video) that confirms route, params, references and prompt supplements at once; one confirmation authorises one complete request; images or generic fields are not mixed in.
- Both answer expired when the wait limit is reached and the card becomes invalid at once; never wait again on or submit the same selectionId. A generation form may continue only on status=submitted, stopping on cancelled or expired; closing the dialog is not a submission.
)";

// The first ten rules repeat those of kDocumentInstructions word for word, but as a separate
// literal, so a change to a shared rule has to be made in both places. The last two rules differ:
// one narrows the offer to list_projects, load_skill and get_project_config, the same three tools
// that external::Register adds, and the other demands a projectId. That key is the JSON name of
// the only field in ExternalGetProjectConfigInput, and it is needed because this server spans
// projects. Adding, renaming or dropping a tool in Register therefore also means editing the rule
// that lists them.
const std::string_view kExternalInstructions =
    R"(Quorvel Pluvo MCP 使用说明：
- Documents of new projects live in the database; the working directory only serves input parsing and temporary products and is not the document tree; writing local Markdown is not saving a document.
- list_documents finds document identities, get_document reads body and version, create_document creates, apply_document_changes changes existing documents; legacy projects are read-only and writes are refused.
- A single apply_document_changes batch may change several sections, blocks or contiguous block ranges of one document; the batch uses one freshly read expectedVersion and every target is located in that version; everything is validated first, then saved once with one version step; a failure commits nothing. Canvas-node and selection conversations still change only the current target range.
- replace_section_body takes a real sectionId and the markdown body without repeating the heading or its section-id mark (the server keeps heading and identity); the body may hold paragraphs and lower headings; sibling sections are separate changes items. replace_block replaces one block; several blocks use replace_blocks with blockId/endBlockId and expectedHash/expectedEndHash; insert_blocks inserts several blocks at once.
- Each changes item's type decides the operation; insert_blocks uses type, blockId, expectedHash, position, markdown; scope only matters when delete_blocks deletes a heading. Known fields that do not belong to the operation are ignored and never widen the change or touch metadata.
- Body operations may use markdownParts instead of markdown: each part is text or the source blockId/expectedHash of the same document at that expectedVersion, joined with blank lines into the full body; only whole top-level body blocks verified to fit are reused verbatim; headings, HTML and inner child blocks cannot be sources; source hashes, target version, range and the atomic checks must all still pass.
- On a parameter error fix by code, changeIndex (from 0) and recovery before resubmitting; never retry unchanged or widen the change. On a version or hash conflict read again first; on a broken connection or unknown outcome read to see whether it was saved, with no automatic replay. Receipts carry only the new version, target identities and hashes; read explicitly when the body is needed.
- Project configuration is read with get_project_config, never by searching project.media.json in the working directory or its parents; it no longer carries visual style, which comes from the user's request or a skill pack.
- load_skill only loads a user-installed writing or creative Skill for the task; the automatic at-sign reference protocol and the image and video tool flow come from the system prompt and depend on no fixed-name Skill.
- get_project_config reads the current project's configuration, such as the default presets of prompt categories.
- This server offers only list_projects, load_skill and get_project_config.
- The external cross-project server's get_project_config must carry projectId.
)";

// Continues the form flow from kDocumentInstructions: a generation_plan form answered with
// status=submitted yields a selectionId, which the agent passes on as confirmationSelectionId
// together with the confirmed settings, unchanged. One confirmation covers one complete request,
// whether that is a single item or a whole ordered batch. For example, a batch of three images
// carries one confirmationSelectionId at batch level and answers one batch id and three taskIds;
// if the second image fails, the first and third go on. The agent then ends its turn instead of
// polling. Field names quoted here must match the tools' JSON keys, since the agent copies them
// literally.
const std::string_view kGenerationInstructions =
    R"(Quorvel Pluvo Generation MCP 使用说明：
- The server offers only the generation workbench, no reading or writing of document bodies.
- It offers generate_media and generate_media_batch; model, parameters, reference assets and skill-pack settings are loaded and confirmed through the unified generation settings form.
- A single confirmation of an image or video authorises one complete request; technical retries of the same call are made idempotent by the server; a selectionId must not serve another request.
- generate_media submits one request; kind defaults to image; prompt is required. An agent's image or video generation passes the confirmationSelectionId of a submitted generation_plan and uses the form's confirmed routeId, params, referenceAssetIds and promptSupplements unchanged, never familyId, versionId, provider or model to override the model; the server checks the current project, session and run, the complete intent and every confirmed setting.
- generate_media_batch submits several independent requests and answers the batch id and each item's taskId; one item's failure cancels no other. An agent's image or video batch passes one batch-level confirmationSelectionId authorising one complete ordered batch; items carry no confirmation ids of their own; the server checks the intent and routeId, params, referenceAssetIds and promptSupplements as a whole. After an image or video batch answers its taskIds the turn ends, with no querying or polling for completion.
- The id that generate_media answers is the task's taskId; status submitting or submitted means it runs in the background. Once an image or video task is submitted the turn ends: no waiting for results, no presenting results for picking, no writing back into documents; the background service executes, records and notifies, and later queries, retries and picking go through notifications and the generation workbench.
- referenceUrls, referenceAssetIds and referenceBindings pass reference images, reference assets or document bindings.
- documentContext (documentId + sectionId) files the task in the project resource's generation history and selected-asset library; the server decides the resource from the target document's type.
- notificationTarget names the project document section that the completion notification opens.
)";

// Both kinds of write follow the same order: look up the current state, submit the complete input,
// then wait for the user's confirmation. For skill packs the lookup is list_prompt_packs and
// get_prompt_pack, which give the entryId; for plug-in resources it is list_runtime_assets. The
// status decides what comes next: applied and replay count as done, while rejected, cancelled and
// expired end the attempt. The confirmation is tied to a fingerprint of the input, so if the user
// confirms a pack and the agent then alters one field, the old confirmation no longer matches and
// a new one is required.
const std::string_view kPromptPackInstructions =
    R"(Quorvel Pluvo Global Authoring MCP 使用说明：
- It is mounted only on the global Pluvi Agent, which has no projectId; project Agents never see it.
- It reads and changes only local creative skill packs and the resources that installed plug-ins declare; shell or general file tools must not be used to get round these bounds.
- Skill packs do not expose the bodies of imported packs; runtime resources are written only into application-managed local directories, never to arbitrary absolute paths.
- Before a change, read the target and its entryId with list_prompt_packs and get_prompt_pack.
- Creating or changing goes through apply_prompt_pack_change; the server fingerprints the complete input and shows a confirmation page; nothing is written before the user confirms.
- When apply_prompt_pack_change's wait ends unconfirmed it answers expired and the confirmation card becomes invalid at once; a change still wanted needs a new confirmation.
- Only status=applied or replay means the write is done; stop on rejected, cancelled or expired.
- Before creating plug-in resources call list_runtime_assets and submit the complete resource content with apply_runtime_asset_change; the server validates structure, paths and size before showing the confirmation card.
- When apply_runtime_asset_change's wait ends unconfirmed it answers expired; creation still wanted needs a new confirmation; only applied or replay means created.
- A confirmation authorises one write of the matching fingerprint; changing any field needs a new confirmation.
)";

// The limits quoted in the import rule are only text: editing them changes what the agent
// believes, not what import_assets accepts, so both must move together. At the stated maximum a
// batch holds 20 files of 200 MiB, 4000 MiB in all. Partial success and retries work as a pair. If
// 18 of 20 items succeed and the call is retried for a technical reason, the agent sends all 20
// again under the same operationId, not just the missing two; a list of two would be a changed
// plan and would need a new id.
const std::string_view kAssetLibraryInstructions =
    R"(Quorvel Pluvo 素材库 MCP：
- Find real ids with search_assets or browse_asset_library first, then look with get_asset or preview_asset; search works on the index; a video's cover does not stand for the whole video.
- scope is project or global; reads default to the current session's scope, writes must name the scope; a global session works on the global library only and a project session cannot reach other projects.
- The only trusted content path is the localFile that get_asset answers; the library is managed only through this server, never by moving or renaming its files from a shell.
- use_assets with reference in a project links the asset to the current project and answers the same asset id without copying the source file; generation still needs a generation_plan confirmation.
- import_assets saves ordinary files from the agent's working directory or the session's temporary directory into the unified library, optionally into folderId; project-session uploads are linked to the project, global ones are not; 1 to 20 files per batch, at most 200 MiB each; no URLs, directories or symbolic links; only keep-both, no deduplication by content; source files stay; a retry keeps the complete request and the source files unchanged.
- For now the agent cannot organise directories, change metadata, delete or write candidates; use the asset library or the generation workbench, not local file operations.
- Organising the user explicitly authorised is done directly; unclear objects or destinations are clarified first; broad organising first settles a concrete list.
- Batch operations may be partial and successful items stay; a technical retry reuses the same operationId and all parameters of the first call, a changed plan takes a new id; partial success is never reported as complete.
- There is no deletion, import from arbitrary paths, automatic download or cross-project move.
)";

// Two separate values guard a write, and the rules keep them apart. The version comes from
// get_project and ties update_project to the state the agent last read; the operationId names one
// request, so a retry after a time-out repeats it with identical parameters. For example, an agent
// that reads version 4 and wants a new name sends version 4, the name and a fresh operationId.
// Leaving description out keeps the old one, whereas sending it as an empty string clears it, so
// an agent must not fill in unused fields with blanks.
const std::string_view kProjectManagementInstructions =
    R"(Quorvel Pluvo 全局项目管理 MCP：
- It manages project metadata only; list_projects finds real ids and get_project the current version; projects with the same name are told apart by id and the target is never guessed.
- create_project is used when the user explicitly asks for a project; a missing name is asked for first; the name is display text, not a file path.
- Legacy projects with readOnly=true may only be queried, never changed, migrated or written with file tools; new projects use the database document mode and, while the creative entry is not open yet, only an empty project is answered.
- update_project changes only name and description and must carry the version just read; an empty description clears it, an omitted one keeps it.
- Writes carry a unique operationId; a technical retry after a time-out or failure keeps the same id and all parameters of the first call; a changed request takes a new id.
- A successful create or update shows a clickable project card and the project opens only when the user clicks it; never claim the project was opened, and never start the project agent, create creative documents or start generation on one's own.
- Archiving, restoring, deleting and cross-project content editing are not offered.
)";

}  // namespace pluvo::mcp::server
