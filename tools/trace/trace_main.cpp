// tabula-trace: the emulator with a record of every instruction, made for
// diffing two runs (or a run against another emulator's log). One line per
// instruction, before it executes:
//   CS:IP  the six bytes at CS:IP  AX BX CX DX SP BP SI DI  DS ES SS  flags
// with the flags as the 8086 packs them. The machine, the host and the
// images are exactly the emulator's; each instruction runs through the
// plain stages, one pass of a repeated string instruction at a time.
//
//   tabula-trace [--count] [--check-decoding] [--limit N] [--output FILE] BIOS [FLOPPY [HARD_DISK]]
//   tabula-trace --translator-stats BIOS [FLOPPY [HARD_DISK]]
//
// --count prints "instructions N" on stderr at the end instead of tracing;
// --check-decoding runs the emulator's own loop (its cache of decoded
// instructions, the fused forms and their runs, the string passes at once)
// on the machine and the plain stages on a copy of it, step by step of the
// loop, and stops where the two differ (exit status 4), saying what
// differs; --limit stops after N instructions (exit status 3); --output
// writes the trace to FILE instead of stderr. --translator-stats runs the
// emulator's own loop, untraced, and prints on stderr at the end what its
// translator did: blocks and instructions translated and run, blocks
// dropped, and every recording's end by its refusal reason.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/host_layer.h"
#include "groups/handlers.h"
#include "machine/guest_memory.h"
#include "machine/lockstep.h"
#include "machine/machine.h"
#include "translator/translator.h"

