// The stack probe that the compilers call before a frame larger than a page:
// wWinMain and LaunchClient hold page-sized buffers, and the stack commits
// one page at a time, so every page of a new frame must be touched in order,
// from the top, for the guard page to grow the stack. GNU compilers call it
// ___chkstk_ms, the MSVC ABI __chkstk; on x86-64 both take the frame size in
// rax, keep every register and leave rsp as it is, so the two names are one
// body.
//
// It is an assembly source of its own that names its syntax first: each
// toolchain's assembler reads the file whole, so it depends on no compiler's
// default dialect for file-scope asm and leaves none to restore. (clang-cl 19
// reads file-scope asm as Intel syntax, and there, even after .att_syntax,
// takes the label reference 1b for the binary number 1.)

    .att_syntax prefix
    .text
    .globl ___chkstk_ms
    .globl __chkstk
___chkstk_ms:
__chkstk:
    pushq %rcx
    pushq %rax
    leaq 24(%rsp), %rcx     // the caller's stack pointer
1:  cmpq $0x1000, %rax
    jb 2f
    subq $0x1000, %rcx
    orq $0, (%rcx)
    subq $0x1000, %rax
    jmp 1b
2:  subq %rax, %rcx
    orq $0, (%rcx)
    popq %rax
    popq %rcx
    ret
