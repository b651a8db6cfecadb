// qv_clone_on_stack in assembly: the new process starts on its own stack
// with nothing of ours set up, so fn and arg travel on that stack and the
// process ends with exit(2) once fn returns.
#include <sys/syscall.h>

#include "platform/rawsyscall_linux.h"

#define QV_TEXT(x) #x
#define QV_NUMBER(x) QV_TEXT(x)

#if defined(__x86_64__)
// rdi flags, rsi stack top, rdx fn, rcx arg.
asm(R"(
  .text
  .globl qv_clone_on_stack
  .hidden qv_clone_on_stack
  .type qv_clone_on_stack, @function
qv_clone_on_stack:
  andq $-16, %rsi
  subq $16, %rsi
  movq %rdx, 0(%rsi)
  movq %rcx, 8(%rsi)
  xorl %edx, %edx
  xorl %r10d, %r10d
  xorl %r8d, %r8d
  movl $)" QV_NUMBER(SYS_clone) R"(, %eax
  syscall
  testq %rax, %rax
  jnz 1f
  xorl %ebp, %ebp
  popq %rax
  popq %rdi
  callq *%rax
  movl %eax, %edi
  movl $)" QV_NUMBER(SYS_exit) R"(, %eax
  syscall
  hlt
1:
  ret
  .size qv_clone_on_stack, .-qv_clone_on_stack
)");
#elif defined(__aarch64__)
// x0 flags, x1 stack top, x2 fn, x3 arg.
asm(R"(
  .text
  .globl qv_clone_on_stack
  .hidden qv_clone_on_stack
  .type qv_clone_on_stack, %function
qv_clone_on_stack:
  and x1, x1, #-16
  stp x2, x3, [x1, #-16]!
  mov x2, xzr
  mov x3, xzr
  mov x4, xzr
  mov x8, #)" QV_NUMBER(SYS_clone) R"(
  svc #0
  cbnz x0, 1f
  mov x29, xzr
  mov x30, xzr
  ldp x1, x0, [sp], #16
  blr x1
  mov x8, #)" QV_NUMBER(SYS_exit) R"(
  svc #0
1:
  ret
  .size qv_clone_on_stack, .-qv_clone_on_stack
)");
#endif
