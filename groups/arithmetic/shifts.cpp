// Rotates and shifts of a byte or word r/m operand by 1, by CL or by an
// immediate byte. A base shift common to all eight operations comes first;
// a per-operation step then completes the rotates and sets CF and OF.
#include "groups/arithmetic/alu_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

namespace {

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

constexpr uint32_t CL_OFFSET = 2;  // low byte of CX
constexpr uint32_t COUNT_FROM_CL_MASK = 31;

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
    write_sized(m, rm_linear, width_flag, r);
}

}  // namespace tabula
