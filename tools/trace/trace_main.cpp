// tabula-trace: the emulator with a record of every instruction, made for
// diffing two runs (or a run against another emulator's log). One line per
// instruction, before it executes:
//   CS:IP  the six bytes at CS:IP  AX BX CX DX SP BP SI DI  DS ES SS  flags
// with the flags as the 8086 packs them. The machine, the host and the
// images are exactly the emulator's; only the loop differs.
//
//   tabula-trace [--count] [--check-decoding] [--limit N] [--output FILE] BIOS [FLOPPY [HARD_DISK]]
//
// --count prints "instructions N" on stderr at the end instead of tracing;
// --check-decoding also runs every instruction through the emulator's
// shortcuts, its cache of decoded instructions and the fused forms of the
// common instructions, and stops at the first instruction where a shortcut
// differs from decoding and executing it afresh (exit status 4); --limit stops after
// N instructions (exit status 3); --output writes the trace to FILE instead
// of stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/decode_check.h"
#include "decoder/decoder.h"
#include "devices/host_layer.h"
#include "groups/handlers.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace {

using namespace tabula;

constexpr int EXIT_LIMIT_REACHED = 3;
constexpr int EXIT_DECODING_DIFFERS = 4;

struct TraceOptions {
    bool count_only = false;
    bool check_decoding = false;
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

int traced_loop(MachineState& m, void* context) {
    auto& options = *static_cast<TraceOptions*>(context);
    int status = 0;
    // The cache starts empty: the host layer may have written guest memory.
    if (options.check_decoding) {
        refresh_table_cache(m);
        journal_every_page(m, true);
    }
    for (;;) {
        if (!ready_to_fetch(m, status)) break;
        if (options.executed == options.limit) {
            status = EXIT_LIMIT_REACHED;
            break;
        }
        if (!options.count_only) trace_line(m, options.out);
        if (options.check_decoding) {
            const FusedCheck fused = check_fused_form(m);
            const bool agrees =
                fused == FusedCheck::NOT_FUSED ? cached_decoding_agrees(m) : fused == FusedCheck::AGREES;
            if (!agrees) {
                std::fprintf(stderr, "%s differs at %04X:%04X after %llu instructions\n",
                             fused == FusedCheck::NOT_FUSED ? "decoding through the cache" : "the fused form",
                             reg16(m, REG_CS), m.instruction_pointer,
                             static_cast<unsigned long long>(options.executed));
                status = EXIT_DECODING_DIFFERS;
                break;
            }
            if (fused == FusedCheck::NOT_FUSED) {
                execute_decoded(m);
            } else {
                count_instruction(m);
                deliver_interrupts(m);
            }
        } else {
            step_instruction(m);
        }
        ++options.executed;
    }
    std::fflush(options.out);
    if (options.count_only)
        std::fprintf(stderr, "instructions %llu\n", static_cast<unsigned long long>(options.executed));
    return status;
}

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: tabula-trace [--count] [--check-decoding] [--limit N] [--output FILE] BIOS [FLOPPY [HARD_DISK]]\n");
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
    return run_machine(static_cast<int>(machine_args.size()) - 1, machine_args.data(), traced_loop, &options);
}
