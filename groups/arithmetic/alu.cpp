// Two-operand arithmetic and logic (ADD OR ADC SBB AND SUB XOR CMP MOV), its
// two immediate front ends, and TEST. The handlers compute the result and CF
// (AF and OF too for the carry-in operations) and leave the flag inputs from
// which completion derives the rest by the attribute row.
#include "groups/arithmetic/alu_ops.h"
#include "groups/arithmetic/unary_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

void alu_two_operand(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    if (d.group_variant > ALU_MOV) return;
    alu_operate(m, d.group_variant, d.width_flag, d.dest_linear, d.source_linear);
}

void alu_rm_imm(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.dest_linear = d.rm_linear;
    // 83 (direction bit set) and every byte form take a byte immediate,
    // sign-extended to the word.
    d.direction_bit |= d.width_flag == 0;
    if (d.direction_bit) {
        set_reg16(m, REG_IMMEDIATE_SLOT, static_cast<uint16_t>(static_cast<int8_t>(d.operand2 & 0xFF)));
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 1);
    } else {
        set_reg16(m, REG_IMMEDIATE_SLOT, static_cast<uint16_t>(d.operand2));
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 2);
    }
    d.source_linear = IMMEDIATE_SLOT_LINEAR;
    d.group_variant = d.modrm_reg;
    d.attribute_row = static_cast<uint8_t>(ROW_ALU_IMMEDIATE_BASE + d.modrm_reg);
    // Dispatch continues with alu_two_operand.
}

void alu_acc_imm(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.rm_linear = REGISTER_FILE_BASE;  // AL or AX
    d.operand2 = d.operand0;           // the immediate follows the opcode directly
    d.modrm_mod = 3;                   // no displacement bytes in the length
    d.modrm_reg = d.group_variant;
    // No ModRM byte; the row's length counts one, alu_rm_imm adds the immediate.
    m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer - 1);
    // Dispatch continues with alu_rm_imm.
}

void test_rm_reg(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    const uint32_t source = read_sized(m, d.source_linear, d.width_flag);
    const uint32_t dest = read_sized(m, d.dest_linear, d.width_flag);
    set_flag_inputs(m, source, dest, source & dest);
}

void test_acc_imm(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    test_not_negate_operate<F7_TEST_IMMEDIATE>(m, d.width_flag, REGISTER_FILE_BASE,
                                               static_cast<uint32_t>(d.operand0) & width_mask(d.width_flag));
}

}  // namespace tabula
