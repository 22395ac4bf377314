#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The image's own stack probe (src/runtime/stack_probe.cpp), run on the host
// against a stack that grows as Windows' does: every page below the top is
// closed until it is touched, so the order of the touches shows. Windows
// grows the stack only through the guard page right below what it has, so a
// frame larger than a page must be touched page by page from the top down.
extern "C" void ___chkstk_ms();

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t STACK_PAGES = 8;

char* stackBase;                  // the lowest address of the region
std::vector<size_t> pagesTouched;  // counted down from the top of the region

void OpenTouchedPage(int, siginfo_t* info, void*)
{
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    auto base = reinterpret_cast<uintptr_t>(stackBase);
    if (address < base || address >= base + STACK_PAGES * PAGE)
        _exit(3);  // a fault outside the test stack: nothing sensible to go on with
    size_t page = (address - base) / PAGE;
    pagesTouched.push_back(STACK_PAGES - 1 - page);
    mprotect(stackBase + page * PAGE, PAGE, PROT_READ | PROT_WRITE);
}

// Calls the probe for a frame of frameSize bytes with the stack pointer at
// the top of the region; the return address goes to the top page, which is
// open, as a running thread's current page is.
void ProbeOnTestStack(size_t frameSize)
{
    char* top = stackBase + STACK_PAGES * PAGE;
    __asm__ volatile(
        "movq %%rsp, %%r12\n"
        "movq %[top], %%rsp\n"
        "movq %[size], %%rax\n"
        "call ___chkstk_ms\n"
        "movq %%r12, %%rsp\n"
        :
        : [top] "r"(top), [size] "r"(frameSize)
        : "rax", "rcx", "r12", "memory", "cc");
}

TEST(StackProbe, TouchesEveryPageOfALargeFrameFromTheTopDown)
{
    static char alternateStack[64 * 1024];
    stack_t handlerStack = {};
    handlerStack.ss_sp = alternateStack;
    handlerStack.ss_size = sizeof alternateStack;
    stack_t previousStack;
    ASSERT_EQ(sigaltstack(&handlerStack, &previousStack), 0);
    struct sigaction action = {};
    action.sa_sigaction = OpenTouchedPage;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    struct sigaction previousAction;
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previousAction), 0);

    struct Case {
        size_t frameSize;
        std::vector<size_t> pages;  // the closed pages touched, in order
    };
    for (const Case& c : {Case{100, {}}, Case{PAGE - 1, {}}, Case{PAGE, {}}, Case{PAGE + 1, {1}},
                          Case{2 * PAGE, {1}}, Case{3 * PAGE + 100, {1, 2, 3}}, Case{6 * PAGE + 8, {1, 2, 3, 4, 5, 6}}}) {
        SCOPED_TRACE(c.frameSize);
        void* region = mmap(nullptr, STACK_PAGES * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(region, MAP_FAILED);
        stackBase = static_cast<char*>(region);
        ASSERT_EQ(mprotect(stackBase + (STACK_PAGES - 1) * PAGE, PAGE, PROT_READ | PROT_WRITE), 0);
        pagesTouched.clear();
        ProbeOnTestStack(c.frameSize);
        EXPECT_EQ(pagesTouched, c.pages);
        munmap(region, STACK_PAGES * PAGE);
    }

    sigaction(SIGSEGV, &previousAction, nullptr);
    sigaltstack(&previousStack, nullptr);
}

}  // namespace
