// tabula-differential: random programs (random_program.h) run by the
// emulator's loop and by the plain stages in lockstep (machine/lockstep.h),
// in steps of the loop cut at random lengths, from a single instruction up
// to as long as the loop goes by itself. After every step registers, flags,
// IP, flag inputs, the prefix state, the tick, the table copies, decoding's
// ports and every page either machine wrote must agree, and every host call;
// all of memory and the ports every few thousand instructions and at the
// end.
//
//   tabula-differential [--seed N] [--programs N] [--seconds S] [--regressions FILE] [--program-seed N]
//                       BIOS_IMAGE HARNESS
//
// The run's seed is printed first (a fresh one unless --seed gives it);
// program i of the run has its own seed, derived from it. A program whose
// two machines differ is shrunk (its pieces blanked one by one while the
// difference stays) and printed, with a line that holds the shrunk program
// whole, which then belongs in the regressions file: each of its lines is
// a program seed or such a program, and each runs before the random ones
// (a program line stays what it is when the generator changes). --seconds
// runs programs until that time has passed (a longer run by hand);
// --program-seed runs that one program.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "machine/guest_memory.h"
#include "machine/lockstep.h"
#include "machine/machine.h"
#include "tests/differential/random_program.h"

namespace {

using namespace tabula;
using namespace tabula::differential;

constexpr uint64_t INSTRUCTION_BUDGET = 200000;
// Every step compares the pages either machine wrote; all of memory, at
// least this often and at the end.
constexpr uint64_t FULL_COMPARE_INTERVAL = 2048;
constexpr int EXIT_DIFFERS = 1;
constexpr int EXIT_USAGE = 2;

// The host: a console that keeps what it gets, a fixed clock, one disk of
// one-byte instructions behind descriptors 1 to 3, a few keys.
class FakeHost : public HostPlatform {
public:
    explicit FakeHost(uint64_t seed, uint32_t keys) : disk_(DISK_BYTES), keys_(keys) {
        fill_disk(disk_.data(), DISK_BYTES, seed);
    }
    void console_output(uint8_t byte) override { console_.push_back(byte); }
    bool local_time(HostTime& out) override {
        for (int i = 0; i < 9; ++i) out.fields[i] = 3 * i + 1;
        return true;
    }
    DiskTransfer read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) override {
        if (descriptor < 1 || descriptor > 3) return {0, DiskFault::NO_IMAGE};
        if (position >= disk_.size()) return {0, count ? DiskFault::PAST_END : DiskFault::NONE};
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, disk_.size() - position));
        std::memcpy(buffer, disk_.data() + position, n);
        return {n, n < count ? DiskFault::PAST_END : DiskFault::NONE};
    }
    DiskTransfer write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) override {
        if (descriptor < 1 || descriptor > 3) return {0, DiskFault::NO_IMAGE};
        if (count == 0) return {0, DiskFault::NONE};
        if (position >= disk_.size()) return {0, DiskFault::PAST_END};
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, disk_.size() - position));
        std::memcpy(disk_.data() + position, buffer, n);
        return {n, n < count ? DiskFault::PAST_END : DiskFault::NONE};
    }
    void display_tick(MachineState&) override { ++ticks; }
    bool key_waiting() override { return keys_ > 0; }
    uint8_t read_key() override { return keys_ ? static_cast<uint8_t>('a' + --keys_) : 0; }
    // Every other idle wait ends on the tick's time, the rest on a key.
    bool wait_while_idle(MachineState&) override { return ++waits % 2; }
    // The terminal is lost now and then, as after a stop and continue.
    bool screen_lost() override { return ticks % 4 == 3; }

    uint32_t ticks = 0;
    uint32_t waits = 0;

private:
    std::vector<uint8_t> console_;
    std::vector<uint8_t> disk_;
    uint32_t keys_;
};

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Outcome {
    std::optional<StateDifference> difference;
    uint64_t instructions = 0, steps = 0;
    uint64_t difference_step_start = 0;  // instructions before the step that differed
    bool reached_end = false;            // the program's own way out
    uint32_t ticks = 0;
};

