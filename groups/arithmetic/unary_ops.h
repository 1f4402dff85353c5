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

// TEST with `immediate`, NOT or NEG of the operand at `linear`: the result
// (but TEST's), NEG's CF, and the flag inputs completion derives the rest
// from. `Plain`: the result goes into a register slot below offset 256, or
// a byte or word of memory that needs no write check, stored unchecked.
template <uint8_t Operation, bool Plain = false>
[[gnu::always_inline]] inline void test_not_negate_operate(MachineState& m, uint8_t width_flag, uint32_t linear,
                                                           uint32_t immediate) {
    static_assert(Operation == F7_TEST_IMMEDIATE || Operation == F7_NOT || Operation == F7_NEG);
    const uint32_t mask = width_mask(width_flag);
    const uint32_t x = read_sized(m, linear, width_flag);
    if constexpr (Operation == F7_TEST_IMMEDIATE) {
        set_flag_inputs(m, x, immediate, x & immediate);
        return;
    }
    const uint32_t r = Operation == F7_NOT ? ~x & mask : (0u - x) & mask;
    if constexpr (Plain)
        set_register_file_sized(m, linear, width_flag, r);
    else
        write_sized(m, linear, width_flag, r);
    if constexpr (Operation == F7_NOT) {
        set_flag_inputs(m, x, x, r);
    } else {
        set_flag_inputs(m, 0, x, r);
        set_flag_bit(m, FLAG_CF, r != 0);
    }
}

template <uint8_t Operation>
inline void rm_group_f7_operation(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    if constexpr (Operation == F7_TEST_IMMEDIATE) {
        d.attribute_row = d.group_variant;
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer + 1 + d.width_flag);
        test_not_negate_operate<Operation>(m, d.width_flag, d.source_linear,
                                           static_cast<uint32_t>(d.operand2) & width_mask(d.width_flag));
    } else if constexpr (Operation == F7_NOT) {
        test_not_negate_operate<Operation>(m, d.width_flag, d.source_linear, 0);
    } else if constexpr (Operation == F7_NEG) {
        test_not_negate_operate<Operation>(m, d.width_flag, d.source_linear, 0);
        d.attribute_row = ROW_SUB_IMMEDIATE;
    } else if constexpr (Operation == F7_MUL || Operation == F7_IMUL) {
        d.attribute_row = ROW_ADC_IMMEDIATE;
        multiply_at(m, Operation == F7_IMUL, d.width_flag, d.rm_linear);
    } else if constexpr (Operation == F7_DIV || Operation == F7_IDIV) {
        divide_at(m, Operation == F7_IDIV, d.width_flag, d.rm_linear);
    }
}

}  // namespace tabula
