/*
 * Runs a decoding shortcut and the plain stages from one machine state and compares what each
 * leaves. A snapshot is taken, the shortcut runs, its outcome is captured, the snapshot is put
 * back, and the plain path then runs on the live machine, whose result stays. Snapshots cover
 * registers, decoded fields and counters; other guest memory is too large to copy, so its writes
 * are taken from a journal and undone from it. The pages must therefore be marked with
 * journal_every_page before check_fused_form is called.
 */
#include "decoder/decode_check.h"

#include <cstring>
#include <vector>

#include "decoder/complete.h"
#include "decoder/decode_cache.h"
#include "decoder/decoder.h"
#include "decoder/fused_forms.h"

namespace tabula {
namespace {

// What every decoding steps, and so every shortcut must step alike: ports
// 0x20 and 0x40 and the prefix countdowns.
struct DecodingCounters {
    uint8_t auto_clear, auto_countdown, segment_override_countdown, repeat_prefix_countdown;

    explicit DecodingCounters(const MachineState& m)
        : auto_clear(m.port_space[PORT_AUTO_CLEAR]),
          auto_countdown(m.port_space[PORT_AUTO_COUNTDOWN]),
          segment_override_countdown(m.segment_override_countdown),
          repeat_prefix_countdown(m.repeat_prefix_countdown) {}

    // Without this, a second decoding would step the counters twice. A segment override countdown
    // of 2 becomes 1 in the first decoding and the override applies; decoded again from 1 it
    // becomes 0, and the operand address would use the form's own segment.
    void restore(MachineState& m) const {
        m.port_space[PORT_AUTO_CLEAR] = auto_clear;
        m.port_space[PORT_AUTO_COUNTDOWN] = auto_countdown;
        m.segment_override_countdown = segment_override_countdown;
        m.repeat_prefix_countdown = repeat_prefix_countdown;
    }

    bool operator==(const DecodingCounters&) const = default;
};

// Everything decoding changes.
struct DecodingOutcome {
    // Holds fetch_pointer too, so restoring it aims the next decoding at the same instruction.
    DecodedInstruction decoded;
    int32_t scratch_a;
    DecodingCounters counters;

    explicit DecodingOutcome(const MachineState& m) : decoded(m.decoded), scratch_a(m.scratch_a), counters(m) {}

    void restore(MachineState& m) const {
        m.decoded = decoded;
        m.scratch_a = scratch_a;
        counters.restore(m);
    }

    // Compared field by field, so padding bytes in the structure cannot cause a false difference.
    // A field added to DecodedInstruction must be added here, or a cached copy that gets it wrong
    // goes unnoticed.
    bool operator==(const DecodingOutcome& other) const {
        const DecodedInstruction& a = decoded;
        const DecodedInstruction& b = other.decoded;
        return a.fetch_pointer == b.fetch_pointer && a.opcode == b.opcode && a.opcode_low3 == b.opcode_low3 &&
               a.width_flag == b.width_flag && a.direction_bit == b.direction_bit && a.modrm_mod == b.modrm_mod &&
               a.modrm_reg == b.modrm_reg && a.modrm_rm == b.modrm_rm && a.attribute_row == b.attribute_row &&
               a.group_id == b.group_id && a.group_variant == b.group_variant &&
               a.segment_operand == b.segment_operand && a.operand0 == b.operand0 && a.displacement == b.displacement &&
               a.operand2 == b.operand2 && a.rm_linear == b.rm_linear && a.dest_linear == b.dest_linear &&
               a.source_linear == b.source_linear && scratch_a == other.scratch_a && counters == other.counters;
    }
};

}  // namespace

// The cache entry and its page marks lie outside the snapshot, which is why they survive the
// restore.
DecodedInstruction prime_decode_cache(MachineState& m) {
    const DecodingOutcome before(m);
    decode_cached(m);
    const DecodedInstruction decoded = m.decoded;
    before.restore(m);
    return decoded;
}

// The cached path is exercised only when a current entry exists: on a miss decode_cached itself
// decodes afresh, and both sides then come from decode_instruction. The fresh decoding must run
// second, because its result is what the caller goes on with.
bool cached_decoding_agrees(MachineState& m) {
    const DecodingOutcome before(m);
    decode_cached(m);
    const DecodingOutcome cached(m);
    before.restore(m);
    decode_instruction(m);
    return cached == DecodingOutcome(m);
}

namespace {

// Everything a fused form may change but guest memory outside the register
// file's first 256 bytes, which registers and flags are stored into
// without the write check (and so without the journal).
struct ExecutionOutcome {
    // Copied directly rather than through the write path, matching how registers and flags are
    // stored.
    uint8_t register_bytes[256];
    uint16_t instruction_pointer;
    FlagInputs flag_inputs;
    DecodingCounters counters;
    uint8_t repeat_mode;
    uint16_t override_segment;

    explicit ExecutionOutcome(const MachineState& m)
        : instruction_pointer(m.instruction_pointer),
          flag_inputs(m.flag_inputs),
          counters(m),
          repeat_mode(m.repeat_mode),
          override_segment(m.override_segment) {
        std::memcpy(register_bytes, m.guest_ram + REGISTER_FILE_BASE, sizeof register_bytes);
    }

