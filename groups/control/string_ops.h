// One element of MOVS, LODS or STOS and the index steps, for the group's
// handler and the fused forms, which compile it for a fixed variant and
// width.
#pragma once

#include <cstdint>

#include "machine/guest_memory.h"

namespace tabula {

enum MoveStringVariant : uint8_t {  // bits of the MOVE_STRING row's variant
    SOURCE_IS_ACCUMULATOR = 1,      // STOS
    DEST_IS_ACCUMULATOR = 2,        // LODS
};

inline uint32_t string_accumulator() { return REGISTER_FILE_BASE; }

// DS:SI, or the overriding segment while a prefix is in force.
inline uint32_t string_source_element(const MachineState& m) {
    const uint32_t segment = m.segment_override_countdown ? m.override_segment : uint32_t{REG_DS};
    return linear_address(reg16(m, segment), reg16(m, REG_SI));
}

// ES:DI takes no override.
inline uint32_t string_destination_element(const MachineState& m) {
    return linear_address(reg16(m, REG_ES), reg16(m, REG_DI));
}

[[gnu::always_inline]] inline void string_index_step_operate(MachineState& m, uint32_t word_index, uint8_t width_flag) {
    // -(width + 1) * (2 DF - 1) in modular arithmetic: up for DF 0, down for 1.
    const uint32_t direction = 2u * flag(m, FLAG_DF) - 1u;
    const uint32_t step = 0u - (width_flag + 1u) * direction;
    set_reg16(m, word_index, static_cast<uint16_t>(reg16(m, word_index) + step));
}

// The element and SI's step; the flag inputs see the value replaced and the
// value moved.
[[gnu::always_inline]] inline void move_string_element_operate(MachineState& m, uint8_t variant, uint8_t width_flag) {
    const uint32_t destination = (variant & DEST_IS_ACCUMULATOR) ? string_accumulator() : string_destination_element(m);
    m.flag_inputs.operand_before = read_sized(m, destination, width_flag);
    const uint32_t source = (variant & SOURCE_IS_ACCUMULATOR) ? string_accumulator() : string_source_element(m);
    const uint32_t value = read_sized(m, source, width_flag);
    write_sized(m, destination, width_flag, value);
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
    if (!(variant & SOURCE_IS_ACCUMULATOR)) string_index_step_operate(m, REG_SI, width_flag);
}

}  // namespace tabula
