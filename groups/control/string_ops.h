// One element of MOVS, LODS or STOS and the index steps, for the group's
// handler and the fused forms, which compile it for a fixed variant and
// width.
#pragma once

#include <cstdint>
#include <cstring>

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

// Whether every pass of a repeated string instruction finds its source in
// the segment it has now. The passes step CX, SI and DI and may set the
// flags, and an override takes its register from the tables, which may name
// any word of the register file, those among them: then each pass reads
// from the segment that word holds at that pass. Without an override, or
// with one that names a word no pass writes, a run of passes may take the
// segment once.
inline bool string_source_segment_held(const MachineState& m) {
    if (!m.segment_override_countdown) return true;
    const uint32_t word = m.override_segment;
    return word != REG_CX && word != REG_SI && word != REG_DI && (word < FLAG_CF / 2 || word > FLAG_OF / 2);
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

// Below this many elements a repeated move may go as repeat_few_moves.
constexpr uint32_t FEW_MOVES = 16;

// Whether the bytes low..high (inclusive, at most 256 of them) may be moved
// without the write checks: outside the register file's page, whose bytes
// are the very registers the passes step, and, when written, in pages that
// hold no tables or cached decodings.
[[gnu::always_inline]] inline bool few_bytes_plain(const MachineState& m, uint32_t low, uint32_t high, bool written) {
    const uint32_t first_page = low >> WATCH_PAGE_SHIFT;
    const uint32_t last_page = high >> WATCH_PAGE_SHIFT;
    if (first_page == REGISTER_FILE_PAGE || last_page == REGISTER_FILE_PAGE) return false;
    return !written || (m.watched_page[first_page] | m.watched_page[last_page]) == 0;
}

// `Size` bytes at `at` from `in` to `out`, as one unaligned host move.
template <uint32_t Size>
[[gnu::always_inline]] inline void copy_chunk(uint8_t* out, const uint8_t* in, uint32_t at) {
    uint8_t chunk[Size];
    std::memcpy(chunk, in + at, Size);
    std::memcpy(out + at, chunk, Size);
}

// Copies `length` bytes (1 to 32) between ranges that do not overlap, in a
// few unaligned host moves; the caller has found the destination plain.
[[gnu::always_inline]] inline void copy_plain_bytes_apart(MachineState& m, uint32_t to, uint32_t from,
                                                          uint32_t length) {
    uint8_t* const out = m.guest_ram + to;
    const uint8_t* const in = m.guest_ram + from;
    if (length >= 8) {
        for (uint32_t at = 0; at + 8 < length; at += 8) copy_chunk<8>(out, in, at);
        copy_chunk<8>(out, in, length - 8);
    } else if (length >= 4) {
        copy_chunk<4>(out, in, 0);
        copy_chunk<4>(out, in, length - 4);
    } else {
        out[0] = in[0];
        out[length / 2] = in[length / 2];
        out[length - 1] = in[length - 1];
    }
}

// Every pass of a repeated MOVS (`Variant` 0) or STOS at once, compiled for
// its variant and width, when CX is 1 to `limit` and below FEW_MOVES and no
// override is in force (as in a run of forms): memory, SI, DI, CX and the
// flag inputs as the passes one by one leave them, and no more, as
// repeat_move_passes leaves them when it ends the instruction. Declined (0)
// for a direction flag byte other than 0 or 1, an index that would wrap, an
// element that is not plain for few_bytes_plain. The writes need no check,
// so nothing a run of forms keeps track of changes.
template <uint8_t Variant, uint8_t Width>
[[gnu::always_inline]] inline uint32_t repeat_few_moves(MachineState& m, uint64_t limit) {
    constexpr bool FROM_MEMORY = !(Variant & SOURCE_IS_ACCUMULATOR);
    constexpr uint32_t SIZE = Width ? 2u : 1u;
    const uint16_t count = reg16(m, REG_CX);
    const uint8_t direction_flag = flag(m, FLAG_DF);
    if (count == 0 || count >= FEW_MOVES || count > limit || direction_flag > 1) return 0;
    const bool down = direction_flag != 0;
    const uint32_t span = (count - 1u) * SIZE;  // from the first element to the last
    const uint16_t di = reg16(m, REG_DI);
    const uint16_t si = reg16(m, REG_SI);
    // Each element's index, first to last, without a wrap.
    if (down ? di < span : di + span > 0xFFFFu) return 0;
    if (FROM_MEMORY && (down ? si < span : si + span > 0xFFFFu)) return 0;
    const uint32_t destination = linear_address(reg16(m, REG_ES), di);
    const uint32_t source = FROM_MEMORY ? linear_address(reg16(m, REG_DS), si) : string_accumulator();
    const uint32_t length = span + SIZE;  // the bytes each side spans
    const uint32_t low_destination = down ? destination - span : destination;
    const uint32_t low_source = down ? source - span : source;
    if (!few_bytes_plain(m, low_destination, low_destination + length - 1, true)) return 0;
    if (FROM_MEMORY && !few_bytes_plain(m, low_source, low_source + length - 1, false)) return 0;
    const int32_t step = down ? -static_cast<int32_t>(SIZE) : static_cast<int32_t>(SIZE);
    const uint32_t last = static_cast<uint32_t>(static_cast<int32_t>(count - 1) * step);
    uint32_t replaced = 0;
    uint32_t value = 0;
    if (FROM_MEMORY && (low_source + length <= low_destination || low_destination + length <= low_source)) {
        // Apart, each element moves as it was before the first pass, so
        // all of them go at once, and the last pass replaces what its
        // destination holds now.
        replaced = read_sized(m, destination + last, Width);
        value = read_sized(m, source + last, Width);
        copy_plain_bytes_apart(m, low_destination, low_source, length);
    } else {
        // One by one: overlapping operands repeat a pattern as the passes
        // do.
        for (uint32_t done = 0; done < count; ++done) {
            const uint32_t at = static_cast<uint32_t>(static_cast<int32_t>(done) * step);
            replaced = read_sized(m, destination + at, Width);
            value = read_sized(m, FROM_MEMORY ? source + at : source, Width);
            set_register_file_sized(m, destination + at, Width, value);  // a plain write
        }
    }
    m.flag_inputs.operand_before = replaced;
    m.flag_inputs.operand_other = value;
    m.flag_inputs.result_value = value;
    const uint16_t moved = static_cast<uint16_t>(static_cast<int32_t>(count) * step);
    set_register_file_word(m, 2 * REG_DI, static_cast<uint16_t>(di + moved));
    if (FROM_MEMORY) set_register_file_word(m, 2 * REG_SI, static_cast<uint16_t>(si + moved));
    set_register_file_word(m, 2 * REG_CX, 0);
    return count;
}

}  // namespace tabula
