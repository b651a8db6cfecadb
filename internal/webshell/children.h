// Ending the helper processes the window leaves behind. WebKit runs the
// page in processes of its own (the web and the network process), started
// as direct children of the program in its process group; when the program
// ends first they live on, re-parented, and keep writing into the user's
// cache folder for a while. EndOwnChildren ends them before the program
// exits: each direct child in the program's own process group is asked to
// end (SIGTERM), and killed (SIGKILL) when it has not ended within the grace
// time. Children started in a process group of their own (the default
// browser through xdg-open, a process run) are not touched: they are meant
// to outlive the window or are ended by their own runner. It neither reaps
// the children (GLib reaps those it started) nor waits for grandchildren.
// It needs /proc to find the children; without it, it ends none.
#pragma once

#include <chrono>
#include <vector>

#include <sys/types.h>

namespace webshell {

struct EndedChildren {
  std::vector<pid_t> ended;   // ended within the grace time
  std::vector<pid_t> killed;  // killed after it
};

// Waits at most grace for the children asked to end, then at most grace
// again for those killed.
EndedChildren EndOwnChildren(std::chrono::milliseconds grace);

}  // namespace webshell
