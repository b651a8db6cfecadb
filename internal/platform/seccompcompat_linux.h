// The 32-bit x86 system calls that name a process, which an x86-64 process
// can still make: their names stand for other numbers beside the native
// ones, so they are read in a file of their own.
#pragma once

namespace platform::detail {

// A call whose argument at index names a process.
struct AimedCall {
  int number;
  int index;
};

#if defined(__x86_64__)
inline constexpr int kCompatAimedCount = 10;
extern const AimedCall kCompatAimed[kCompatAimedCount];
extern const int kCompatPidfdSendSignal;
#endif

}  // namespace platform::detail