    void restore(MachineState& m) const {
        std::memcpy(m.guest_ram + REGISTER_FILE_BASE, register_bytes, sizeof register_bytes);
        m.instruction_pointer = instruction_pointer;
        m.flag_inputs = flag_inputs;
        counters.restore(m);
        m.repeat_mode = repeat_mode;
        m.override_segment = override_segment;
    }

    // The flag inputs count as an outcome of their own, since a later completion may read them
    // even where the flags already agree.
    bool operator==(const ExecutionOutcome& o) const {
        return std::memcmp(register_bytes, o.register_bytes, sizeof register_bytes) == 0 &&
               instruction_pointer == o.instruction_pointer &&
               flag_inputs.operand_before == o.flag_inputs.operand_before &&
               flag_inputs.operand_other == o.flag_inputs.operand_other &&
               flag_inputs.result_value == o.flag_inputs.result_value && counters == o.counters &&
               repeat_mode == o.repeat_mode && override_segment == o.override_segment;
    }
};

// A byte the fused form wrote, with the value it held once the whole form had run.
struct WrittenByte {
    uint32_t linear;
    uint8_t value;
};

}  // namespace

// Only the journal bit changes; other marks on a page, such as WATCH_DECODED, are kept.
void journal_every_page(MachineState& m, bool on) {
    for (uint8_t& page : m.watched_page) page = on ? (page | WATCH_JOURNAL) : (page & ~WATCH_JOURNAL);
}

// Undoing backwards matters when a byte is written twice: for 5, then 7, then 9 the journal holds
// 5 and 7, and writing back 7 and then 5 ends at the original 5. Decoded fields are not in the
// snapshot, as decode_instruction forms them again from fetch_pointer.
FusedCheck check_fused_form(MachineState& m) {
    const ExecutionOutcome before(m);
    WriteJournal fused_writes{};
    m.write_journal = &fused_writes;
    const bool fused_ran = run_fused_form(m);
    // Detached before the undo, so that the undoing writes are not recorded in the list being
    // walked.
    m.write_journal = nullptr;
    if (!fused_ran) return FusedCheck::NOT_FUSED;
    const ExecutionOutcome fused(m);
    // Must be read before the undo below. A byte written twice appears twice, both times with its
    // final value.
    std::vector<WrittenByte> fused_memory;
    for (uint32_t i = 0; i < fused_writes.count; ++i)
        fused_memory.push_back({fused_writes.linear[i], m.guest_ram[fused_writes.linear[i]]});
    // Undone newest first, each byte through the write path, so that table
    // copies made from a written byte are made again from the old one.
    for (uint32_t i = fused_writes.count; i-- > 0;) write_byte(m, fused_writes.linear[i], fused_writes.before[i]);
    before.restore(m);

    WriteJournal plain_writes{};
    m.write_journal = &plain_writes;
    decode_instruction(m);
    dispatch_group(m);
    complete_instruction(m);
    m.write_journal = nullptr;
    // An overflowed journal does not list every write, so agreement cannot be shown and the result
    // is DIFFERS.
    if (fused_writes.overflowed || plain_writes.overflowed || !(fused == ExecutionOutcome(m)))
        return FusedCheck::DIFFERS;

    // Every byte either run wrote must hold the same value after both: what
    // the fused form left, or for a byte only the stages wrote, its value
    // before the instruction. The register file's bytes were compared whole
    // above (register-only forms store them without the journal).
    auto fused_value = [&](uint32_t linear, uint8_t otherwise) {
        uint8_t value = otherwise;
        for (const WrittenByte& w : fused_memory)
            if (w.linear == linear) value = w.value;
        return value;
    };
    auto compared_above = [](uint32_t linear) {
        // The subtraction is unsigned: an address below the base wraps to a huge number, so one
        // comparison tests both ends of the range.
        return linear - REGISTER_FILE_BASE < sizeof ExecutionOutcome::register_bytes;
    };
    // Each address here is in fused_memory, so the fallback 0 is never used.
    for (const WrittenByte& w : fused_memory)
        if (!compared_above(w.linear) && m.guest_ram[w.linear] != fused_value(w.linear, 0)) return FusedCheck::DIFFERS;
    for (uint32_t i = 0; i < plain_writes.count; ++i) {
        const uint32_t linear = plain_writes.linear[i];
        if (compared_above(linear)) continue;
        // A later entry's old value may be the plain run's own earlier write, so the first entry
        // for the address supplies the original. If only the plain run wrote the byte, as 5, 7, 5,
        // the original is 5 and the runs agree.
        uint8_t original = plain_writes.before[i];
        for (uint32_t j = 0; j < i; ++j)
            if (plain_writes.linear[j] == linear) {
                original = plain_writes.before[j];
                break;
            }
        if (m.guest_ram[linear] != fused_value(linear, original)) return FusedCheck::DIFFERS;
    }
    return FusedCheck::AGREES;
}

}  // namespace tabula
