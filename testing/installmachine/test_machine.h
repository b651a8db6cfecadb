// The test machine of machine.h for GoogleTest tests.
#pragma once

#include "machine.h"

namespace gui::testing {

using TestMachine = Machine;

}  // namespace gui::testing