class Runner {
public:
    Runner(std::vector<uint8_t> bios, std::vector<uint8_t> harness)
        : bios_(std::move(bios)), harness_(std::move(harness)), tables_(table_layout(bios_)) {}

    const TableLayout& tables() const { return tables_; }

    Outcome run(const Program& p, uint64_t seed) {
        FakeHost host(p.memory_seed, p.keys);
        MachineState& m = *loop_;
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        m.host = &host;
        for (int32_t slot = 0; slot < 3; ++slot) m.disk_handles[slot] = slot + 1;
        load_bios_bytes(m, bios_.data(), bios_.size());
        for (uint32_t vector = 0; vector < 256; ++vector) {
            m.guest_ram[4 * vector] = vector == 0 ? 1 : 0;  // the divide error's handler, or IRET
            m.guest_ram[4 * vector + 2] = static_cast<uint8_t>(HARNESS_SEGMENT);
            m.guest_ram[4 * vector + 3] = static_cast<uint8_t>(HARNESS_SEGMENT >> 8);
        }
        std::memcpy(m.guest_ram + linear_address(HARNESS_SEGMENT, 0), harness_.data(), harness_.size());
        fill_random(m.guest_ram + RANDOM_MEMORY_START, RANDOM_MEMORY_END - RANDOM_MEMORY_START, p.memory_seed);
        std::memcpy(m.guest_ram + linear_address(CODE_SEGMENT, 0), p.code.data(), p.code.size());
        for (uint32_t r = 0; r < 8; ++r) set_reg16(m, r, p.words[r]);
        set_reg16(m, REG_CS, CODE_SEGMENT);
        set_reg16(m, REG_DS, p.ds);
        set_reg16(m, REG_ES, p.es);
        set_reg16(m, REG_SS, p.ss);
        for (int f = 0; f < FLAG_COUNT; ++f) set_reg_byte(m, FLAG_CF + f, p.flags[f]);
        m.instruction_pointer = 0;
        m.step_counter = p.step_counter;
        // As fetch_execute_loop starts.
        refresh_table_cache(m);

        Outcome out;
        uint64_t limits = mix(seed ^ 0x5354455053ull);  // the steps' lengths, from the program's seed
        Lockstep lockstep(m, *plain_, FULL_COMPARE_INTERVAL);
        while (!lockstep.stopped() && !lockstep.difference() && out.instructions < INSTRUCTION_BUDGET) {
            limits = mix(limits);
            uint64_t limit;
            switch (limits % 8) {
            case 0:
            case 1:
            case 2: limit = 1; break;
            case 3:
            case 4: limit = 2 + (limits >> 8) % 15; break;
            case 5: limit = 17 + (limits >> 8) % 1000; break;
            default: limit = INSTRUCTION_BUDGET; break;
            }
            limit = std::min(limit, INSTRUCTION_BUDGET - out.instructions);
            out.difference_step_start = out.instructions;
            out.instructions += lockstep.step(limit);
            ++out.steps;
        }
        lockstep.compare_everything();
        out.difference = lockstep.difference();
        out.reached_end = lockstep.stopped() && lockstep.status() == 0;
        out.ticks = host.ticks;

        return out;
    }

private:
    std::vector<uint8_t> bios_, harness_;
    TableLayout tables_;
    NullHost no_host_;
    std::unique_ptr<MachineState> loop_ = create_machine(no_host_);
    std::unique_ptr<MachineState> plain_ = create_machine(no_host_);
};

// The program with its pieces blanked, one at a time from the last, while
// the machines still differ.
Program shrink(Runner& runner, Program p, uint64_t seed) {
    for (size_t i = p.pieces.size(); i-- > 0;) {
        const Piece& piece = p.pieces[i];
        if (!piece.blankable || piece.what == "blank") continue;
        Program trial = p;
        std::fill(trial.code.begin() + piece.start, trial.code.begin() + piece.end, 0x90);
        trial.pieces[i].what = "blank";
        if (runner.run(trial, seed).difference) p = trial;
    }
    return p;
}

