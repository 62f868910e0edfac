/*
 * Checks the three outcomes of StorageError: no error stays none, a provider failure becomes a
 * text naming only the operation, and a context end comes back as itself, bare or wrapped.
 */
#include "services/server/internal/service/assetstorage/storage_error.h"

#include <gtest/gtest.h>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::assetstorage {
namespace {

TEST(StorageErrorTest, HidesTheProviderAndPassesContextEndsThrough) {
  PLUVO_EXPECT_OK(StorageError("upload", Error()));

  const Error provider("AccessDenied: bucket secret-bucket key assets/x.png");
  Error hidden = StorageError("upload", provider);
  EXPECT_EQ(hidden.Message(), "asset storage upload failed");
  // The message alone would not show a provider error still wrapped inside; callers could reach it
  // through Is.
  EXPECT_FALSE(Is(hidden, provider));
  EXPECT_EQ(StorageError("remove incomplete upload", provider).Message(),
            "asset storage remove incomplete upload failed");

  struct Case {
    const char* name;
    Error in;
    const Error& want;
  };
  const Case cases[] = {
      {"cancelled", ErrCanceled(), ErrCanceled()},
      {"wrapped cancel", Errorf("sending request: %w", ErrCanceled()), ErrCanceled()},
      {"deadline", ErrDeadlineExceeded(), ErrDeadlineExceeded()},
      {"wrapped deadline", Errorf("reading body: %w", ErrDeadlineExceeded()),
       ErrDeadlineExceeded()},
  };
  for (const Case& c : cases) {
    Error got = StorageError("read", c.in);
    // The wrapped rows want the bare context error back, without the "sending request" text around
    // it.
    EXPECT_TRUE(got.SameAs(c.want)) << c.name << ": " << got.Message();
  }
}

}  // namespace
}  // namespace pluvo::service::assetstorage
