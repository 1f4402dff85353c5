// String instructions and the two prefixes. A prefix is an instruction of
// its own that sets a countdown to 2; decoding steps it down, so the prefix
// is in force for exactly the next instruction. A repeated string
// instruction runs again by moving IP back onto its opcode and raising the
// countdowns, one element per pass of the fetch-execute loop.
#include <algorithm>
#include <cstring>

#include "decoder/decoder.h"
#include "groups/control/string_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"
#include "machine/guest_memory.h"

namespace tabula {

namespace {

constexpr uint8_t COMPARE_MEMORY = 0;  // CMPS; any other variant is SCAS

bool repeat_exhausted(const MachineState& m) { return m.repeat_prefix_countdown && reg16(m, REG_CX) == 0; }

void raise_if_in_force(uint8_t& countdown) {
    if (countdown) ++countdown;
}

}  // namespace

void string_index_step(MachineState& m, uint32_t word_index) {
    string_index_step_at(m, word_index, m.decoded.width_flag);
}

void string_index_step_at(MachineState& m, uint32_t word_index, uint8_t width_flag) {
    string_index_step_operate(m, word_index, width_flag);
}

void repeat_step(MachineState& m, bool may_continue) {
    string_index_step(m, REG_DI);
    if (!m.repeat_prefix_countdown) return;
    const uint16_t count = static_cast<uint16_t>(reg16(m, REG_CX) - 1);
    set_reg16(m, REG_CX, count);
    if (count != 0 && may_continue) {
        ++m.repeat_prefix_countdown;
        raise_if_in_force(m.segment_override_countdown);
        // Completion adds the one-byte length back: IP lands on the opcode.
        m.instruction_pointer = static_cast<uint16_t>(m.instruction_pointer - 1);
    }
}

void move_string(MachineState& m) {
    if (repeat_exhausted(m)) return;
    const DecodedInstruction& d = m.decoded;
    move_string_element(m, d.group_variant, d.width_flag);
    // LODS does not use DI and so never repeats.
    if (!(d.group_variant & DEST_IS_ACCUMULATOR)) repeat_step(m, true);
}

void move_string_element(MachineState& m, uint8_t variant, uint8_t width_flag) {
    move_string_element_operate(m, variant, width_flag);
}

bool move_string_uses_destination_index(uint8_t variant) { return !(variant & DEST_IS_ACCUMULATOR); }

void compare_string(MachineState& m) {
    if (repeat_exhausted(m)) return;
    DecodedInstruction& d = m.decoded;
    const bool memory_first = d.group_variant == COMPARE_MEMORY;
    const uint32_t first = read_sized(m, memory_first ? string_source_element(m) : string_accumulator(), d.width_flag);
    const uint32_t second = read_sized(m, string_destination_element(m), d.width_flag);
    // The difference stays 32 bits wide; completion derives SF, AF, OF and
    // PF from it by row 92, CF and ZF are set here.
    const uint32_t difference = first - second;
    m.flag_inputs.operand_before = first;
    m.flag_inputs.operand_other = second;
    m.flag_inputs.result_value = difference;
    d.attribute_row = ROW_STRING_COMPARE;
    const uint8_t equal = difference == 0;
    set_flag(m, FLAG_ZF, equal);
    set_flag(m, FLAG_CF, first < difference);
    if (memory_first) string_index_step(m, REG_SI);
    repeat_step(m, m.repeat_mode == equal);
}

namespace {

// Whether a string operand's bytes in `page` may be moved without the
// per-write checks: not in the register file's page (whose bytes are the
// very registers the passes step), and, when written, not in a page holding
// tables or cached decodings.
bool page_plain(const MachineState& m, uint32_t page, bool written) {
    return page != REGISTER_FILE_PAGE && !(written && m.watched_page[page]);
}

// How many passes an index can make from `offset` by `size` bytes (1 or 2)
// each way without wrapping at 64 KiB. A shift, not a division, which
// would cost more than the passes it counts.
uint32_t passes_without_wrap(uint16_t offset, uint32_t size, bool down) {
    return ((down ? offset : 0xFFFFu - offset) >> (size - 1)) + 1;
}

// How many of `passes` elements of `size` bytes, the first at `first` and
// the rest going down or up from it, lie wholly in plain pages: those
// before the first element that reaches a page that is not. A run of
// passes that meets a watched page partway is thus taken up to it, rather
// than looked over whole again at every pass until it is past.
uint32_t plain_passes(const MachineState& m, uint32_t first, uint32_t passes, uint32_t size, bool down, bool written) {
    const uint32_t span = passes * size;
    if (!down) {
        const uint32_t last_page = (first + span - 1) >> WATCH_PAGE_SHIFT;
        for (uint32_t page = first >> WATCH_PAGE_SHIFT; page <= last_page; ++page)
            if (!page_plain(m, page, written))
                return ((page << WATCH_PAGE_SHIFT) - std::min(first, page << WATCH_PAGE_SHIFT)) / size;
        return passes;
    }
    // Going down, the elements end at first + size - 1 and start at
    // first - (passes - 1) * size.
    const uint32_t top_page = (first + size - 1) >> WATCH_PAGE_SHIFT;
    const uint32_t bottom_page = (first + size - span) >> WATCH_PAGE_SHIFT;
    for (uint32_t page = top_page + 1; page-- > bottom_page;)
        if (!page_plain(m, page, written)) {
            const uint32_t floor = (page + 1) << WATCH_PAGE_SHIFT;  // the plain bytes start here
            return first >= floor ? (first - floor) / size + 1 : 0;
        }
    return passes;
}

// The last element a run of moves wrote, and what it replaced.
struct LastElement {
    uint32_t replaced;
    uint32_t value;
};

// From this many elements on, a run of moves goes as one block move or fill
// wherever that leaves what the moves one by one leave; below it the loop
// costs less than the calls.
constexpr uint32_t BLOCK_MOVE_MIN_PASSES = 16;

// `bytes` bytes from `out` filled with the element `value` of the width.
void fill_elements(uint8_t* out, uint32_t bytes, uint32_t value, uint8_t width_flag) {
    if (!width_flag) {
        std::memset(out, static_cast<uint8_t>(value), bytes);
        return;
    }
    const uint16_t word = static_cast<uint16_t>(value);
    std::memcpy(out, &word, sizeof word);
    // Each copy doubles the filled part, from the part already filled.
    for (uint32_t filled = sizeof word; filled < bytes;) {
        const uint32_t copied = std::min(filled, bytes - filled);
        std::memcpy(out + filled, out, copied);
        filled += copied;
    }
}

// The elements of `passes` moves, one after another as the passes would
// make them: overlapping operands repeat a pattern exactly as they do pass
// by pass. The destination lies in plain pages, so never in the register
// file's page where a STOS reads its accumulator.
LastElement move_elements(MachineState& m, uint32_t passes, int32_t step, uint32_t destination, uint32_t source,
                          bool from_memory, uint8_t width_flag) {
    LastElement last{};
    if (passes >= BLOCK_MOVE_MIN_PASSES) {
        const uint32_t bytes = passes * (width_flag ? 2u : 1u);
        const uint32_t last_offset = static_cast<uint32_t>(static_cast<int32_t>(passes - 1) * step);
        const uint32_t last_target = destination + last_offset;
        const bool down = step < 0;
        uint8_t* const lowest = m.guest_ram + (down ? last_target : destination);
        if (!from_memory) {
            // A STOS stores the one accumulator value throughout.
            last.value = read_sized(m, source, width_flag);
            last.replaced = read_sized(m, last_target, width_flag);
            fill_elements(lowest, bytes, last.value, width_flag);
            return last;
        }
        // One by one, a move reads a byte an earlier one wrote only when the
        // destination lies ahead of the source, the way the moves go, by
        // less than the whole range; otherwise each element is the source's
        // as it was, which is what a block move gives.
        const uint32_t ahead = down ? source - destination : destination - source;
        if (ahead == 0 || ahead >= bytes) {
            last.value = read_sized(m, source + last_offset, width_flag);
            last.replaced = read_sized(m, last_target, width_flag);
            std::memmove(lowest, m.guest_ram + (down ? source + last_offset : source), bytes);
            return last;
        }
    }
    for (uint32_t done = 0; done < passes; ++done) {
        const uint32_t at = static_cast<uint32_t>(static_cast<int32_t>(done) * step);
        const uint32_t target = destination + at;
        if (done + 1 == passes) last.replaced = read_sized(m, target, width_flag);
        last.value = read_sized(m, from_memory ? source + at : source, width_flag);
        if (width_flag) {
            const uint16_t word = static_cast<uint16_t>(last.value);
            std::memcpy(m.guest_ram + target, &word, sizeof word);
        } else {
            m.guest_ram[target] = static_cast<uint8_t>(last.value);
        }
    }
    return last;
}

}  // namespace

// Each of these passes would continue the instruction: CX stays above 0
// and, for CMPS and SCAS, the elements compare as the prefix asks to go on.
// Such a pass leaves nothing behind but memory, SI, DI, CX and, for MOVS
// and STOS, the flag inputs, which the moves' passes leave as the last one
// does. A compare's flags and flag inputs are overwritten by the full pass
// that must follow; a move's row sets no flag for the passes to leave
// (repeat_move_passes's caller sees to that). IP and the countdowns come
// back to where they were. Declined (0) where a
// pass could do more: a direction flag byte other than 0 or 1, an index
// that would wrap, an operand in the register file's page, a write into a
// watched page, a source segment that the passes change.
uint32_t repeat_in_bulk(MachineState& m, uint8_t group, uint8_t variant, uint8_t width_flag, uint32_t limit) {
    const uint8_t direction_flag = flag(m, FLAG_DF);
    const uint16_t count = reg16(m, REG_CX);
    if (direction_flag > 1 || count < 2) return 0;
    const bool down = direction_flag != 0;
    const uint32_t size = width_flag ? 2 : 1;
    const bool moves = group == MOVE_STRING;
    if (moves && (variant & DEST_IS_ACCUMULATOR)) return 0;
    const bool from_memory = moves ? !(variant & SOURCE_IS_ACCUMULATOR) : variant == COMPARE_MEMORY;
    if (from_memory && !string_source_segment_held(m)) return 0;

    const uint16_t di = reg16(m, REG_DI);
    const uint16_t si = reg16(m, REG_SI);
    uint32_t passes = std::min<uint32_t>(limit, count - 1u);
    passes = std::min(passes, passes_without_wrap(di, size, down));
    if (from_memory) passes = std::min(passes, passes_without_wrap(si, size, down));
    if (passes == 0) return 0;

    const uint32_t destination = string_destination_element(m);
    const uint32_t source = from_memory ? string_source_element(m) : string_accumulator();
    passes = plain_passes(m, destination, passes, size, down, moves);
    if (from_memory && passes) passes = plain_passes(m, source, passes, size, down, false);
    if (passes == 0) return 0;

    const int32_t step = down ? -static_cast<int32_t>(size) : static_cast<int32_t>(size);
    uint32_t done = 0;
    if (moves) {
        const LastElement last = move_elements(m, passes, step, destination, source, from_memory, width_flag);
        m.flag_inputs.operand_before = last.replaced;
        m.flag_inputs.operand_other = last.value;
        m.flag_inputs.result_value = last.value;
        done = passes;
    } else if (!from_memory && !width_flag && m.repeat_mode == 0) {
        // REPNE SCASB: up to the first byte equal to AL, the way DF goes.
        const uint8_t wanted = read_byte(m, source);
        const uint8_t* const lowest = m.guest_ram + (down ? destination - (passes - 1) : destination);
        const void* const found = down ? memrchr(lowest, wanted, passes) : std::memchr(lowest, wanted, passes);
        const uint32_t at = found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - lowest) : 0;
        done = !found ? passes : down ? passes - 1 - at : at;
    } else {
        // Up to, not including, the element that ends the instruction.
        for (; done < passes; ++done) {
            const uint32_t at = static_cast<uint32_t>(static_cast<int32_t>(done) * step);
            const uint32_t first = read_sized(m, from_memory ? source + at : source, width_flag);
            const uint32_t second = read_sized(m, destination + at, width_flag);
            const uint8_t equal = first == second;
            if (m.repeat_mode != equal) break;
        }
    }
    const uint16_t moved = static_cast<uint16_t>(static_cast<int32_t>(done) * step);
    set_reg16(m, REG_DI, static_cast<uint16_t>(di + moved));
    if (from_memory) set_reg16(m, REG_SI, static_cast<uint16_t>(si + moved));
    set_reg16(m, REG_CX, static_cast<uint16_t>(count - done));
    return done;
}

