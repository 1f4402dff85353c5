// Two-operand arithmetic and logic (ADD OR ADC SBB AND SUB XOR CMP MOV), its
// two immediate front ends, and TEST. The handlers compute the result and CF
// (AF and OF too for the carry-in operations) and leave the flag inputs from
// which completion derives the rest by the attribute row.
#include "groups/arithmetic/alu_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

namespace {

// The index is the ModRM reg encoding of the 80-83 group, plus MOV.
enum AluOperation : uint8_t {
    ALU_ADD = 0,
    ALU_OR = 1,
    ALU_ADC = 2,
    ALU_SBB = 3,
    ALU_AND = 4,
    ALU_SUB = 5,
    ALU_XOR = 6,
    ALU_CMP = 7,
    ALU_MOV = 8,
};

constexpr uint32_t IMMEDIATE_SLOT_LINEAR = REGISTER_FILE_BASE + 2 * REG_IMMEDIATE_SLOT;

// ADC and SBB set AF and OF here: completion derives them from plain operands,
// which the carry-in would defeat.
void set_carry_in_af_of(MachineState& m, uint32_t a, uint32_t x, uint32_t r, uint8_t width_flag) {
    set_flag_bit(m, FLAG_AF, bit_of(x, 4));
    uint32_t overflow = r == a ? 0u : bit_of(x, sign_bit(width_flag)) ^ flag_bit(m, FLAG_CF);
    set_flag_bit(m, FLAG_OF, overflow);
}

}  // namespace

void alu_two_operand(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    const uint8_t operation = d.group_variant;
    if (operation > ALU_MOV) return;

    const uint32_t mask = width_mask(d.width_flag);
    const uint32_t a = read_sized(m, d.dest_linear, d.width_flag);
    const uint32_t b = read_sized(m, d.source_linear, d.width_flag);
    const uint32_t carry = flag_bit(m, FLAG_CF);
    uint32_t r = 0;

    switch (operation) {
    case ALU_ADD:
        r = (a + b) & mask;
        set_flag_bit(m, FLAG_CF, r < a);
        break;
    case ALU_OR: r = a | b; break;
    case ALU_ADC:
        r = (a + b + carry) & mask;
        set_flag_bit(m, FLAG_CF, r < a || (r == a && carry));
        break;
    case ALU_SBB:
        r = (a - b - carry) & mask;
        set_flag_bit(m, FLAG_CF, r > a || (r == a && carry));
        break;
    case ALU_AND: r = a & b; break;
    case ALU_SUB:
        r = (a - b) & mask;
        set_flag_bit(m, FLAG_CF, r > a);
        break;
    case ALU_XOR: r = a ^ b; break;
    case ALU_CMP:
        // The full 32-bit difference: completion reads its sign and low byte,
        // and ZF needs all 32 bits.
        set_flag_bit(m, FLAG_CF, b > a);
        set_flag_inputs(m, a, b, a - b);
        return;
    case ALU_MOV: r = b; break;
    }

    write_sized(m, d.dest_linear, d.width_flag, r);
    if (operation == ALU_ADC || operation == ALU_SBB) {
        const uint32_t x = a ^ b ^ r;
        set_carry_in_af_of(m, a, x, r, d.width_flag);
        set_flag_inputs(m, a, x, r);
    } else {
        set_flag_inputs(m, a, b, r);
    }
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
    const uint32_t mask = width_mask(d.width_flag);
    const uint32_t accumulator = read_sized(m, REGISTER_FILE_BASE, d.width_flag);
    const uint32_t immediate = static_cast<uint32_t>(d.operand0) & mask;
    set_flag_inputs(m, accumulator, immediate, accumulator & immediate);
}

}  // namespace tabula
