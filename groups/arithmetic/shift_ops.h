// The rotate and shift operations on one operand, for the group's handler
// and the fused forms, which compile it for a fixed operation and count.
#pragma once

#include <cstdint>

#include "groups/arithmetic/alu_ops.h"

namespace tabula {

enum ShiftOperation : uint8_t {
    SHIFT_ROL = 0,
    SHIFT_ROR = 1,
    SHIFT_RCL = 2,
    SHIFT_RCR = 3,
    SHIFT_SHL = 4,
    SHIFT_SHR = 5,
    SHIFT_LEFT_RIGHT_CARRY = 6,  // shift left, CF as the right shifts take it
    SHIFT_SAR = 7,
};

// Shift or rotate `k` of the operand at `rm_linear` by `n`: the result, CF
// and OF, the flag inputs completion derives the rest from, and the count
// actually used in scratch_a. `DestInRegisterFile`: the operand is a
// register slot below offset 256, stored unchecked.
template <bool DestInRegisterFile = false>
[[gnu::always_inline]] inline void shift_rotate_operate(MachineState& m, uint8_t k, uint8_t width_flag,
                                                        uint32_t rm_linear, uint32_t n) {
    const uint32_t bits = width_bits(width_flag);
    const uint32_t mask = width_mask(width_flag);
    const uint32_t p = sign_bit(width_flag);
    const uint32_t v = read_sized(m, rm_linear, width_flag);
    const uint32_t sign = bit_of(v, p);
    const uint32_t old_carry = flag_bit(m, FLAG_CF);

    m.scratch_a = static_cast<int32_t>(n);
    // A zero count changes nothing, flags included, as on the 8086; the
    // decoded row of the shift opcodes derives no flags either.
    if (n == 0) return;

    uint32_t c = n;
    if (k == SHIFT_RCL || k == SHIFT_RCR)
        c = n % (bits + 1);
    else if (k == SHIFT_ROL || k == SHIFT_ROR)
        c = n % bits;
    m.scratch_a = static_cast<int32_t>(c);

    // Base shift: left for even operations, right (zero fill) for odd ones.
    const uint32_t base = (k & 1) ? shift_right(v, c) : shift_left(v, c) & mask;
    set_flag_inputs(m, v, c & mask, base);
    if (k > SHIFT_SHL) set_flag_bit(m, FLAG_CF, c > 0 ? bit_of(v, c - 1) : 0u);

    uint32_t r = base;
    switch (k) {
    case SHIFT_ROL: {
        const uint32_t wrapped = shift_right(v, bits - c);
        r = base + wrapped;
        set_flag_inputs(m, base, wrapped, r);
        set_flag_bit(m, FLAG_CF, r);
        set_flag_bit(m, FLAG_OF, bit_of(r, p) ^ (r & 1));
        break;
    }
    case SHIFT_ROR: {
        const uint32_t low_bits = v & (shift_left(1, c) - 1);
        const uint32_t wrapped = shift_left(low_bits, bits - c);
        r = base + wrapped;
        set_flag_inputs(m, base, wrapped, r);
        set_flag_bit(m, FLAG_CF, bit_of(r, p));
        set_flag_bit(m, FLAG_OF, bit_of(r, p) ^ bit_of(r, p - 1));
        break;
    }
    case SHIFT_RCL:
    case SHIFT_RCR: {
        uint32_t carry = old_carry;
        uint32_t wrapped = 0;
        // A count that is a multiple of width + 1 brings value and CF back
        // round to where they were, as the 8086's bit-by-bit rotate does.
        if (c != 0) {
            if (k == SHIFT_RCL) {
                wrapped = shift_right(v, bits + 1 - c);
                r = (base + shift_left(old_carry, c - 1) + wrapped) & mask;
                carry = bit_of(v, bits - c);
            } else {
                wrapped = shift_left(v, bits + 1 - c);
                r = (base + shift_left(old_carry, bits - c) + wrapped) & mask;
                carry = bit_of(v, c - 1);
            }
        }
        set_flag_inputs(m, base, wrapped, r);
        set_flag_bit(m, FLAG_CF, carry);
        set_flag_bit(m, FLAG_OF, k == SHIFT_RCL ? bit_of(r, p) ^ carry : bit_of(r, p) ^ bit_of(r, p - 1));
        break;
    }
    case SHIFT_SHL: {
        const uint32_t carry = c > bits ? 0u : bit_of(v, bits - c);
        set_flag_bit(m, FLAG_CF, carry);
        set_flag_bit(m, FLAG_OF, bit_of(r, p) ^ carry);
        break;
    }
    case SHIFT_SHR: set_flag_bit(m, FLAG_OF, sign); break;
    case SHIFT_LEFT_RIGHT_CARRY: break;
    case SHIFT_SAR: {
        const uint32_t fill = sign ? mask & ~shift_right(mask, c) : 0u;
        r = base + fill;
        set_flag_inputs(m, base, fill, r);
        if (c >= bits) set_flag_bit(m, FLAG_CF, sign);
        set_flag_bit(m, FLAG_OF, 0);
        break;
    }
    default: break;
    }
    if constexpr (DestInRegisterFile)
        set_register_file_sized(m, rm_linear, width_flag, r);
    else
        write_sized(m, rm_linear, width_flag, r);
}

}  // namespace tabula
