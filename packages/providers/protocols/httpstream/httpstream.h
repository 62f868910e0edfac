// A streamed HTTP exchange read on demand: the head as soon as it arrives, then the body as
// a byte stream that the text stream readers pull from. The transfer runs on a thread of
// its own and waits while the reader has not taken what arrived, so memory stays bounded.
//
//   PLUVO_ASSIGN_OR_RETURN(OpenedStream opened, OpenStream(ctx, client, request));
//   if (opened.head.status != 200) (void)opened.body->Close();
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"

namespace pluvo::providers::protocols::httpstream {

namespace gen = generationengine;

struct OpenedStream {
  httpclient::Response head;  // status and headers
  // Close ends the transfer and waits for its thread; closing is also the destructor's job.
  std::unique_ptr<gen::ByteStream> body;
};

// Fails with the transfer's error when it ends before a head arrived.
[[nodiscard]] Result<OpenedStream> OpenStream(const Context& ctx, const httpclient::Client& client,
                                              httpclient::Request request);

}  // namespace pluvo::providers::protocols::httpstream
