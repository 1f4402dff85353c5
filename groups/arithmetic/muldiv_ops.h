// MUL, IMUL, DIV and IDIV on their operands, inline so that the forms that
// know the signedness and width at compile time fold the tests of both.
#pragma once

#include <cstdint>

#include "groups/arithmetic/alu_ops.h"

namespace tabula {

constexpr uint8_t DIVIDE_ERROR_VECTOR = 0;

// MUL or IMUL of the accumulator by the operand at `rm_linear`, into AX
// (and DX for a word); CF and OF tell whether the upper half matters, and
// the product is the result input.
[[gnu::always_inline]] inline void multiply_operate(MachineState& m, bool is_signed, uint8_t width_flag,
                                                    uint32_t rm_linear) {
    uint32_t s = read_sized(m, rm_linear, width_flag);
    uint32_t acc = read_sized(m, REGISTER_FILE_BASE, width_flag);
    if (is_signed) {
        s = sign_extend(s, width_flag);
        acc = sign_extend(acc, width_flag);
    }
    // Unsigned multiplication modulo 2^32 gives the two's-complement product
    // as well; no signed overflow can occur.
    const uint32_t product = acc * s;
    if (width_flag) {
        set_reg16(m, REG_AX, static_cast<uint16_t>(product));
        set_reg16(m, REG_DX, static_cast<uint16_t>(product >> 16));
    } else {
        set_reg16(m, REG_AX, static_cast<uint16_t>(product));
    }
    m.flag_inputs.result_value = product;
    const uint32_t low_half = product & width_mask(width_flag);
    const bool upper_significant =
        is_signed ? product != sign_extend(low_half, width_flag) : product > width_mask(width_flag);
    set_flag_bit(m, FLAG_CF, upper_significant);
    set_flag_bit(m, FLAG_OF, upper_significant);
}

// DIV or IDIV of AX (byte) or DX:AX by the operand at `rm_linear`, into AL
// and AH or AX and DX. Returns false, having changed nothing, for a divide
// error: a zero divisor or a quotient that does not fit. 64-bit arithmetic
// keeps -2^31 / -1 defined.
[[gnu::always_inline]] inline bool divide_operate(MachineState& m, bool is_signed, uint8_t width_flag,
                                                  uint32_t rm_linear) {
    const uint32_t raw_divisor = read_sized(m, rm_linear, width_flag);
    const uint32_t ax = reg16(m, REG_AX);
    const uint32_t raw_dividend = width_flag ? (static_cast<uint32_t>(reg16(m, REG_DX)) << 16) | ax : ax;

    int64_t dividend, divisor, lowest, highest;
    if (is_signed) {
        dividend = width_flag ? static_cast<int32_t>(raw_dividend) : static_cast<int16_t>(raw_dividend);
        divisor = static_cast<int32_t>(sign_extend(raw_divisor, width_flag));
        lowest = width_flag ? -32768 : -128;
        highest = width_flag ? 32767 : 127;
    } else {
        dividend = raw_dividend;
        divisor = raw_divisor;
        lowest = 0;
        highest = width_mask(width_flag);
    }
    if (divisor == 0) return false;
    const int64_t quotient = dividend / divisor;  // truncates toward zero
    if (quotient < lowest || quotient > highest) return false;
    const int64_t remainder = dividend - quotient * divisor;  // sign of the dividend
    if (width_flag) {
        set_reg16(m, REG_AX, static_cast<uint16_t>(quotient));
        set_reg16(m, REG_DX, static_cast<uint16_t>(remainder));
    } else {
        set_reg16(m, REG_AX, static_cast<uint16_t>((quotient & 0xFF) | ((remainder & 0xFF) << 8)));
    }
    return true;
}

}  // namespace tabula