void print_program(const Program& p) {
    std::printf("  registers AX=%04X CX=%04X DX=%04X BX=%04X SP=%04X BP=%04X SI=%04X DI=%04X DS=%04X ES=%04X SS=%04X\n",
                p.words[0], p.words[1], p.words[2], p.words[3], p.words[4], p.words[5], p.words[6], p.words[7], p.ds,
                p.es, p.ss);
    std::printf("  flags CF PF AF ZF SF TF IF DF OF = %u %u %u %u %u %u %u %u %u, step counter %04X, %u keys\n",
                p.flags[0], p.flags[1], p.flags[2], p.flags[3], p.flags[4], p.flags[5], p.flags[6], p.flags[7],
                p.flags[8], p.step_counter, p.keys);
    for (const Piece& piece : p.pieces) {
        if (piece.what == "blank") continue;
        std::printf("  %04X %-16s", piece.start, piece.what.c_str());
        for (uint32_t at = piece.start; at < piece.end; ++at) {
            if (at > piece.start && (at - piece.start) % 24 == 0) std::printf("\n  %21s", "");
            std::printf(" %02X", p.code[at]);
        }
        std::printf("\n");
    }
}

// The program as one line of the regressions file: "program", its seed (of
// the steps' lengths), the machine it starts on and its code, runs of NOPs
// as 90*count.
std::string program_line(const Program& p, uint64_t seed) {
    std::string line = "program " + std::to_string(seed);
    char text[32];
    auto hex = [&](unsigned value) {
        std::snprintf(text, sizeof text, " %X", value);
        line += text;
    };
    for (uint16_t w : p.words) hex(w);
    for (uint16_t segment : {p.ds, p.es, p.ss}) hex(segment);
    line += ' ';
    for (uint8_t f : p.flags) line += static_cast<char>('0' + f);
    hex(p.step_counter);
    std::snprintf(text, sizeof text, " %llX %u ", static_cast<unsigned long long>(p.memory_seed), p.keys);
    line += text;
    for (size_t at = 0; at < p.code.size();) {
        size_t run = 0;
        while (at + run < p.code.size() && p.code[at + run] == 0x90) ++run;
        if (run >= 4) {
            line += "90*" + std::to_string(run) + ".";
            at += run;
            continue;
        }
        std::snprintf(text, sizeof text, "%02X", p.code[at++]);
        line += text;
    }
    return line;
}

// A program line read back; the whole program is one piece.
Program parse_program(std::istringstream& words, uint64_t& seed) {
    Program p{};
    std::string flags, code;
    auto hex = [&](auto& field) {
        unsigned long long value;
        words >> std::hex >> value;
        field = static_cast<std::remove_reference_t<decltype(field)>>(value);
    };
    words >> std::dec >> seed;
    for (uint16_t& w : p.words) hex(w);
    hex(p.ds);
    hex(p.es);
    hex(p.ss);
    words >> flags;
    hex(p.step_counter);
    hex(p.memory_seed);
    words >> std::dec >> p.keys >> code;
    if (!words || flags.size() != std::size(p.flags)) throw std::runtime_error("a program line that does not parse");
    for (size_t f = 0; f < flags.size(); ++f) p.flags[f] = static_cast<uint8_t>(flags[f] - '0');
    for (size_t at = 0; at < code.size();) {
        if (code.compare(at, 3, "90*") == 0) {
            const size_t end = code.find('.', at);
            p.code.insert(p.code.end(), std::stoul(code.substr(at + 3, end - at - 3)), 0x90);
            at = end + 1;
        } else {
            p.code.push_back(static_cast<uint8_t>(std::stoul(code.substr(at, 2), nullptr, 16)));
            at += 2;
        }
    }
    p.pieces.push_back({0, static_cast<uint32_t>(p.code.size()), "regression", false});
    return p;
}

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tabula-differential: cannot read %s\n", path);
        std::exit(EXIT_USAGE);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A program to run: made from its seed, or given whole.
struct Case {
    uint64_t seed;
    std::optional<Program> program;
};

