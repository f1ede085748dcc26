/* A child without a C library: its entry point ends the process at once,
   with status 0. What a start costs the host shows here undiluted, as the
   test child's dynamic loading takes milliseconds and hides it. */
    .text
    .globl _start
_start:
    movl $231, %eax     /* exit_group */
    xorl %edi, %edi
    syscall
    .section .note.GNU-stack, "", @progbits
