// Accumulator adjustments: DAA and DAS (driven entirely by tables of the BIOS
// image), AAA and AAS, AAM and AAD, and the sign extensions CBW and CWD.
#include "groups/arithmetic/alu_ops.h"
#include "groups/arithmetic/muldiv_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

namespace {

constexpr uint32_t ASCII_ADJUST_STEP = 0x106;  // AL + 6, AH + 1 as one 16-bit sum

}  // namespace

void decimal_adjust(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.width_flag = 0;
    // Each AF/CF combination selects a triple of tables: new AL, new CF, new AF.
    const uint8_t v = static_cast<uint8_t>(d.group_variant + 3 * flag_bit(m, FLAG_AF) + 6 * flag_bit(m, FLAG_CF));
    d.group_variant = v;
    const uint8_t a = reg_byte(m, AL_OFFSET);
    set_flag(m, FLAG_CF, table_byte(m, v, a) != 0);
    set_flag(m, FLAG_AF, table_byte(m, static_cast<uint8_t>(v + 1), a) != 0);
    const uint8_t adjusted = table_byte(m, static_cast<uint8_t>(v - 1), a);
    set_reg_byte(m, AL_OFFSET, adjusted);
    m.flag_inputs.result_value = adjusted;
}

void ascii_adjust(MachineState& m) {
    const uint32_t al = reg_byte(m, AL_OFFSET);
    const uint32_t adjust = ((al & 15) > 9 || flag(m, FLAG_AF) != 0) ? 1u : 0u;
    set_flag_bit(m, FLAG_CF, adjust);
    set_flag_bit(m, FLAG_AF, adjust);
    // Variant 2 adds the step (AAA), variant 0 subtracts it (AAS); unsigned
    // wrap-around gives the subtraction.
    const uint32_t direction = static_cast<uint32_t>(m.decoded.group_variant) - 1u;
    const uint32_t ax = (reg16(m, REG_AX) + direction * ASCII_ADJUST_STEP * adjust) & 0xFFFF;
    set_reg16(m, REG_AX, static_cast<uint16_t>(ax & 0xFF0F));
    m.flag_inputs.result_value = ax & 15;
}

void cbw_group(MachineState& m) {
    const bool negative = m.decoded.width_flag ? (reg16(m, REG_AX) & 0x8000) : (reg_byte(m, AL_OFFSET) & 0x80);
    set_reg_byte(m, AH_OFFSET, negative ? 0xFF : 0x00);
}

void cwd_group(MachineState& m) {
    const bool negative = m.decoded.width_flag ? (reg16(m, REG_AX) & 0x8000) : (reg_byte(m, AL_OFFSET) & 0x80);
    set_reg16(m, REG_DX, negative ? 0xFFFF : 0x0000);
}

void aam_group(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.operand0 &= d.group_variant;
    const uint32_t base = static_cast<uint32_t>(d.operand0);
    if (base == 0) {
        // IP has not moved yet: the return address is this instruction's.
        raise_interrupt(m, DIVIDE_ERROR_VECTOR);
        return;
    }
    const uint32_t al = reg_byte(m, AL_OFFSET);
    set_reg_byte(m, AH_OFFSET, static_cast<uint8_t>(al / base));
    set_reg_byte(m, AL_OFFSET, static_cast<uint8_t>(al % base));
    m.flag_inputs.result_value = al % base;
}

void aad_group(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    d.width_flag = 0;
    const uint32_t r =
        (reg_byte(m, AH_OFFSET) * static_cast<uint32_t>(d.operand0) + reg_byte(m, AL_OFFSET)) & d.group_variant;
    set_reg16(m, REG_AX, static_cast<uint16_t>(r));
    m.flag_inputs.result_value = r;
}

}  // namespace tabula
