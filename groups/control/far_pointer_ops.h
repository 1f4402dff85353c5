// LES and LDS: a far pointer from memory into a word register and a
// segment register, for the group's handler and the fused form.
#pragma once

#include <cstdint>

#include "groups/arithmetic/alu_ops.h"
#include "machine/guest_memory.h"

namespace tabula {

// The offset word at `source` into `dest`, then the segment word after it
// into `segment_slot`; the flag inputs see the segment register's old and
// new value. The segment half is read after the offset is stored, as the
// pointer may overlap the register just loaded. `SlotsPlain`: both targets
// are register slots below offset 256, stored unchecked.
template <bool SlotsPlain = false>
[[gnu::always_inline]] inline void load_far_pointer_operate(MachineState& m, uint32_t dest, uint32_t source,
                                                            uint32_t segment_slot) {
    const uint16_t offset = read_word(m, source);
    if constexpr (SlotsPlain)
        set_register_file_sized(m, dest, 1, offset);
    else
        write_word(m, dest, offset);
    const uint16_t before = read_word(m, segment_slot);
    const uint16_t segment = read_word(m, source + 2);
    if constexpr (SlotsPlain)
        set_register_file_sized(m, segment_slot, 1, segment);
    else
        write_word(m, segment_slot, segment);
    set_flag_inputs(m, before, segment, segment);
}

}  // namespace tabula
