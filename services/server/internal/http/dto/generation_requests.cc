/*
 * Turns decoded request bodies into the domain's generation requests. A batch converts its items
 * one by one, and an item converts the message inside it, so a message is mapped the same way
 * alone or in a batch. Nothing is checked or defaulted on the way, and the source body stays as it
 * was.
 */
#include "services/server/internal/http/dto/generation_requests.h"

namespace pluvo::http::dto {

namespace dg = domain::generation;

dg::GenerationMessageRequest GenerationMessageRequest::ToDomain() const {
  // Designated initializers must follow the declaration order of the domain struct, not of this
  // one, which is why reference_items leads. A field not named here silently keeps its domain
  // default, so a new body field needs a line here too.
  return dg::GenerationMessageRequest{
      .reference_items = reference_items,
      .kind = kind,
      .conversation_id = conversation_id,
      .project_id = project_id,
      .document_id = document_id,
      .section_id = section_id,
      .source_section_version_id = source_section_version_id,
      .document_context = document_context,
      .capability_id = capability_id,
      .resource_type = resource_type,
      .skip_default_selection = skip_default_selection,
      .notification_target = notification_target,
      .route_id = route_id,
      .family_id = family_id,
      .version_id = version_id,
      .provider = provider,
      .text_purpose = text_purpose,
      .text_context = text_context,
      .model = model,
      .prompt = prompt,
      .prompt_supplements = prompt_supplements,
      .asset_title = asset_title,
      .reference_urls = reference_urls,
      .reference_asset_ids = reference_asset_ids,
      .reference_bindings = reference_bindings,
      .params = params,
      .source_refs = source_refs,
  };
}

dg::GenerationBatchItemRequest GenerationBatchItemRequest::ToDomain() const {
  return dg::GenerationBatchItemRequest{.id = id, .request = request.ToDomain()};
}

dg::GenerationBatchRequest GenerationBatchRequest::ToDomain() const {
  dg::GenerationBatchRequest batch{.kind = kind,
                                   .conversation_id = conversation_id,
                                   .conversation_title = conversation_title,
                                   .project_id = project_id,
                                   .scope_id = scope_id};
  // One allocation holds the items; an empty list gives a batch without items, not an error.
  batch.items.reserve(items.size());
  for (const GenerationBatchItemRequest& item : items) batch.items.push_back(item.ToDomain());
  return batch;
}

}  // namespace pluvo::http::dto