uint32_t repeat_move_passes(MachineState& m, uint8_t variant, uint8_t width_flag, uint32_t limit, bool& ended) {
    ended = false;
    const uint16_t count = reg16(m, REG_CX);
    if (count == 0 || limit == 0 || (variant & DEST_IS_ACCUMULATOR)) return 0;
    const uint32_t others = std::min<uint32_t>(limit, count - 1u);
    const uint32_t passes = others ? repeat_in_bulk(m, MOVE_STRING, variant, width_flag, others) : 0;
    if (passes < count - 1u || passes == limit) return passes;
    // The last pass, with CX at 1, unless its element lies in the register
    // file's page, where it may write CX itself, which the handler's step
    // then reads: the stages make that one.
    const uint32_t destination = string_destination_element(m);
    if ((destination >> WATCH_PAGE_SHIFT) == REGISTER_FILE_PAGE ||
        ((destination + width_flag) >> WATCH_PAGE_SHIFT) == REGISTER_FILE_PAGE)
        return passes;
    move_string_element_operate(m, variant, width_flag);
    string_index_step_operate(m, REG_DI, width_flag);
    set_reg16(m, REG_CX, 0);
    ended = true;
    return passes + 1;
}

void repeat_prefix(MachineState& m) {
    m.repeat_prefix_countdown = PREFIX_COUNTDOWN;
    m.repeat_mode = m.decoded.width_flag;
    raise_if_in_force(m.segment_override_countdown);
}

void segment_prefix(MachineState& m) {
    m.segment_override_countdown = PREFIX_COUNTDOWN;
    m.override_segment = m.decoded.group_variant;
    raise_if_in_force(m.repeat_prefix_countdown);
}

}  // namespace tabula
