// Instruction completion: the flags that follow a common rule and the IP
// advance, each switched on or off by the instruction's attribute row.
// Defined here so that both loops that complete instructions, every
// instruction's and the repeated string passes', have it inline.
#pragma once

#include "decoder/decoder.h"
#include "machine/decode_tables.h"

namespace tabula {

// What completion adds to IP: the row's base length, its length per width
// unit (two for a word) and its multiple of the displacement bytes.
inline uint16_t completion_advance(const RowAttributes& row, uint8_t width_flag, uint32_t displacement_bytes) {
    const uint32_t width_units = width_flag ? 2 : 1;
    return static_cast<uint16_t>(row.base_length + width_units * row.width_length +
                                 displacement_bytes * row.displacement_length);
}

// The flags of completion for an instruction whose handler left
// `width_flag`, by the rules of `row` (its flag switches). With
// `TablesCopied`, the caller knows the table copies to be in force (a fused
// form is current only while they are), so parity needs no test of them.
// With `CarryKnown`, the caller has `carry_out`, the CF its ADD, SUB or CMP
// just set, from which OF follows without the test for an unchanged
// operand (that case gives 0 either way for these operations).
template <bool TablesCopied = false, bool CarryKnown = false>
[[gnu::always_inline]] inline void complete_flags(MachineState& m, const RowAttributes& row, uint8_t width_flag,
                                                  uint32_t carry_out = 0) {
    FlagInputs& in = m.flag_inputs;
    // Read once: the flag stores below are byte stores into guest memory,
    // after which the compiler would read the inputs again.
    const uint32_t before = in.operand_before;
    const uint32_t result = in.result_value;
    // Handlers leave widths other than 0 and 1 (2, 4, 7, 8-15); the sign bit
    // follows the width modulo 4.
    const uint32_t sign_bit = (8u * width_flag + 7u) & 31u;

    if (row.derive_af_of) {
        uint32_t x = before ^ in.operand_other ^ result;
        in.operand_other = x;
        set_flag(m, FLAG_AF, (x >> 4) & 1);
        if (CarryKnown) {
            set_flag(m, FLAG_OF, static_cast<uint8_t>(((x >> sign_bit) ^ carry_out) & 1));
        } else if (before == result) {
            set_flag(m, FLAG_OF, 0);
        } else {
            // The handler has just stored CF and its neighbours as single
            // bytes: the compiler must not fold this into a wider load,
            // which would wait for those stores to reach the cache.
            uint8_t carry = flag(m, FLAG_CF);
            asm("" : "+r"(carry));
            set_flag(m, FLAG_OF, static_cast<uint8_t>(((x >> sign_bit) ^ carry) & 1));
        }
    } else if (row.clear_cf_of) {
        set_flag(m, FLAG_CF, 0);
        set_flag(m, FLAG_OF, 0);
    }

    if (row.derive_szp) {
        if (width_flag == 0) {
            set_flag(m, FLAG_SF, (result >> 7) & 1);
        } else {
            uint32_t extended = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(result & 0xFFFF)));
            set_flag(m, FLAG_SF, (extended >> sign_bit) & 1);
        }
        set_flag(m, FLAG_ZF, result == 0);
        set_flag(m, FLAG_PF, TablesCopied ? m.tables.parity[result & 0xFF] : parity_of(m, result & 0xFF));
    }
}

// Completion whole: the flags, and the row's lengths (`ip_advance`) added to
// IP.
template <bool TablesCopied = false>
inline void complete_with(MachineState& m, const RowAttributes& row, uint8_t width_flag, uint16_t ip_advance) {
    complete_flags<TablesCopied>(m, row, width_flag);
    m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + ip_advance);
}

inline void complete_instruction(MachineState& m) {
    const DecodedInstruction& d = m.decoded;
    const RowAttributes row = row_attributes(m, d.attribute_row);
    complete_with(m, row, d.width_flag, completion_advance(row, d.width_flag, modrm_displacement_bytes(d)));
}

}  // namespace tabula
