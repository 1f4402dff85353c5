// The data moves that the handlers and the fused forms share: XCHG, and
// LES and LDS.
#pragma once

#include <cstdint>

#include "groups/arithmetic/alu_ops.h"
#include "machine/guest_memory.h"

namespace tabula {

// XCHG of the operands at `dest` and `source`, in three XOR passes, each
// on the locations' current contents, so that two operands overlapping by
// a byte inside the register file still end in a well-defined state; the
// flag inputs see the last pass. `Plain`: both are register slots below
// offset 256, or bytes of memory that need no write check, stored
// unchecked.
template <bool Plain = false>
[[gnu::always_inline]] inline void exchange_operate(MachineState& m, uint32_t dest, uint32_t source, uint8_t w) {
    if (dest == source) return;
    const auto store = [&m, w](uint32_t linear, uint32_t value) {
        if constexpr (Plain)
            set_register_file_sized(m, linear, w, value);
        else
            write_sized(m, linear, w, value);
    };
    const uint32_t first = read_sized(m, dest, w) ^ read_sized(m, source, w);
    store(dest, first);
    const uint32_t second = read_sized(m, source, w) ^ first;
    store(source, second);
    const uint32_t before = read_sized(m, dest, w);
    const uint32_t third = before ^ second;
    store(dest, third);
    set_flag_inputs(m, before, second, third);
}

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