// One program seed or program line a line; '#' starts a comment.
std::vector<Case> read_regressions(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "tabula-differential: cannot read %s\n", path);
        std::exit(EXIT_USAGE);
    }
    std::vector<Case> cases;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        try {
            if (word == "program") {
                Case c{};
                c.program = parse_program(words, c.seed);
                cases.push_back(std::move(c));
            } else {
                cases.push_back({std::stoull(word, nullptr, 0), std::nullopt});
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "tabula-differential: %s: cannot read the line \"%s\"\n", path, line.c_str());
            std::exit(EXIT_USAGE);
        }
    }
    return cases;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tabula-differential [--seed N] [--programs N] [--seconds S] [--regressions FILE] "
                 "[--program-seed N] BIOS_IMAGE HARNESS\n");
    std::exit(EXIT_USAGE);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<uint64_t> run_seed, program_seed;
    uint64_t programs = 100;
    double seconds = 0;
    const char* regressions = nullptr;
    std::vector<const char*> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        try {
            if (arg == "--seed")
                run_seed = std::stoull(value(), nullptr, 0);
            else if (arg == "--program-seed")
                program_seed = std::stoull(value(), nullptr, 0);
            else if (arg == "--programs")
                programs = std::stoull(value(), nullptr, 0);
            else if (arg == "--seconds")
                seconds = std::stod(value());
            else if (arg == "--regressions")
                regressions = value();
            else if (arg.starts_with("--"))
                usage();
            else
                paths.push_back(argv[i]);
        } catch (const std::exception&) {
            usage();
        }
    }
    if (paths.size() != 2) usage();
    Runner runner(read_file(paths[0]), read_file(paths[1]));

    std::vector<Case> cases;
    if (regressions) cases = read_regressions(regressions);
    const size_t regression_count = cases.size();
    if (program_seed) {
        cases.push_back({*program_seed, std::nullopt});
        programs = 0;
    } else {
        if (!run_seed) run_seed = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
        std::printf("seed %llu (again with --seed %llu)\n", static_cast<unsigned long long>(*run_seed),
                    static_cast<unsigned long long>(*run_seed));
    }

    const auto start = std::chrono::steady_clock::now();
    uint64_t instructions = 0, steps = 0, ended = 0, ticked = 0, ran = 0, failed = 0;
    auto check = [&](const Case& c, const char* kind) {
        const uint64_t seed = c.seed;
        const Program p = c.program ? *c.program : random_program(seed, runner.tables());
        const Outcome out = runner.run(p, seed);
        ++ran;
        instructions += out.instructions;
        steps += out.steps;
        ended += out.reached_end;
        ticked += out.ticks > 0;

        if (!out.difference) return;
        ++failed;
        std::printf(
            "FAIL %s program seed %llu: the loop and the plain stages differ in the step from instruction %llu: %s\n",
            kind, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(out.difference_step_start),
            describe(*out.difference).c_str());
        const Program small = shrink(runner, p, seed);
        const Outcome again = runner.run(small, seed);
        std::printf("  shrunk: differs in the step from instruction %llu: %s\n",
                    static_cast<unsigned long long>(again.difference_step_start),
                    again.difference ? describe(*again.difference).c_str() : "(no longer)");
        print_program(small);
        std::printf("  as a regression: %s\n", program_line(small, seed).c_str());
    };
    for (size_t i = 0; i < cases.size(); ++i) check(cases[i], i < regression_count ? "regression" : "chosen");
    for (uint64_t i = 0;; ++i) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > 0 ? elapsed >= seconds : i >= programs) break;
        check({mix(*run_seed + i), std::nullopt}, "random");
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%llu programs (%zu regressions), %llu instructions in %llu steps, %llu reached their end, %llu took a "
        "tick; %llu differ; %.1f s\n",
        static_cast<unsigned long long>(ran), regression_count, static_cast<unsigned long long>(instructions),
        static_cast<unsigned long long>(steps), static_cast<unsigned long long>(ended),
        static_cast<unsigned long long>(ticked), static_cast<unsigned long long>(failed), elapsed);
    return failed ? EXIT_DIFFERS : 0;
}
