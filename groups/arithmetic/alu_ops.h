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

}  // namespace tabula
