// Functions to patch, and the program that patches them in itself
// (tests/host/patch_test.cpp). Built 32-bit in several ways; the hand-written
// cases are in patch_cases.S.
//
// Run, it prints where main returns to ("main_return ADDR FILE BIAS") and
// where its stub region is ("region ADDR"), then reads lines
// "patch ADDR SLOT HEX" until end of input: HEX is copied to SLOT and a
// jmp to SLOT written at ADDR. It runs every case before and after, prints
// "mismatch NAME INPUT BEFORE AFTER" for each difference, and at exit the
// counters of the region ("count INDEX N") that the slots increment.
#define _GNU_SOURCE
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define REGION 0x5a000000u
#define REGION_SIZE 0x10000u
#define COUNTERS (REGION + 0xf000u)
#define NCOUNTERS 64

int patch_global = 3;

__attribute__((noinline)) int case_arith(int x) { return x * 7 + 3; }

__attribute__((noinline)) int case_global(int x) {
    patch_global += x;
    return patch_global;
}

__attribute__((noinline)) int case_calls(int x) {
    int a = case_arith(x);
    int b = case_arith(a + 1);
    return a - b + case_global(0);
}

__attribute__((noinline)) int case_switch(int x) {
    switch (x) {
    case 0: return case_arith(x + 4);
    case 1: return x * 23;
    case 2: return case_global(x) ^ 37;
    case 3: return x - 41;
    case 4: return case_arith(x) * 59;
    case 5: return x << 6;
    case 6: return x / 3 + 79;
    default: return -1;
    }
}

__attribute__((noinline)) int case_loop(int x) {
    int s = 0;
    for (int i = 0; i < x; ++i)
        s += i * i;
    return s;
}

// A cleanup: its landing pad (run when an exception unwinds through the
// call) is in the exception table.
static void release(int *held) { patch_global += *held & 1; }

__attribute__((noinline)) int case_cleanup(int x) {
    int held __attribute__((cleanup(release))) = x;
    return case_arith(held) - patch_global;
}

// Every case of the switch, case 0 as well (the inputs start at 1).
__attribute__((noinline)) int case_switch_from_0(int x) { return case_switch(x - 1); }

// The hand-written cases (patch_cases.S).
int asm_jcc(int), asm_jmp(int), asm_call(int), asm_getpc(int), asm_thunk(int), asm_loop(int),
    asm_jecxz(int), asm_callind(int), asm_callind_far(int), asm_callind_prefixed(int),
    asm_far_a(int), asm_computed(int), asm_table_into(int), asm_switch(int);

static const struct {
    const char *name;
    int (*f)(int);
} cases[] = {
    {"case_arith", case_arith},   {"case_global", case_global}, {"case_calls", case_calls},
    {"case_switch", case_switch}, {"case_loop", case_loop},     {"asm_jcc", asm_jcc},
    {"case_switch_from_0", case_switch_from_0},
    {"asm_jmp", asm_jmp},         {"asm_call", asm_call},       {"asm_getpc", asm_getpc},
    {"asm_thunk", asm_thunk},     {"asm_loop", asm_loop},       {"asm_jecxz", asm_jecxz},
    {"asm_callind", asm_callind}, {"asm_callind_far", asm_callind_far},
    {"asm_callind_prefixed", asm_callind_prefixed}, {"asm_far_a", asm_far_a},
    {"asm_computed", asm_computed}, {"asm_table_into", asm_table_into},
    {"asm_switch", asm_switch},
};
#define NCASES (sizeof cases / sizeof cases[0])
static const int inputs[] = {1, 2, 3, 4, 5, 6, 7, 10};
#define NINPUTS (sizeof inputs / sizeof inputs[0])

static void run(int out[NCASES][NINPUTS]) {
    patch_global = 3;
    for (unsigned c = 0; c < NCASES; ++c)
        for (unsigned i = 0; i < NINPUTS; ++i)
            out[c][i] = cases[c].f(inputs[i]);
}

static void print_counts(void) {
    const volatile uint32_t *n = (const volatile uint32_t *)COUNTERS;
    for (int i = 0; i < NCOUNTERS; ++i)
        if (n[i])
            printf("count %d %u\n", i, n[i]);
    fflush(stdout);
}

static int find_object(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    uintptr_t addr = *(uintptr_t *)data;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        uintptr_t lo = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && addr >= lo && addr < lo + ph->p_memsz) {
            printf("main_return %#lx %s %#lx\n", (unsigned long)addr,
                   info->dlpi_name[0] ? info->dlpi_name : "-", (unsigned long)info->dlpi_addr);
            return 1;
        }
    }
    return 0;
}

static int install(uint32_t addr, uint32_t slot, const char *hex) {
    size_t n = strlen(hex) / 2;
    if (slot < REGION || slot + n > COUNTERS)
        return -1;
    for (size_t i = 0; i < n; ++i) {
        unsigned b;
        if (sscanf(hex + 2 * i, "%2x", &b) != 1)
            return -1;
        ((uint8_t *)(uintptr_t)slot)[i] = (uint8_t)b;
    }
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t lo = addr & ~(uintptr_t)(page - 1);
    if (mprotect((void *)lo, 2 * page, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
        return -1;
    uint8_t jmp[5] = {0xe9};
    uint32_t rel = slot - (addr + 5);
    memcpy(jmp + 1, &rel, 4);
    memcpy((void *)(uintptr_t)addr, jmp, 5);
    return 0;
}

int main(void) {
    uintptr_t ret = (uintptr_t)__builtin_return_address(0);
    if (!dl_iterate_phdr(find_object, &ret))
        printf("main_return %#lx - 0\n", (unsigned long)ret);
    if (mmap((void *)REGION, REGION_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != (void *)REGION) {
        perror("mmap");
        return 2;
    }
    printf("region %#x\n", REGION);
    fflush(stdout);

    static int before[NCASES][NINPUTS], after[NCASES][NINPUTS];
    run(before);

    char line[1024];
    while (fgets(line, sizeof line, stdin)) {
        unsigned addr, slot;
        char hex[700];
        if (line[strspn(line, " \t\n")] == '\0')
            continue;
        if (sscanf(line, "patch %x %x %699s", &addr, &slot, hex) != 3 ||
            install(addr, slot, hex) != 0) {
            printf("bad patch: %s", line);
            return 2;
        }
    }
    atexit(print_counts);

    run(after);
    int status = 0;
    for (unsigned c = 0; c < NCASES; ++c)
        for (unsigned i = 0; i < NINPUTS; ++i)
            if (before[c][i] != after[c][i]) {
                printf("mismatch %s %d %d %d\n", cases[c].name, inputs[i], before[c][i],
                       after[c][i]);
                status = 1;
            }
    return status;
}
