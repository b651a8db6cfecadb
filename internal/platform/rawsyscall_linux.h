// System calls made without the C library, for code that runs in a process
// sharing our memory (the reaper of a run and its child before exec): a
// library call there could write errno into another thread's storage or
// enter a sanitizer's bookkeeping behind its back. A call gives its result,
// or -errno when it fails.
#pragma once

namespace platform::detail {

#if defined(__x86_64__)

inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
}

#elif defined(__aarch64__)

inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}

#else
#error "RawSyscall is written for x86-64 and AArch64 only"
#endif

// Starts a process that shares our memory (but not our descriptors or
// signal handlers) and runs fn(arg) on the given stack, exiting with its
// result: clone(2) with flags, whose low byte is the exit signal. Gives the
// new process's id, or -errno.
extern "C" long qv_clone_on_stack(unsigned long flags, void* stackTop, int (*fn)(void*), void* arg);

}  // namespace platform::detail
