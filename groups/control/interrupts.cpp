// Interrupt entry and the software interrupt instructions. Every interrupt,
// from an instruction, a divide error, the timer or the keyboard, enters the
// guest through raise_interrupt; it does not look at IF, its callers decide.
#include "groups/handlers.h"
#include "machine/decode_tables.h"
#include "machine/guest_memory.h"

namespace tabula {

namespace {

constexpr uint8_t BREAKPOINT_VECTOR = 3;
constexpr uint8_t OVERFLOW_VECTOR = 4;

}  // namespace

void raise_interrupt(MachineState& m, uint8_t vector) {
    m.decoded.attribute_row = ROW_INTERRUPT_ENTRY;
    // The frame keeps the interrupted code's IF, so flags are packed first.
    m.scratch_a = static_cast<int32_t>(pack_flags(m));
    push_word(m, static_cast<uint32_t>(m.scratch_a) & 0xFFFFu);
    push_word_from(m, register_slot(REG_CS));
    const uint16_t return_ip = m.instruction_pointer;
    push_word(m, return_ip);
    // The vector is read after the pushes: a stack reaching down into the
    // vector table is read as the frame left it.
    const uint32_t vector_address = 4u * vector;
    set_reg16(m, REG_CS, read_word(m, vector_address + 2));
    m.flag_inputs.operand_before = return_ip;
    m.instruction_pointer = read_word(m, vector_address);
    m.flag_inputs.operand_other = m.instruction_pointer;
    m.flag_inputs.result_value = m.instruction_pointer;
    set_flag(m, FLAG_IF, 0);
}

void int3_group(MachineState& m) {
    m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 1);
    raise_interrupt(m, BREAKPOINT_VECTOR);
}

void int_imm(MachineState& m) {
    m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 2);
    raise_interrupt(m, static_cast<uint8_t>(m.decoded.group_variant & static_cast<uint32_t>(m.decoded.operand0)));
}

void into_group(MachineState& m) {
    m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 1);
    if (reg_byte(m, m.decoded.group_variant)) raise_interrupt(m, OVERFLOW_VECTOR);
}

}  // namespace tabula
