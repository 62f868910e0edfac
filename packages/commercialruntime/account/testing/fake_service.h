// The account tests' names for the shared business service fake on loopback (see
// packages/commercialruntime/testing/fake_business.h).
#pragma once

#include "packages/commercialruntime/testing/fake_business.h"

namespace pluvo::commercialruntime::account::testing {

using FakeService = ::pluvo::commercialruntime::testing::FakeBusinessService;
using ::pluvo::commercialruntime::testing::BrowserSessionRecord;
using ::pluvo::commercialruntime::testing::Envelope;
using ::pluvo::commercialruntime::testing::MemoryStore;
using ::pluvo::commercialruntime::testing::ServeBrowserSession;
using ::pluvo::commercialruntime::testing::ServeBrowserSessions;
using ::pluvo::commercialruntime::testing::ServePersonalBenefitSource;
using ::pluvo::commercialruntime::testing::SessionRecord;

}  // namespace pluvo::commercialruntime::account::testing
