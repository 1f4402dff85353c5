#include "decoder/decode_check.h"

#include "decoder/decode_cache.h"
#include "decoder/decoder.h"

namespace tabula {
namespace {

// Everything decoding changes.
struct DecodingOutcome {
    DecodedInstruction decoded;
    int32_t scratch_a;
    uint8_t auto_clear, auto_countdown, segment_override_countdown, repeat_prefix_countdown;

    explicit DecodingOutcome(const MachineState& m)
        : decoded(m.decoded), scratch_a(m.scratch_a),
          auto_clear(m.port_space[PORT_AUTO_CLEAR]), auto_countdown(m.port_space[PORT_AUTO_COUNTDOWN]),
          segment_override_countdown(m.segment_override_countdown), repeat_prefix_countdown(m.repeat_prefix_countdown) {}

    void restore(MachineState& m) const {
        m.decoded = decoded;
        m.scratch_a = scratch_a;
        m.port_space[PORT_AUTO_CLEAR] = auto_clear;
        m.port_space[PORT_AUTO_COUNTDOWN] = auto_countdown;
        m.segment_override_countdown = segment_override_countdown;
        m.repeat_prefix_countdown = repeat_prefix_countdown;
    }

    bool operator==(const DecodingOutcome& other) const {
        const DecodedInstruction& a = decoded;
        const DecodedInstruction& b = other.decoded;
        return a.fetch_pointer == b.fetch_pointer && a.opcode == b.opcode && a.opcode_low3 == b.opcode_low3 &&
               a.width_flag == b.width_flag && a.direction_bit == b.direction_bit && a.modrm_mod == b.modrm_mod &&
               a.modrm_reg == b.modrm_reg && a.modrm_rm == b.modrm_rm && a.attribute_row == b.attribute_row &&
               a.group_id == b.group_id && a.group_variant == b.group_variant &&
               a.segment_operand == b.segment_operand && a.operand0 == b.operand0 &&
               a.displacement == b.displacement && a.operand2 == b.operand2 && a.rm_linear == b.rm_linear &&
               a.dest_linear == b.dest_linear && a.source_linear == b.source_linear &&
               scratch_a == other.scratch_a && auto_clear == other.auto_clear &&
               auto_countdown == other.auto_countdown &&
               segment_override_countdown == other.segment_override_countdown &&
               repeat_prefix_countdown == other.repeat_prefix_countdown;
    }
};

}  // namespace

bool cached_decoding_agrees(MachineState& m) {
    const DecodingOutcome before(m);
    decode_cached(m);
    const DecodingOutcome cached(m);
    before.restore(m);
    decode_instruction(m);
    return cached == DecodingOutcome(m);
}

}  // namespace tabula
