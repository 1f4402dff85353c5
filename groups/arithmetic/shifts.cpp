// Rotates and shifts of a byte or word r/m operand by 1, by CL or by an
// immediate byte. A base shift common to all eight operations comes first;
// a per-operation step then completes the rotates and sets CF and OF.
#include "groups/arithmetic/alu_ops.h"
#include "groups/arithmetic/shift_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

namespace {

uint32_t shift_count(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    if (d.group_variant != 0) {
        // The immediate byte after the ModRM byte and its displacement.
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 1);
        return static_cast<uint32_t>(d.operand2) & 0xFF;
    }
    return d.direction_bit ? reg_byte(m, CL_OFFSET) & COUNT_FROM_CL_MASK : 1u;
}

}  // namespace

void shift_rotate(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    const uint32_t n = shift_count(m);
    shift_rotate_at(m, d.modrm_reg, d.width_flag, d.rm_linear, n);
    if (n != 0) d.attribute_row = shift_row(d.modrm_reg, d.attribute_row);
}

uint8_t shift_row(uint8_t operation, uint8_t row) {
    return operation >= SHIFT_SHL ? static_cast<uint8_t>(ROW_ADC_IMMEDIATE) : row;
}

void shift_rotate_at(MachineState& m, uint8_t k, uint8_t width_flag, uint32_t rm_linear, uint32_t n) {
    shift_rotate_operate(m, k, width_flag, rm_linear, n);
}

}  // namespace tabula
