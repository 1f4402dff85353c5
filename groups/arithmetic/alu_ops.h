// Small helpers shared by the arithmetic handlers: operand width, masks and
// shifts that stay defined for any count.
#pragma once

#include <cstdint>

#include "machine/guest_memory.h"

namespace tabula {

// Any nonzero width flag is a word operation; some handlers leave 2, 4 or 7.
inline uint32_t width_mask(uint8_t width_flag) { return width_flag ? 0xFFFFu : 0xFFu; }
inline uint32_t width_bits(uint8_t width_flag) { return width_flag ? 16u : 8u; }
inline uint32_t sign_bit(uint8_t width_flag) { return width_flag ? 15u : 7u; }
inline uint32_t sign_bit_value(uint8_t width_flag) { return width_flag ? 0x8000u : 0x80u; }

// A byte or word value sign-extended to 32 bits, as an unsigned pattern.
inline uint32_t sign_extend(uint32_t value, uint8_t width_flag) {
    return width_flag ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)))
                      : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value)));
}

inline uint32_t bit_of(uint32_t value, uint32_t position) { return position < 32 ? (value >> position) & 1u : 0u; }

// Shifts by 32 or more give 0, as if the value were infinitely wide; the
// plain operators would be undefined there.
inline uint32_t shift_left(uint32_t value, uint32_t count) { return count < 32 ? value << count : 0u; }
inline uint32_t shift_right(uint32_t value, uint32_t count) { return count < 32 ? value >> count : 0u; }

// A flag as an arithmetic term: bit 0 of its byte, as completion reads CF.
inline uint32_t flag_bit(const MachineState& m, FlagOffset f) { return flag(m, f) & 1u; }

inline void set_flag_bit(MachineState& m, FlagOffset f, uint32_t value) {
    set_flag(m, f, static_cast<uint8_t>(value & 1u));
}

inline void set_flag_inputs(MachineState& m, uint32_t before, uint32_t other, uint32_t result) {
    m.flag_inputs.operand_before = before;
    m.flag_inputs.operand_other = other;
    m.flag_inputs.result_value = result;
}

// The register-file slot that carries the immediate of the ALU-with-immediate
// forms as their source operand.
constexpr uint32_t IMMEDIATE_SLOT_LINEAR = REGISTER_FILE_BASE + 2 * REG_IMMEDIATE_SLOT;

// The two-operand operations by the ModRM reg encoding of the 80-83 group,
// plus MOV.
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

// ADC and SBB set AF and OF here: completion derives them from plain operands,
// which the carry-in would defeat.
inline void set_carry_in_af_of(MachineState& m, uint32_t a, uint32_t x, uint32_t r, uint8_t width_flag) {
    set_flag_bit(m, FLAG_AF, bit_of(x, 4));
    uint32_t overflow = r == a ? 0u : bit_of(x, sign_bit(width_flag)) ^ flag_bit(m, FLAG_CF);
    set_flag_bit(m, FLAG_OF, overflow);
}

// One two-operand operation (at most ALU_MOV) from source into dest: the
// result and CF (AF and OF too for the carry-in operations), and the flag
// inputs from which completion derives the rest by the attribute row. With
// StoreUnchecked, dest needs no write check (a register slot in the register
// file's own page, or memory the caller found in no watched page) and is
// stored without it. Returns the CF that ADD, SUB and CMP set, 0 for the
// rest.
template <bool StoreUnchecked = false>
[[gnu::always_inline]] inline uint32_t alu_operate(MachineState& m, uint8_t operation, uint8_t width_flag,
                                                   uint32_t dest, uint32_t source) {
    const uint32_t mask = width_mask(width_flag);
    const uint32_t a = read_sized(m, dest, width_flag);
    const uint32_t b = read_sized(m, source, width_flag);
    const uint32_t carry = flag_bit(m, FLAG_CF);
    uint32_t r = 0;
    uint32_t carry_out = 0;

    switch (operation) {
    case ALU_ADD:
        r = (a + b) & mask;
        carry_out = r < a;
        set_flag_bit(m, FLAG_CF, carry_out);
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
        carry_out = r > a;
        set_flag_bit(m, FLAG_CF, carry_out);
        break;
    case ALU_XOR: r = a ^ b; break;
    case ALU_CMP:
        // The full 32-bit difference: completion reads its sign and low byte,
        // and ZF needs all 32 bits.
        carry_out = b > a;
        set_flag_bit(m, FLAG_CF, carry_out);
        set_flag_inputs(m, a, b, a - b);
        return carry_out;
    default: r = b; break;  // ALU_MOV
    }

    if constexpr (StoreUnchecked)
        set_register_file_sized(m, dest, width_flag, r);
    else
        write_sized(m, dest, width_flag, r);
    if (operation == ALU_ADC || operation == ALU_SBB) {
        const uint32_t x = a ^ b ^ r;
        set_carry_in_af_of(m, a, x, r, width_flag);
        set_flag_inputs(m, a, x, r);
    } else {
        set_flag_inputs(m, a, b, r);
    }
    return carry_out;
}

// INC (step_down 0) or DEC (1) of the operand at `linear`, with AF, OF and
// the flag inputs. With DestInRegisterFile, `linear` is a register slot in
// the register file's own page, stored without the write check.
template <bool DestInRegisterFile = false>
[[gnu::always_inline]] inline void increment_decrement_operate(MachineState& m, uint8_t width_flag, uint8_t step_down,
                                                               uint32_t linear) {
    const uint32_t mask = width_mask(width_flag);
    const uint32_t x = read_sized(m, linear, width_flag);
    // The zero slot takes part in the sum; it is 0 unless guest code wrote it.
    const uint32_t zero_slot = reg16(m, REG_ZERO_SLOT) & mask;
    const uint32_t r = (x + zero_slot + 1 - 2u * step_down) & mask;
    if constexpr (DestInRegisterFile)
        set_register_file_sized(m, linear, width_flag, r);
    else
        write_sized(m, linear, width_flag, r);

    const uint32_t x_for_af = x ^ 1u ^ r;
    set_flag_inputs(m, x, x_for_af, r);
    set_flag_bit(m, FLAG_AF, bit_of(x_for_af, 4));
    set_flag_bit(m, FLAG_OF, x + 1 - step_down == sign_bit_value(width_flag));
}

}  // namespace tabula
