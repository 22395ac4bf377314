// The stack probe that the compilers call before a frame larger than a page:
// wWinMain and LaunchClient hold page-sized buffers, and the stack commits
// one page at a time, so every page of a new frame must be touched in order,
// from the top, for the guard page to grow the stack. GNU compilers call it
// ___chkstk_ms, the MSVC ABI __chkstk; on x86-64 both take the frame size in
// rax, keep every register and leave rsp as it is.

__asm__(
    "    .text\n"
    "    .globl ___chkstk_ms\n"
    "    .globl __chkstk\n"
    "___chkstk_ms:\n"
    "__chkstk:\n"
    "    pushq %rcx\n"
    "    pushq %rax\n"
    "    leaq 24(%rsp), %rcx\n"  // the caller's stack pointer
    "1:  cmpq $0x1000, %rax\n"
    "    jb 2f\n"
    "    subq $0x1000, %rcx\n"
    "    orq $0, (%rcx)\n"
    "    subq $0x1000, %rax\n"
    "    jmp 1b\n"
    "2:  subq %rax, %rcx\n"
    "    orq $0, (%rcx)\n"
    "    popq %rax\n"
    "    popq %rcx\n"
    "    ret\n");
