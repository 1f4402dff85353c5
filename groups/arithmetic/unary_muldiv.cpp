// One-operand arithmetic: increment and decrement (the one-byte register forms
// and FE/FF), and the F6/F7 group: TEST with an immediate, NOT, NEG, MUL,
// IMUL, DIV and IDIV. FF's transfers and push belong to the control groups.
#include "decoder/decoder.h"
#include "groups/arithmetic/alu_ops.h"
#include "groups/arithmetic/muldiv_ops.h"
#include "groups/arithmetic/unary_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

namespace {

enum GroupFFOperation : uint8_t { FF_INCREMENT = 0, FF_DECREMENT = 1, FF_PUSH = 6 };

// The one-byte increment and decrement rows have bit 2 clear, FE/FF's set.
constexpr uint8_t RM_FORM_ROW_BIT = 4;

void increment_decrement(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    increment_decrement_at(m, d.width_flag, d.modrm_reg, d.source_linear);
    d.attribute_row = increment_decrement_row(d.attribute_row);
}

}  // namespace

bool divide_at(MachineState& m, bool is_signed, uint8_t width_flag, uint32_t rm_linear) {
    if (divide_operate(m, is_signed, width_flag, rm_linear)) return true;
    raise_interrupt(m, DIVIDE_ERROR_VECTOR);
    return false;
}

void multiply_at(MachineState& m, bool is_signed, uint8_t width_flag, uint32_t rm_linear) {
    multiply_operate(m, is_signed, width_flag, rm_linear);
}

void increment_decrement_at(MachineState& m, uint8_t width_flag, uint8_t step_down, uint32_t linear) {
    increment_decrement_operate(m, width_flag, step_down, linear);
}

uint8_t increment_decrement_row(uint8_t row) {
    return (row & RM_FORM_ROW_BIT) ? ROW_ADC_IMMEDIATE : ROW_INC_DEC_ONE_BYTE;
}

void inc_dec_reg16(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.width_flag = 2;
    d.direction_bit = 0;
    d.modrm_reg = d.opcode_low3;
    // Points source_linear at the word register of the opcode; the r/m part
    // works on the next instruction's byte and is not used.
    resolve_operands(m);
    d.modrm_reg = d.group_variant;
    // Dispatch continues with rm_group_ff.
}

void rm_group_ff(MachineState& m) {
    switch (m.decoded.modrm_reg) {
    case FF_INCREMENT:
    case FF_DECREMENT: increment_decrement(m); break;
    case FF_PUSH: push_rm(m); break;
    default: indirect_transfer(m); break;  // 2-5 calls and jumps, 7
    }
}

void rm_group_f7(MachineState& m) {
    switch (m.decoded.modrm_reg) {
    case F7_TEST_IMMEDIATE: rm_group_f7_operation<F7_TEST_IMMEDIATE>(m); break;
    case F7_NOT: rm_group_f7_operation<F7_NOT>(m); break;
    case F7_NEG: rm_group_f7_operation<F7_NEG>(m); break;
    case F7_MUL: rm_group_f7_operation<F7_MUL>(m); break;
    case F7_IMUL: rm_group_f7_operation<F7_IMUL>(m); break;
    case F7_DIV: rm_group_f7_operation<F7_DIV>(m); break;
    case F7_IDIV: rm_group_f7_operation<F7_IDIV>(m); break;
    default: break;  // F7_NOTHING
    }
}

}  // namespace tabula
