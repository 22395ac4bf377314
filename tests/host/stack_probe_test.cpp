#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The image's own stack probe (src/runtime/stack_probe.S), run on the host
// against a stack that grows as Windows' does: every page below the top is
// closed until it is touched, so the order of the touches shows. Windows
// grows the stack only through the guard page right below what it has, so a
// frame larger than a page must be touched page by page from the top down.
// A compiler saves no register around its call of the probe, so every general
// register and rsp must also come back as they went in (the flags need not).
// Every image assembles that one source, the GNU ones calling it
// ___chkstk_ms and the MSVC-ABI one __chkstk, so each case runs through both
// names.
extern "C" void ___chkstk_ms();
extern "C" void __chkstk();

// CallProbe loads every general register from probeRegistersIn, calls
// probeEntry, and stores every register into probeRegistersOut. It reaches
// them, and the host's own stack pointer, by RIP-relative address alone: from
// the loads to the stores every register holds a test value.
extern "C" {
uint64_t probeRegistersIn[16];
uint64_t probeRegistersOut[16];
uint64_t probeHostStack;
void (*probeEntry)();
void CallProbe();
}

#define PROBE_REGISTERS "rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, r8, r9, r10, r11, r12, r13, r14, r15"

__asm__(
    "    .text\n"
    "CallProbe:\n"
    "    pushq %rbx\n"
    "    pushq %rbp\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    "    movq %rsp, probeHostStack(%rip)\n"
    "    .Lat = 0\n"
    "    .irp register, " PROBE_REGISTERS "\n"
    "    movq probeRegistersIn + .Lat(%rip), %\\register\n"
    "    .Lat = .Lat + 8\n"
    "    .endr\n"
    "    call *probeEntry(%rip)\n"
    "    .Lat = 0\n"
    "    .irp register, " PROBE_REGISTERS "\n"
    "    movq %\\register, probeRegistersOut + .Lat(%rip)\n"
    "    .Lat = .Lat + 8\n"
    "    .endr\n"
    "    movq probeHostStack(%rip), %rsp\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rbp\n"
    "    popq %rbx\n"
    "    ret\n");

namespace {

// In the order of PROBE_REGISTERS.
constexpr const char* REGISTER_NAMES[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                                            "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr size_t RAX = 0;
constexpr size_t RSP = 7;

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
// the top of the region and a value of its own in every other register; the
// return address goes to the top page, which is open, as a running thread's
// current page is.
void ProbeOnTestStack(void (*probe)(), size_t frameSize)
{
    for (size_t at = 0; at < 16; ++at)
        probeRegistersIn[at] = 0x0101010101010101u * (at + 1);
    probeRegistersIn[RAX] = frameSize;
    probeRegistersIn[RSP] = reinterpret_cast<uintptr_t>(stackBase + STACK_PAGES * PAGE);
    probeEntry = probe;
    CallProbe();
}

TEST(StackProbe, TouchesEveryPageOfALargeFrameFromTheTopDownAndKeepsEveryRegister)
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

    struct Entry {
        const char* name;
        void (*probe)();
    };
    struct Case {
        size_t frameSize;
        std::vector<size_t> pages;  // the closed pages touched, in order
    };
    for (const Entry& entry : {Entry{"___chkstk_ms", ___chkstk_ms}, Entry{"__chkstk", __chkstk}}) {
        for (const Case& c : {Case{100, {}}, Case{PAGE - 1, {}}, Case{PAGE, {}}, Case{PAGE + 1, {1}},
                              Case{2 * PAGE, {1}}, Case{3 * PAGE + 100, {1, 2, 3}},
                              Case{6 * PAGE + 8, {1, 2, 3, 4, 5, 6}}}) {
            SCOPED_TRACE(testing::Message() << entry.name << ", frame of " << c.frameSize);
            void* region = mmap(nullptr, STACK_PAGES * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(region, MAP_FAILED);
            stackBase = static_cast<char*>(region);
            ASSERT_EQ(mprotect(stackBase + (STACK_PAGES - 1) * PAGE, PAGE, PROT_READ | PROT_WRITE), 0);
            pagesTouched.clear();
            ProbeOnTestStack(entry.probe, c.frameSize);
            EXPECT_EQ(pagesTouched, c.pages);
            for (size_t at = 0; at < 16; ++at)
                EXPECT_EQ(probeRegistersOut[at], probeRegistersIn[at]) << REGISTER_NAMES[at];
            munmap(region, STACK_PAGES * PAGE);
        }
    }

    sigaction(SIGSEGV, &previousAction, nullptr);
    sigaltstack(&previousStack, nullptr);
}

}  // namespace
