// The F6/F7 group's operations, one for each value of the ModRM reg field:
// TEST with an immediate, NOT, NEG, MUL, IMUL, DIV and IDIV. A template over
// that value, so that code which knows it (a translated block, whose
// decoding is fixed) instantiates the one operation alone; rm_group_f7
// picks it at run time.
#pragma once

#include <cstdint>

#include "groups/arithmetic/alu_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

enum GroupF7Operation : uint8_t {
    F7_TEST_IMMEDIATE = 0,
    F7_NOTHING = 1,
    F7_NOT = 2,
    F7_NEG = 3,
    F7_MUL = 4,
    F7_IMUL = 5,
    F7_DIV = 6,
    F7_IDIV = 7,
};

template <uint8_t Operation>
inline void rm_group_f7_operation(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    const uint32_t mask = width_mask(d.width_flag);
    if constexpr (Operation == F7_TEST_IMMEDIATE) {
        d.attribute_row = d.group_variant;
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 1 + d.width_flag);
        const uint32_t x = read_sized(m, d.source_linear, d.width_flag);
        const uint32_t immediate = static_cast<uint32_t>(d.operand2) & mask;
        set_flag_inputs(m, x, immediate, x & immediate);
    } else if constexpr (Operation == F7_NOT) {
        const uint32_t x = read_sized(m, d.source_linear, d.width_flag);
        const uint32_t r = ~x & mask;
        write_sized(m, d.source_linear, d.width_flag, r);
        set_flag_inputs(m, x, x, r);
    } else if constexpr (Operation == F7_NEG) {
        const uint32_t x = read_sized(m, d.source_linear, d.width_flag);
        const uint32_t r = (0u - x) & mask;
        write_sized(m, d.source_linear, d.width_flag, r);
        set_flag_inputs(m, 0, x, r);
        d.attribute_row = ROW_SUB_IMMEDIATE;
        set_flag_bit(m, FLAG_CF, r != 0);
    } else if constexpr (Operation == F7_MUL || Operation == F7_IMUL) {
        d.attribute_row = ROW_ADC_IMMEDIATE;
        multiply_at(m, Operation == F7_IMUL, d.width_flag, d.rm_linear);
    } else if constexpr (Operation == F7_DIV || Operation == F7_IDIV) {
        divide_at(m, Operation == F7_IDIV, d.width_flag, d.rm_linear);
    }
}

}  // namespace tabula
