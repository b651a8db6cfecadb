// The app registry's way in for tests: they put a registry of their own in
// place of the compiled one (a blocked app, a lookup they count) and put
// the previous one back. The program's code only looks apps up.
//
//   auto saved = escalate::testing::SetDescriptorLookup([](std::string_view id) { ... });
//   ...
//   escalate::testing::SetDescriptorLookup(saved);
#pragma once

#include "escalate/escalate.h"

namespace escalate::testing {

// Replaces the process-wide lookup; gives the previous one.
DescriptorLookup SetDescriptorLookup(DescriptorLookup lookup);

}  // namespace escalate::testing
