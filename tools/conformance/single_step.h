// Runs one suite test on the machine with the BIOS image's decode tables,
// through the emulator's own loop beside the plain stages (decode, dispatch,
// completion), and compares the state the loop leaves with the chip's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/host_platform.h"
#include "machine/machine_state.h"
#include "tools/conformance/suite_test.h"
#include "translator/translator.h"

namespace tabula::conformance {

// The test's own instruction as the decoder saw it on its first pass.
struct ExecutedInstruction {
    uint8_t opcode = 0;
    uint8_t modrm_reg = 0;
    uint8_t modrm_mod = 0;
    uint8_t width_flag = 0;
    uint8_t group_id = 0;
    uint32_t rm_linear = 0;
    uint16_t ip = 0;  // after its prefixes, which the machine runs as instructions of their own
};

enum class MismatchKind : uint8_t {
    REGISTER,          // where: SuiteRegister
    FLAGS,             // where: the metadata mask applied to both words
    FLAG_BYTE,         // a flag byte that is neither 0 nor 1; where: its register-file offset
    MEMORY,            // a listed address; where: the 20-bit address
    UNEXPECTED_WRITE,  // a byte the chip left alone; where: the 20-bit address
    ZERO_SLOT,         // register-file word 12 no longer 0
    UNFINISHED,        // the instruction did not end within the step bound
    LOOP_DIFFERS,      // the emulator's loop left other than the plain stages; detail: the StatePart
};

struct Mismatch {
    MismatchKind kind;
    uint32_t where;
    uint32_t expected;  // LOOP_DIFFERS: what the plain stages left
    uint32_t actual;    // LOOP_DIFFERS: what the loop left
    uint32_t detail = 0;
};

struct Outcome {
    std::array<uint16_t, SUITE_REGISTER_COUNT> regs{};
    std::vector<Mismatch> mismatches;  // empty when the machine matched the chip
    ExecutedInstruction instruction;
    // The result depends on the low 64 KiB seen again above 1 MiB, where the
    // chip's 20-bit address wraps and ours does not.
    bool wrap_used = false;
    // Addresses written both directly and through the wrap: the order of the
    // two writes is lost when they are folded together.
    std::vector<uint32_t> alias_conflicts;
    unsigned steps = 0;
    // Run through the translator: whether a block made at the test's first
    // byte held all of the test's instructions and ran them, and if not,
    // what ended its recording short (NOT_REFUSED: no refusal, the block
    // ended or was left early).
    bool translated = false;
    RefusalReason refusal = NOT_REFUSED;
    // Only for a test that differs from the chip: the same test run again
    // with the bytes the chip reaches past the end of a segment (at offsets
    // 0 to 5 of CS, DS, ES or SS, after an offset wraps) placed where this
    // machine reaches them, 64 KiB further on, and the machine's writes
    // there folded back. Set when that made any difference to the run.
    std::shared_ptr<const Outcome> offsets_wrapped;
};

// Register-file byte offset of a suite register (AX..DS), for matching
// mismatches against operand slots.
uint32_t register_file_offset(SuiteRegister r);

class SingleStepRunner {
public:
    // Throws std::runtime_error when the image cannot serve as a table source.
    explicit SingleStepRunner(const std::vector<uint8_t>& bios_image);
    ~SingleStepRunner();

    // Problems with the image that do not stop the run (tables outside it).
    const std::vector<std::string>& warnings() const { return warnings_; }

    // The register file and the table directory occupy the chip's addresses
    // from 0xF0000 up to here.
    uint32_t machine_area_end() const { return reserved_end_; }

    // Runs the test through the emulator's loop, or with `through_translator`
    // as a translated block made of it at once (which the loop's heat would
    // never make of one instruction), every run the verdict asks for.
    Outcome run(const SuiteTest& test, uint16_t flags_mask, bool through_translator = false);

    // Whether the machine has a translator for run's second way: built with
    // one, and not turned off in the environment.
    bool translates() const { return translator_ != nullptr; }

private:
    struct RunState;
    // A byte past the end of a segment: where this machine's linear address
    // reaches it, and where the chip's wrapped offset does.
    struct SegmentEndByte {
        uint32_t ours;
        uint32_t chip;
        uint8_t placed;  // what the wrapped run starts with at `ours`
    };
    void prepare(MachineState& m, const SuiteTest& test, uint8_t mirror_xor, const std::vector<SegmentEndByte>* wrapped,
                 Translator* translator);
    RunState execute(const SuiteTest& test, const InstructionShape& shape, uint8_t mirror_xor,
                     const std::vector<SegmentEndByte>* wrapped, bool seen_before, bool through_translator);
    void translate_test(const InstructionShape& shape, RunState& state);
    void collect_memory(const SuiteTest& test, uint8_t mirror_xor, RunState& state);
    std::vector<SegmentEndByte> segment_end_bytes(const SuiteTest& test) const;
    Outcome compare(const SuiteTest& test, const RunState& state, uint16_t flags_mask) const;

    NullHost host_;
    std::unique_ptr<MachineState> machine_;  // runs the emulator's loop
    std::unique_ptr<MachineState> plain_;    // runs the plain stages
#if TABULA_TRANSLATOR
    std::unique_ptr<TranslatorScope> translator_scope_;  // the loop machine's, for all tests
#endif
    Translator* translator_ = nullptr;
    std::vector<uint8_t> saved_state_;    // the loop machine's fields while a block is recorded
    std::vector<uint8_t> saved_watches_;  // its page marks as the recording leaves them
    WrittenPages plain_pages_{};
    std::vector<uint8_t> machine_area_;  // register file and directory, as every test starts with them
    uint32_t reserved_end_ = 0;
    std::vector<uint8_t> initial_image_;  // the test's initial bytes over a zero 1 MiB
    std::vector<uint8_t> listed_;         // 1 where the test lists an address
    std::vector<std::string> warnings_;
};

}  // namespace tabula::conformance
