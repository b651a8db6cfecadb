#include "platform/testing/treehold.h"

namespace platform {

namespace detail {
// Defined beside the runner (process_linux.cpp), declared only here and
// there so that no header of the program offers them.
bool TreeHoldOfferedNow(TreeHold hold);
void SetForcedTreeHold(std::optional<TreeHold> hold);
}  // namespace detail

bool testing::TreeHoldOffered(TreeHold hold) { return detail::TreeHoldOfferedNow(hold); }

void testing::ForceTreeHold(std::optional<TreeHold> hold) { detail::SetForcedTreeHold(hold); }

}  // namespace platform