namespace {

using namespace tabula;

constexpr int EXIT_LIMIT_REACHED = 3;
constexpr int EXIT_DECODING_DIFFERS = 4;

struct TraceOptions {
    bool count_only = false;
    bool check_decoding = false;
    bool translator_stats = false;
    uint64_t limit = UINT64_MAX;
    std::FILE* out = stderr;
    uint64_t executed = 0;
};

void trace_line(const MachineState& m, std::FILE* out) {
    const uint16_t cs = reg16(m, REG_CS);
    const uint32_t at = linear_address(cs, m.instruction_pointer);
    std::fprintf(out, "%04X:%04X ", cs, m.instruction_pointer);
    for (uint32_t i = 0; i < 6; ++i) std::fprintf(out, "%02X", read_byte(m, at + i));
    std::fprintf(out,
                 " AX=%04X BX=%04X CX=%04X DX=%04X SP=%04X BP=%04X SI=%04X DI=%04X DS=%04X ES=%04X SS=%04X F=%04X\n",
                 reg16(m, REG_AX), reg16(m, REG_BX), reg16(m, REG_CX), reg16(m, REG_DX), reg16(m, REG_SP),
                 reg16(m, REG_BP), reg16(m, REG_SI), reg16(m, REG_DI), reg16(m, REG_DS), reg16(m, REG_ES),
                 reg16(m, REG_SS), static_cast<unsigned>(pack_flags(m) & 0xFFFF));
}

// Between two comparisons of all of memory, at most this many
// instructions: every step already compares what either machine wrote.
constexpr uint64_t FULL_COMPARE_INTERVAL = 1u << 20;

int plain_loop(MachineState& m, TraceOptions& options) {
    int status = 0;
    for (;;) {
        if (!ready_to_fetch(m, status)) break;
        if (options.executed == options.limit) {
            status = EXIT_LIMIT_REACHED;
            break;
        }
        if (!options.count_only) trace_line(m, options.out);
        step_instruction(m);
        ++options.executed;
    }
    return status;
}

int checked_loop(MachineState& m, TraceOptions& options) {
    NullHost no_host;
    std::unique_ptr<MachineState> plain = create_machine(no_host);
    // The loop starts as fetch_execute_loop starts it: the host layer may
    // have written guest memory.
    refresh_table_cache(m);
    Lockstep lockstep(m, *plain, FULL_COMPARE_INTERVAL);
    if (!options.count_only) lockstep.before_each_plain([&](const MachineState& p) { trace_line(p, options.out); });
    uint16_t cs = 0, ip = 0;
    uint64_t step_start = 0;
    while (!lockstep.stopped() && !lockstep.difference() && options.executed < options.limit) {
        cs = reg16(m, REG_CS);
        ip = m.instruction_pointer;
        step_start = options.executed;
        options.executed += lockstep.step(options.limit - options.executed);
    }
    if (!lockstep.difference()) lockstep.compare_everything();
    if (const auto& difference = lockstep.difference()) {
        std::fprintf(stderr,
                     "the loop differs from the plain stages in its step from %04X:%04X at instruction %llu: %s\n", cs,
                     ip, static_cast<unsigned long long>(step_start), describe(*difference).c_str());
        return EXIT_DECODING_DIFFERS;
    }
    return lockstep.stopped() ? lockstep.status() : EXIT_LIMIT_REACHED;
}

int traced_loop(MachineState& m, void* context) {
    auto& options = *static_cast<TraceOptions*>(context);
    const int status = options.check_decoding ? checked_loop(m, options) : plain_loop(m, options);
    std::fflush(options.out);
    if (options.count_only)
        std::fprintf(stderr, "instructions %llu\n", static_cast<unsigned long long>(options.executed));
    return status;
}

void print_translator_stats(const TranslatorStats& s) {
    std::fprintf(stderr,
                 "blocks translated %llu (instructions %llu), entered %llu (instructions run %llu), dropped %llu, "
                 "flushes %llu\n",
                 static_cast<unsigned long long>(s.blocks_translated),
                 static_cast<unsigned long long>(s.instructions_translated),
                 static_cast<unsigned long long>(s.blocks_entered), static_cast<unsigned long long>(s.instructions_run),
                 static_cast<unsigned long long>(s.blocks_dropped), static_cast<unsigned long long>(s.flushes));
    for (uint32_t kind = 0; kind < TRANSLATED_KINDS; ++kind)
        if (s.kinds_translated[kind])
            std::fprintf(stderr, "translated %-32s %llu\n", GROUP_COVERAGE[kind].name,
                         static_cast<unsigned long long>(s.kinds_translated[kind]));
    for (uint32_t reason = 0; reason < REFUSAL_COUNT; ++reason)
        std::fprintf(stderr, "refused %llu: %s\n", static_cast<unsigned long long>(s.refusals[reason]),
                     REFUSAL_NAMES[reason]);
}

int loop_with_translator_stats(MachineState& m, void*) {
    TranslatorStats stats{};
    m.translator_report = &stats;
    const int status = fetch_execute_loop(m);
    m.translator_report = nullptr;
    if (!m.translate_blocks) std::fprintf(stderr, "the translator is turned off (TABULA_TRANSLATOR)\n");
    print_translator_stats(stats);
    return status;
}

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: tabula-trace [--count] [--check-decoding] [--limit N] [--output FILE] BIOS [FLOPPY [HARD_DISK]]\n"
        "       tabula-trace --translator-stats BIOS [FLOPPY [HARD_DISK]]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    TraceOptions options;
    std::vector<char*> machine_args{argv[0]};
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--count") == 0) {
            options.count_only = true;
        } else if (std::strcmp(argv[i], "--translator-stats") == 0) {
            options.translator_stats = true;
        } else if (std::strcmp(argv[i], "--check-decoding") == 0) {
            options.check_decoding = true;
        } else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            char* end = nullptr;
            options.limit = std::strtoull(argv[++i], &end, 10);
            if (!end || *end) usage();
        } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
            options.out = std::fopen(argv[++i], "w");
            if (!options.out) {
                std::perror(argv[i]);
                return 1;
            }
        } else {
            usage();
        }
    }
    if (i == argc) usage();
    for (; i < argc; ++i) machine_args.push_back(argv[i]);
    machine_args.push_back(nullptr);
    const int count = static_cast<int>(machine_args.size()) - 1;
    if (options.translator_stats) return run_machine(count, machine_args.data(), loop_with_translator_stats, nullptr);
    return run_machine(count, machine_args.data(), traced_loop, &options);
}
