// Decoding through the cache of decoded instructions: the fields that the
// bytes at the fetch address and the tables decide are kept per address, and
// only the operand addresses, which depend on registers and prefixes, are
// formed anew. The stages after decoding see exactly what decode_instruction
// would have left.
#pragma once

#include <cstddef>
#include <cstring>

#include "decoder/decoder.h"
#include "machine/guest_memory.h"

namespace tabula {

// Decodes at decoded.fetch_pointer with decode_instruction and keeps the
// result when it may be reused.
// Out of line: a miss is rare in the loops that matter, and inlined it
// would crowd the hit path.
[[gnu::noinline]] void decode_and_remember(MachineState& m);

// What decoding leaves for the entry `e`, but for decoding's counters: the
// fields kept with it, and the operand addresses formed from the registers
// and the override in force now (decoding forms them after the counters
// step).
inline void load_cached_fields(MachineState& m, const CachedDecode& e) {
    DecodedInstruction& d = m.decoded;
    // Copied as fixed-size blocks: a plain structure copy of this size may be
    // compiled into a string move, which costs more than the whole decode.
    constexpr size_t FIXED_FIELDS = offsetof(DecodedInstruction, rm_linear);
    static_assert(FIXED_FIELDS > 16 && FIXED_FIELDS <= 32);
    std::memcpy(&d, &e.decoded, 16);
    std::memcpy(reinterpret_cast<uint8_t*>(&d) + 16, reinterpret_cast<const uint8_t*>(&e.decoded) + 16,
                FIXED_FIELDS - 16);
}

inline void load_cached_operands(MachineState& m, const CachedDecode& e) {
    DecodedInstruction& d = m.decoded;
    if (e.memory_operand) {
        const uint32_t segment = m.segment_override_countdown ? m.override_segment : e.segment_register;
        const uint32_t offset = e.displacement_term + read_word(m, e.base_slot) + read_word(m, e.index_slot);
        const uint32_t rm_linear = linear_address(reg16(m, segment), static_cast<uint16_t>(offset));
        d.rm_linear = rm_linear;
        d.dest_linear = e.decoded.direction_bit ? e.register_field : rm_linear;
        d.source_linear = e.decoded.direction_bit ? rm_linear : e.register_field;
    } else {
        d.rm_linear = e.decoded.rm_linear;
        d.dest_linear = e.decoded.dest_linear;
        d.source_linear = e.decoded.source_linear;
    }
    m.scratch_a = static_cast<int32_t>(e.register_field);
}

// An entry whole, operand addresses included, for code that knows the
// entry has no memory operand or that its handlers read no operand address
// (the addresses are then the register slots, or whatever the entry holds).
inline void load_cached_decoding_whole(MachineState& m, const CachedDecode& e) {
    static_assert(sizeof(DecodedInstruction) == 40);
    std::memcpy(&m.decoded, &e.decoded, 32);
    std::memcpy(reinterpret_cast<uint8_t*>(&m.decoded) + 32, reinterpret_cast<const uint8_t*>(&e.decoded) + 32, 8);
    m.scratch_a = static_cast<int32_t>(e.register_field);
}

inline void decode_cached(MachineState& m) {
    const uint32_t p = m.decoded.fetch_pointer;
    const CachedDecode& e = decode_entry(m.decode_cache, p);
    if (e.key != decode_key(m.decode_cache, p)) {
        decode_and_remember(m);
        return;
    }
    load_cached_fields(m, e);
    step_decoding_counters(m);
    load_cached_operands(m, e);
}

}  // namespace tabula
