// Every difference from the 8086 that the machine's design makes on purpose,
// one entry each: what triggers it (by opcode, ModRM reg and the condition
// that brings the difference about) and which mismatches it accounts for.
// Nothing else may be listed here: a mismatch that no entry explains is a
// fault to fix in a handler or in the BIOS tables.
#include "tools/conformance/deviations.h"

#include <algorithm>
#include <array>
#include <optional>

#include "machine/guest_memory.h"

namespace tabula::conformance {

namespace {

constexpr uint32_t CHIP_ADDRESS_MASK = 0xFFFFF;
constexpr uint16_t FLAGS_PF = 1u << 2;
constexpr uint16_t FLAGS_AF = 1u << 4;
constexpr uint16_t FLAGS_ZF = 1u << 6;
constexpr uint16_t FLAGS_SF = 1u << 7;

std::optional<uint8_t> initial_byte(const SuiteTest& test, uint32_t address) {
    for (const MemoryByte& b : test.initial.ram)
        if (b.address == address) return b.value;
    return std::nullopt;
}

bool opcode_in(const DeviationContext& c, std::initializer_list<uint8_t> opcodes) {
    return std::find(opcodes.begin(), opcodes.end(), c.shape.opcode) != opcodes.end();
}

uint8_t reg_field(const DeviationContext& c) { return c.shape.modrm_reg(); }

// The chip's address of stack byte `offset` above SP, wrapping as it does.
uint32_t chip_stack_address(uint16_t ss, uint16_t sp, uint16_t offset) {
    return (ss * 16u + static_cast<uint16_t>(sp + offset)) & CHIP_ADDRESS_MASK;
}

// A register mismatch confined to the given register-file bytes.
bool register_bytes_within(const Mismatch& m, uint32_t first_offset, uint32_t byte_count) {
    if (m.kind != MismatchKind::REGISTER || m.where >= SR_IP) return false;
    uint32_t base = register_file_offset(static_cast<SuiteRegister>(m.where));
    uint32_t differing = m.expected ^ m.actual;
    for (uint32_t b = 0; b < 2; ++b) {
        if (((differing >> (8 * b)) & 0xFF) == 0) continue;
        if (base + b < first_offset || base + b >= first_offset + byte_count) return false;
    }
    return true;
}

bool register_is(const Mismatch& m, SuiteRegister r) { return m.kind == MismatchKind::REGISTER && m.where == r; }

// The r/m operand of the test's instruction, byte or word: a register slot
// for mod 3, else the memory bytes at its effective address.
bool within_rm_operand(const DeviationContext& c, const Mismatch& m, bool word) {
    const ExecutedInstruction& ins = c.outcome.instruction;
    uint32_t size = word ? 2 : 1;
    if (ins.modrm_mod == 3)
        return register_bytes_within(m, register_operand_address(c.shape.modrm & 7, word) - REGISTER_FILE_BASE, size);
    if (m.kind != MismatchKind::MEMORY && m.kind != MismatchKind::UNEXPECTED_WRITE) return false;
    for (uint32_t k = 0; k < size; ++k)
        if (((ins.rm_linear + k) & CHIP_ADDRESS_MASK) == m.where) return true;
    return false;
}

bool is_flags(const Mismatch& m) { return m.kind == MismatchKind::FLAGS; }
bool anything(const DeviationContext&, const Mismatch&) { return true; }

// --- divide error -------------------------------------------------------

bool divide_error_happened(const DeviationContext& c) {
    bool divides = (opcode_in(c, {0xF6, 0xF7}) && reg_field(c) >= 6) || c.shape.opcode == 0xD4;
    if (!divides) return false;
    auto v0 = initial_byte(c.test, 0), v1 = initial_byte(c.test, 1), v2 = initial_byte(c.test, 2),
         v3 = initial_byte(c.test, 3);
    if (!v0 || !v1 || !v2 || !v3) return false;
    const auto& before = c.test.initial.regs;
    const auto& after = c.test.final.regs;
    return after[SR_IP] == (*v0 | (*v1 << 8)) && after[SR_CS] == (*v2 | (*v3 << 8)) &&
           after[SR_SP] == static_cast<uint16_t>(before[SR_SP] - 6);
}

// Our frame holds the address of the dividing instruction (past its
// prefixes, which run as instructions of their own); the FLAGS word in it
// is compared only in the flags the division defines.
bool divide_error_frame(const DeviationContext& c, const Mismatch& m) {
    if (m.kind != MismatchKind::MEMORY) return false;
    const auto& after = c.test.final.regs;
    uint16_t own_address = static_cast<uint16_t>(c.test.initial.regs[SR_IP] + c.shape.prefixes.size());
    for (uint16_t b = 0; b < 2; ++b) {
        if (m.where == chip_stack_address(after[SR_SS], after[SR_SP], b))
            return m.actual == ((own_address >> (8 * b)) & 0xFF);
        if (m.where == chip_stack_address(after[SR_SS], after[SR_SP], 4 + b))
            return ((m.expected ^ m.actual) & (c.flags_mask >> (8 * b)) & 0xFF) == 0;
    }
    return false;
}

// AAM with a base of 0: the chip sets SF, ZF and PF as for a result of 0
// before it pushes its frame; here the divide error is all the instruction
// does, so the flags, in the register and in the frame, stay as they were.
bool aam_zero_base(const DeviationContext& c) {
    return c.shape.opcode == 0xD4 && c.test.bytes.size() > c.shape.prefixes.size() + 1 &&
           c.test.bytes[c.shape.prefixes.size() + 1] == 0;
}

// The differing flags are among SF, ZF and PF, and the chip's hold those of
// a zero result.
bool zero_result_flags(uint32_t expected, uint32_t actual, uint32_t mask) {
    constexpr uint32_t SZP = FLAGS_SF | FLAGS_ZF | FLAGS_PF;
    return ((expected ^ actual) & mask & ~SZP) == 0 && (expected & SZP) == (FLAGS_ZF | FLAGS_PF);
}

bool aam_zero_flags(const DeviationContext& c, const Mismatch& m) {
    if (is_flags(m)) return zero_result_flags(m.expected, m.actual, m.where);
    if (m.kind != MismatchKind::MEMORY) return false;
    const auto& after = c.test.final.regs;
    return m.where == chip_stack_address(after[SR_SS], after[SR_SP], 4) &&
           zero_result_flags(m.expected, m.actual, c.flags_mask & 0xFF);
}

// --- IDIV with the most negative quotient ----------------------------------

struct Division {
    int64_t dividend, divisor;
};

// The operands of an IDIV as the chip sees them: the divisor from the
// register named by r/m, or from the listed bytes at the operand's address.
std::optional<Division> signed_division(const DeviationContext& c) {
    if (!opcode_in(c, {0xF6, 0xF7}) || reg_field(c) != 7) return std::nullopt;
    const bool word = c.shape.opcode & 1;
    const auto& r = c.test.initial.regs;
    uint32_t divisor = 0;
    if (c.outcome.instruction.modrm_mod == 3) {
        static constexpr SuiteRegister WORDS[8] = {SR_AX, SR_CX, SR_DX, SR_BX, SR_SP, SR_BP, SR_SI, SR_DI};
        const uint8_t rm = c.shape.modrm & 7;
        divisor = word ? r[WORDS[rm]] : (r[WORDS[rm & 3]] >> (rm & 4 ? 8 : 0)) & 0xFF;
    } else {
        for (uint32_t k = 0; k < (word ? 2u : 1u); ++k) {
            auto b = initial_byte(c.test, (c.outcome.instruction.rm_linear + k) & CHIP_ADDRESS_MASK);
            if (!b) return std::nullopt;
            divisor |= static_cast<uint32_t>(*b) << (8 * k);
        }
    }
    if (word)
        return Division{static_cast<int32_t>((static_cast<uint32_t>(r[SR_DX]) << 16) | r[SR_AX]),
                        static_cast<int16_t>(divisor)};
    return Division{static_cast<int16_t>(r[SR_AX]), static_cast<int8_t>(divisor)};
}

// A quotient of -128 (or -32768) fits AL (AX) and is stored here; the 8086
// takes only -127 to 127 (-32767 to 32767) and raises a divide error.
bool idiv_most_negative_quotient(const DeviationContext& c) {
    if (c.shape.repeat_prefix) return false;
    auto division = signed_division(c);
    if (!division || division->divisor == 0) return false;
    const int64_t most_negative = (c.shape.opcode & 1) ? -32768 : -128;
    return division->dividend / division->divisor == most_negative;
}

bool stored_instead_of_divide_error(const DeviationContext& c, const Mismatch& m) {
    if (register_is(m, SR_AX) || register_is(m, SR_CS) || register_is(m, SR_IP) || register_is(m, SR_SP) ||
        ((c.shape.opcode & 1) && register_is(m, SR_DX)))
        return true;
    if (m.kind != MismatchKind::MEMORY) return false;
    const auto& after = c.test.final.regs;
    for (uint16_t b = 0; b < 6; ++b)
        if (m.where == chip_stack_address(after[SR_SS], after[SR_SP], b)) return true;
    return false;
}

// --- CALL through an operand that its own push overwrites ------------------

// The near and far indirect calls read their pointer after their pushes; the
// chip reads it before. The two differ when the pointer is SP itself, or
// memory that the pushes overwrite.
bool call_pointer_overwritten_by_push(const DeviationContext& c) {
    if (c.shape.opcode != 0xFF || (reg_field(c) != 2 && reg_field(c) != 3)) return false;
    const bool far = reg_field(c) == 3;
    if (c.outcome.instruction.modrm_mod == 3) return !far && (c.shape.modrm & 7) == 4;
    const auto& before = c.test.initial.regs;
    const uint16_t pushed = far ? 4 : 2;
    for (uint32_t k = 0; k < pushed; ++k) {
        const uint32_t pointer_byte = (c.outcome.instruction.rm_linear + k) & CHIP_ADDRESS_MASK;
        for (uint16_t b = 1; b <= pushed; ++b)
            if (pointer_byte == chip_stack_address(before[SR_SS], before[SR_SP], static_cast<uint16_t>(-b)))
                return true;
    }
    return false;
}

bool call_target(const DeviationContext& c, const Mismatch& m) {
    return register_is(m, SR_IP) || (reg_field(c) == 3 && register_is(m, SR_CS));
}

// --- shifts ---------------------------------------------------------------

bool c0_c1(const DeviationContext& c) { return opcode_in(c, {0xC0, 0xC1}); }

uint32_t shift_count(const DeviationContext& c) {
    return opcode_in(c, {0xD2, 0xD3}) ? c.test.initial.regs[SR_CX] & 0xFF : 1;
}

bool shift_sub_operation_6(const DeviationContext& c) {
    return opcode_in(c, {0xD0, 0xD1, 0xD2, 0xD3}) && reg_field(c) == 6 && shift_count(c) != 0;
}

bool shift_count_above_31(const DeviationContext& c) {
    return opcode_in(c, {0xD2, 0xD3}) && reg_field(c) != 6 && shift_count(c) > 31;
}

bool shift_result(const DeviationContext& c, const Mismatch& m) {
    return is_flags(m) || within_rm_operand(c, m, c.shape.opcode & 1);
}

// --- F6/F7 reg 1, FF reg 7 ------------------------------------------------

bool f6_f7_reg_1(const DeviationContext& c) { return opcode_in(c, {0xF6, 0xF7}) && reg_field(c) == 1; }

bool length_and_flags(const DeviationContext&, const Mismatch& m) { return is_flags(m) || register_is(m, SR_IP); }

bool ff_reg_7(const DeviationContext& c) { return c.shape.opcode == 0xFF && reg_field(c) == 7; }

// --- segment moves with reg 4-7 ---------------------------------------------

bool segment_move_high_field(const DeviationContext& c) { return opcode_in(c, {0x8C, 0x8E}) && reg_field(c) >= 4; }

// 8C stores register-file word 8 + reg into the r/m operand; 8E loads that
// word (with reg 4, the zero slot) instead of the segment register the chip
// loads (reg AND 3).
bool segment_move_operand(const DeviationContext& c, const Mismatch& m) {
    if (c.shape.opcode == 0x8C) return within_rm_operand(c, m, true);
    static constexpr SuiteRegister SEGMENT[4] = {SR_ES, SR_CS, SR_SS, SR_DS};
    uint32_t word_slot = REGISTER_FILE_BASE + 2 * (8u + reg_field(c));
    bool spare_word = m.kind == MismatchKind::UNEXPECTED_WRITE && m.where - word_slot < 2;
    return register_is(m, SEGMENT[reg_field(c) & 3]) || (m.kind == MismatchKind::ZERO_SLOT && reg_field(c) == 4) ||
           spare_word;
}

// --- AAA / AAS --------------------------------------------------------------

bool ascii_adjust_carries_into_ah(const DeviationContext& c) {
    if (!opcode_in(c, {0x37, 0x3F})) return false;
    uint16_t al = c.test.initial.regs[SR_AX] & 0xFF;
    bool adjusts = (al & 15) > 9 || (c.test.initial.regs[SR_FLAGS] & FLAGS_AF);
    bool crosses = c.shape.opcode == 0x37 ? al >= 0xFA : al < 6;
    return adjusts && crosses;
}

bool ah_off_by_the_carry(const DeviationContext& c, const Mismatch& m) {
    if (!register_is(m, SR_AX) || ((m.expected ^ m.actual) & 0xFF)) return false;
    int step = c.shape.opcode == 0x37 ? 1 : -1;
    return ((m.actual >> 8) & 0xFF) == (((m.expected >> 8) + step) & 0xFF);
}

// --- repeat prefix in front of IMUL / IDIV ------------------------------------

bool repeat_before_imul_idiv(const DeviationContext& c) {
    return c.shape.repeat_prefix && opcode_in(c, {0xF6, 0xF7}) && (reg_field(c) == 5 || reg_field(c) == 7);
}

// --- IN from the ports the machine drives ------------------------------------

bool machine_port(uint16_t port) { return port == 0x20 || port == 0x40 || port == 0x3DA; }

struct PortRead {
    uint16_t port;
    bool word;
};

std::optional<PortRead> port_read(const DeviationContext& c) {
    if (!opcode_in(c, {0xE4, 0xE5, 0xEC, 0xED})) return std::nullopt;
    uint16_t port = (c.shape.opcode & 8) ? c.test.initial.regs[SR_DX] : c.shape.modrm;
    return PortRead{port, static_cast<bool>(c.shape.opcode & 1)};
}

bool reads_machine_port(const DeviationContext& c) {
    auto read = port_read(c);
    return read && (machine_port(read->port) || (read->word && machine_port(static_cast<uint16_t>(read->port + 1))));
}

bool machine_port_bytes(const DeviationContext& c, const Mismatch& m) {
    auto read = port_read(c);
    if (!register_is(m, SR_AX)) return false;
    uint32_t differing = m.expected ^ m.actual;
    if ((differing & 0x00FF) && !machine_port(read->port)) return false;
    if ((differing & 0xFF00) && !(read->word && machine_port(static_cast<uint16_t>(read->port + 1)))) return false;
    return true;
}

// --- repeated LODS ------------------------------------------------------------

bool repeated_lods(const DeviationContext& c) {
    return c.shape.repeat_prefix && opcode_in(c, {0xAC, 0xAD}) && c.test.initial.regs[SR_CX] != 0;
}

bool lods_registers(const DeviationContext& c, const Mismatch& m) {
    return register_bytes_within(m, 0, c.shape.opcode & 1 ? 2 : 1) || register_is(m, SR_SI) || register_is(m, SR_CX);
}

// --- the 20-bit wrap ------------------------------------------------------------

bool overlaps_machine_area(const SuiteTest& test, uint32_t machine_area_end) {
    auto inside = [&](const MemoryByte& b) { return b.address >= REGISTER_FILE_BASE && b.address < machine_area_end; };
    return std::any_of(test.initial.ram.begin(), test.initial.ram.end(), inside) ||
           std::any_of(test.final.ram.begin(), test.final.ram.end(), inside);
}

bool uses_wrap(const DeviationContext& c) { return c.outcome.wrap_used; }

// --- offsets that do not wrap within their segment ---------------------------

bool segment_end_reached(const DeviationContext& c) { return c.outcome.offsets_wrapped != nullptr; }

// Every difference is explained when the run with the bytes past the
// segments' ends placed as the chip reaches them differs from the chip only
// as other deviations explain.
bool matches_with_offsets_wrapped(const DeviationContext& c, const Mismatch&) {
    const Outcome& wrapped = *c.outcome.offsets_wrapped;
    return judge({c.test, c.shape, wrapped, c.flags_mask}).kind != VerdictKind::FAILED;
}

bool alias_conflict(const DeviationContext& c, const Mismatch& m) {
    if (m.kind != MismatchKind::MEMORY && m.kind != MismatchKind::UNEXPECTED_WRITE) return false;
    const auto& conflicts = c.outcome.alias_conflicts;
    return std::find(conflicts.begin(), conflicts.end(), m.where) != conflicts.end();
}

const Deviation DEVIATIONS[] = {
    {"machine-area",
     "the register file and the table directory live in guest memory at 0xF0000-0xF01FF; a test that puts bytes "
     "there cannot run on this machine",
     overlaps_machine_area, nullptr, nullptr},
    {"address-wrap",
     "guest addresses are segment*16+offset without a wrap at 1 MiB; these tests run with the low 64 KiB seen again "
     "above 1 MiB, and only a byte written both directly and through the wrap is excused",
     nullptr, uses_wrap, alias_conflict},
    {"divide-error-frame",
     "a divide error pushes the address of the dividing instruction itself (past its prefixes), so that a handler "
     "returns to it; the chip pushes the next instruction's address. The FLAGS word in the frame holds flags the "
     "division leaves undefined, so it is compared only in the defined ones",
     nullptr, divide_error_happened, divide_error_frame},
    {"c0-c1-shift",
     "C0 and C1 are the shifts and rotates by an immediate count (of the 80186); the 8086 decodes them as RET imm16 "
     "and RET",
     nullptr, c0_c1, anything},
    {"shift-sub-operation-6",
     "shift sub-operation 6 shifts left with the carry rule of the right shifts; the 8086 sets the operand to all ones "
     "(its undocumented SETMO/SETMOC)",
     nullptr, shift_sub_operation_6, shift_result},
    {"shift-count-masked", "shift and rotate counts from CL are taken modulo 32; the 8086 shifts CL times", nullptr,
     shift_count_above_31, shift_result},
    {"f6-f7-reg-1",
     "F6/F7 with ModRM reg 1 do nothing and have the length of the form without an immediate; the 8086 runs them as "
     "TEST with an immediate",
     nullptr, f6_f7_reg_1, length_and_flags},
    {"ff-reg-7",
     "FF with ModRM reg 7 pushes IP and loads CS:IP from the operand (the indirect transfer with both bits set); the "
     "8086 runs it as PUSH r/m16",
     nullptr, ff_reg_7, anything},
    {"segment-move-field",
     "MOV to and from a segment register takes 8 + the whole ModRM reg field as the register-file word, so reg 4-7 "
     "reach words 12-15 (the zero slot, the immediate slot and two spare words); the 8086 uses only the low two "
     "bits, so 4-7 are ES, CS, SS and DS again",
     nullptr, segment_move_high_field, segment_move_operand},
    {"ascii-adjust-ax",
     "AAA and AAS add or subtract 0x106 over the whole of AX, so a carry or borrow out of AL reaches AH; the 8086 "
     "adjusts AL and AH separately",
     nullptr, ascii_adjust_carries_into_ah, ah_off_by_the_carry},
    {"repeat-prefix-imul-idiv",
     "a repeat prefix has no effect on anything but the string instructions; on the 8086, a REP or REPNE prefix in "
     "front of IMUL or IDIV negates the result",
     nullptr, repeat_before_imul_idiv, anything},
    {"machine-ports",
     "the machine itself drives ports 0x20 (cleared at every instruction), 0x40 (counted down at every instruction) "
     "and 0x3DA (bits 0 and 3 flip at every IN); the suite's bus reads 0xFF everywhere",
     nullptr, reads_machine_port, machine_port_bytes},
    {"segment-offset-wrap",
     "an offset does not wrap within its segment: the byte after offset FFFF is linear segment*16 + 0x10000, so an "
     "instruction that straddles IP FFFF, a word at offset FFFF, a push at SP 1 or a frame or far pointer that "
     "crosses a segment's end reaches 64 KiB beyond where the chip does; excused when the test, run again with the "
     "chip's bytes placed there, differs only as other deviations explain",
     nullptr, segment_end_reached, matches_with_offsets_wrapped},
    {"idiv-most-negative-quotient",
     "IDIV accepts a quotient of -128 (byte) or -32768 (word) and stores it; the 8086 raises a divide error for it",
     nullptr, idiv_most_negative_quotient, stored_instead_of_divide_error},
    {"aam-zero-flags",
     "AAM with a base of 0 raises the divide error and changes nothing else; the 8086 first sets SF, ZF and PF as "
     "for a zero result, so they differ in the flags and in the pushed FLAGS word",
     nullptr, aam_zero_base, aam_zero_flags},
    {"call-pointer-after-push",
     "the indirect CALL reads its pointer after pushing the return address, so CALL SP, or a pointer in the stack "
     "bytes just pushed, gives the value after the push; the 8086 reads the pointer first. Only the new IP (and CS) "
     "differ",
     nullptr, call_pointer_overwritten_by_push, call_target},
    {"lods-single-pass",
     "LODS never repeats: under a repeat prefix with CX nonzero it loads one element and leaves CX alone; the 8086 "
     "repeats it CX times",
     nullptr, repeated_lods, lods_registers},
};

}  // namespace

std::span<const Deviation> deviations() { return DEVIATIONS; }

Verdict judge(const DeviationContext& context) {
    Verdict verdict;
    for (const Deviation& d : DEVIATIONS)
        if (d.applies && d.applies(context)) verdict.applied.push_back(&d);
    for (const Mismatch& m : context.outcome.mismatches) {
        // The machine's two ways of running an instruction must agree,
        // whatever the chip does: no deviation excuses a difference there.
        auto by = m.kind == MismatchKind::LOOP_DIFFERS
                      ? verdict.applied.end()
                      : std::find_if(verdict.applied.begin(), verdict.applied.end(),
                                     [&](const Deviation* d) { return d->explains(context, m); });
        if (by == verdict.applied.end()) {
            verdict.unexplained.push_back(m);
        } else if (std::find(verdict.explained.begin(), verdict.explained.end(), *by) == verdict.explained.end()) {
            verdict.explained.push_back(*by);
        }
    }
    if (!verdict.unexplained.empty())
        verdict.kind = VerdictKind::FAILED;
    else if (!context.outcome.mismatches.empty())
        verdict.kind = VerdictKind::DEVIATION;
    return verdict;
}

}  // namespace tabula::conformance
