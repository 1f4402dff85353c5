// Jumps, calls, returns and loops. The short relative forms add their offset
// to the IP of the instruction itself and let completion add the length;
// every other form sets the final IP itself, on a row of length zero.
#include "decoder/decoder.h"
#include "groups/control/transfer_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"
#include "machine/guest_memory.h"

namespace tabula {

namespace {

enum ReturnKind : uint8_t {  // bits of the RETURN row's variant
    RETURN_INTERRUPT = 2,
};

constexpr uint8_t FAR_CALL_LENGTH = 5;
constexpr uint8_t INDIRECT_OPCODE_AND_MODRM = 2;

// The 8-bit relative offset in the low byte of operand0, sign-extended and
// reduced to 16 bits so that adding it wraps IP.

uint8_t register_file_byte_at(const MachineState& m, uint32_t table, uint32_t index) {
    return reg_byte(m, table_byte(m, table, index));
}

}  // namespace

uint8_t jump_condition(const MachineState& m, uint8_t opcode, uint8_t fourth_table) {
    const uint32_t pair = (opcode >> 1) & 7;
    const uint8_t first = register_file_byte_at(m, TABLE_CONDITION_TERM1, pair);
    const uint8_t second = register_file_byte_at(m, TABLE_CONDITION_TERM2, pair);
    const uint8_t third = register_file_byte_at(m, TABLE_CONDITION_TERM3, pair);
    const uint8_t fourth = register_file_byte_at(m, fourth_table, pair);
    return static_cast<uint8_t>(((first ^ second) | third | fourth) ^ (opcode & 1));
}

void cond_jump(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    jump_relative_if(m, d.operand0, jump_condition(m, d.opcode, d.group_variant));
}

uint8_t loop_condition(MachineState& m, uint8_t form, uint8_t tested_flag_offset) {
    const uint16_t old_count = reg16(m, REG_CX);
    const uint16_t count = static_cast<uint16_t>(old_count - 1);
    set_reg16(m, REG_CX, count);
    const uint8_t tested_flag = reg_byte(m, tested_flag_offset);
    uint8_t condition = 0;
    switch (form) {
    case LOOP_WHILE_NOT_ZERO: condition = count != 0 && tested_flag == 0; break;
    case LOOP_WHILE_ZERO: condition = static_cast<uint8_t>((count != 0) & tested_flag); break;
    case LOOP_ALWAYS: condition = count != 0; break;
    case JUMP_IF_CX_ZERO:
        set_reg16(m, REG_CX, old_count);
        condition = old_count == 0;
        break;
    default: break;
    }
    return condition;
}

void loop_jcxz(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    jump_relative_if(m, d.operand0, loop_condition(m, d.opcode_low3, d.group_variant));
}

void jump_call_direct(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 3 - d.direction_bit);
    const uint16_t near_offset = static_cast<uint16_t>(d.operand0);
    switch ((d.direction_bit << 1) | d.width_flag) {
    case CALL_NEAR:
        push_word(m, m.instruction_pointer);
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + near_offset);
        break;
    case JUMP_NEAR: m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + near_offset); break;
    case JUMP_FAR:
        set_reg16(m, REG_CS, d.segment_operand);
        m.instruction_pointer = near_offset;
        break;
    case JUMP_SHORT: jump_relative_if(m, d.operand0, 1); break;
    default: break;
    }
}

void call_far_imm(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    push_word_from(m, register_slot(REG_CS));
    // Formed in 32 bits: the flag inputs see the unreduced sum, the stack
    // the wrapped return address.
    push_word(m, static_cast<uint32_t>(m.instruction_pointer) + FAR_CALL_LENGTH);
    set_reg16(m, REG_CS, d.segment_operand);
    m.instruction_pointer = static_cast<uint16_t>(d.operand0);
}

void return_group(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    // The pops overwrite the width; bit 0 of the opcode says whether a
    // stack adjustment follows (clear for C2 and CA).
    d.direction_bit = d.width_flag;
    d.width_flag = STACK_WIDTH;
    const bool interrupt = (d.group_variant & RETURN_INTERRUPT) != 0;
    return_operate(m, d.group_variant != 0, !interrupt && d.direction_bit == 0, static_cast<uint16_t>(d.operand0),
                   m.instruction_pointer);
    if (interrupt) {
        const uint32_t kept = static_cast<uint32_t>(m.scratch_a) & 0xFFFF0000u;
        uint16_t flags_word = static_cast<uint16_t>(m.scratch_a);
        pop_word_into(m, flags_word);
        m.scratch_a = static_cast<int32_t>(kept | flags_word);
        unpack_flags(m, flags_word);
    }
}

void indirect_transfer(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    const uint32_t displacement_bytes = modrm_displacement_bytes(d);
    m.instruction_pointer =
        static_cast<uint16_t>(m.instruction_pointer + INDIRECT_OPCODE_AND_MODRM + displacement_bytes);
    indirect_transfer_operate(m, d.modrm_reg, d.width_flag, d.source_linear, m.instruction_pointer);
    d.attribute_row = ROW_ABSOLUTE_TRANSFER;
}

}  // namespace tabula
