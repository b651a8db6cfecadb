// The 32-bit table alone: beside the native one the same names would stand
// for other numbers.
#include <asm/unistd_32.h>

#include "platform/seccompcompat_linux.h"

namespace platform::detail {

#if defined(__x86_64__)
const AimedCall kCompatAimed[kCompatAimedCount] = {
    {__NR_kill, 0},          {__NR_tkill, 0},           {__NR_tgkill, 0},
    {__NR_rt_sigqueueinfo, 0}, {__NR_rt_tgsigqueueinfo, 0}, {__NR_ptrace, 1},
    {__NR_process_vm_readv, 0}, {__NR_process_vm_writev, 0}, {__NR_pidfd_open, 0},
    {__NR_prlimit64, 0},
};
const int kCompatPidfdSendSignal = __NR_pidfd_send_signal;
#endif

}  // namespace platform::detail
