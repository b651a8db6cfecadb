// The test machine of machine.h for GoogleTest tests.
#pragma once

#include "machine.h"

namespace installmachine {

using TestMachine = Machine;

}  // namespace installmachine
