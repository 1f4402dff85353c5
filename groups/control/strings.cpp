// String instructions and the two prefixes. A prefix is an instruction of
// its own that sets a countdown to 2; decoding steps it down, so the prefix
// is in force for exactly the next instruction. A repeated string
// instruction runs again by moving IP back onto its opcode and raising the
// countdowns, one element per pass of the fetch-execute loop.
#include "groups/handlers.h"
#include "machine/decode_tables.h"
#include "machine/guest_memory.h"

namespace tabula {

namespace {

constexpr uint8_t PREFIX_COUNTDOWN = 2;

enum MoveStringVariant : uint8_t {  // bits of the MOVE_STRING row's variant
    SOURCE_IS_ACCUMULATOR = 1,      // STOS
    DEST_IS_ACCUMULATOR = 2,        // LODS
};

constexpr uint8_t COMPARE_MEMORY = 0;  // CMPS; any other variant is SCAS

uint32_t accumulator() { return REGISTER_FILE_BASE; }

uint32_t source_element(const MachineState& m) {
    const uint32_t segment = m.segment_override_countdown ? m.override_segment : uint32_t{REG_DS};
    return linear_address(reg16(m, segment), reg16(m, REG_SI));
}

// ES:DI takes no override.
uint32_t destination_element(const MachineState& m) {
    return linear_address(reg16(m, REG_ES), reg16(m, REG_DI));
}

bool repeat_exhausted(const MachineState& m) { return m.repeat_prefix_countdown && reg16(m, REG_CX) == 0; }

void raise_if_in_force(uint8_t& countdown) {
    if (countdown) ++countdown;
}

}  // namespace

void string_index_step(MachineState& m, uint32_t word_index) {
    // -(width + 1) * (2 DF - 1) in modular arithmetic: up for DF 0, down for 1.
    const uint32_t direction = 2u * flag(m, FLAG_DF) - 1u;
    const uint32_t step = 0u - (m.decoded.width_flag + 1u) * direction;
    set_reg16(m, word_index, static_cast<uint16_t>(reg16(m, word_index) + step));
}

void repeat_step(MachineState& m, bool may_continue) {
    string_index_step(m, REG_DI);
    if (!m.repeat_prefix_countdown) return;
    const uint16_t count = static_cast<uint16_t>(reg16(m, REG_CX) - 1);
    set_reg16(m, REG_CX, count);
    if (count != 0 && may_continue) {
        ++m.repeat_prefix_countdown;
        raise_if_in_force(m.segment_override_countdown);
        // Completion adds the one-byte length back: IP lands on the opcode.
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer - 1);
    }
}

void move_string(MachineState& m) {
    if (repeat_exhausted(m)) return;
    const DecodedInstruction& d = m.decoded;
    const uint8_t variant = d.group_variant;
    const uint32_t destination = (variant & DEST_IS_ACCUMULATOR) ? accumulator() : destination_element(m);
    m.flag_inputs.operand_before = read_sized(m, destination, d.width_flag);
    const uint32_t source = (variant & SOURCE_IS_ACCUMULATOR) ? accumulator() : source_element(m);
    const uint32_t value = read_sized(m, source, d.width_flag);
    write_sized(m, destination, d.width_flag, value);
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
    if (!(variant & SOURCE_IS_ACCUMULATOR)) string_index_step(m, REG_SI);
    // LODS does not use DI and so never repeats.
    if (!(variant & DEST_IS_ACCUMULATOR)) repeat_step(m, true);
}

void compare_string(MachineState& m) {
    if (repeat_exhausted(m)) return;
    DecodedInstruction& d = m.decoded;
    const bool memory_first = d.group_variant == COMPARE_MEMORY;
    const uint32_t first = read_sized(m, memory_first ? source_element(m) : accumulator(), d.width_flag);
    const uint32_t second = read_sized(m, destination_element(m), d.width_flag);
    // The difference stays 32 bits wide; completion derives SF, AF, OF and
    // PF from it by row 92, CF and ZF are set here.
    const uint32_t difference = first - second;
    m.flag_inputs.operand_before = first;
    m.flag_inputs.operand_other = second;
    m.flag_inputs.result_value = difference;
    d.attribute_row = ROW_STRING_COMPARE;
    const uint8_t equal = difference == 0;
    set_flag(m, FLAG_ZF, equal);
    set_flag(m, FLAG_CF, first < difference);
    if (memory_first) string_index_step(m, REG_SI);
    repeat_step(m, m.repeat_mode == equal);
}

void repeat_prefix(MachineState& m) {
    m.repeat_prefix_countdown = PREFIX_COUNTDOWN;
    m.repeat_mode = m.decoded.width_flag;
    raise_if_in_force(m.segment_override_countdown);
}

void segment_prefix(MachineState& m) {
    m.segment_override_countdown = PREFIX_COUNTDOWN;
    m.override_segment = m.decoded.group_variant;
    raise_if_in_force(m.repeat_prefix_countdown);
}

}  // namespace tabula
