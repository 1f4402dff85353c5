// Fetch and operand decoding. Every instruction is decoded alike, as if it
// had a ModRM byte at offset 1, a displacement at offset 2 and an immediate
// after them; each handler then uses what its instruction really has.
#include "decoder/decoder.h"
#include "machine/decode_tables.h"

namespace tabula {

uint32_t effective_address(const MachineState& m, uint32_t table_set) {
    const DecodedInstruction& d = m.decoded;
    const AddressForm form = address_form(m, table_set, d.modrm_rm);
    uint32_t segment = m.segment_override_countdown ? m.override_segment : form.segment_register;
    uint32_t offset = form.displacement_multiplier * static_cast<uint32_t>(d.displacement) +
                      reg16(m, form.base_register) + reg16(m, form.index_register);
    return linear_address(reg16(m, segment), static_cast<uint16_t>(offset));
}

void resolve_operands(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    const uint32_t table_set = d.modrm_mod == 0 ? 4 : 0;
    d.rm_linear =
        d.modrm_mod < 3 ? effective_address(m, table_set) : register_operand_address(d.modrm_rm, d.width_flag);
    resolve_register_operand(m);
}

void resolve_operands_but_memory(MachineState& m) {
    if (m.decoded.modrm_mod == 3)
        resolve_operands(m);
    else
        resolve_register_operand(m);
}

void resolve_register_operand(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    const uint32_t register_field = register_operand_address(d.modrm_reg, d.width_flag);
    m.scratch_a = static_cast<int32_t>(register_field);
    if (d.direction_bit) {
        d.dest_linear = register_field;
        d.source_linear = d.rm_linear;
    } else {
        d.dest_linear = d.rm_linear;
        d.source_linear = register_field;
    }
}

void decode_instruction(MachineState& m) {
    DecodedInstruction& d = m.decoded;
    const uint32_t p = d.fetch_pointer;

    d.opcode = read_byte(m, p);
    d.opcode_low3 = d.opcode & 7;
    d.width_flag = d.opcode & 1;
    d.direction_bit = (d.opcode >> 1) & 1;

    // The fields are computed in locals and stored once: reading them back
    // right after their byte stores would wait on the stores.
    const uint16_t modrm_word = read_word(m, p + 1);
    const uint8_t mod = read_byte(m, p + 1) >> 6;
    const uint8_t rm = modrm_word & 7;
    d.operand0 = static_cast<int16_t>(modrm_word);
    d.modrm_rm = rm;
    d.modrm_reg = (modrm_word >> 3) & 7;
    d.modrm_mod = mod;

    const int32_t displacement =
        mod == 1 ? static_cast<int8_t>(read_byte(m, p + 2)) : static_cast<int16_t>(read_word(m, p + 2));
    d.displacement = displacement;
    d.segment_operand = read_word(m, p + 3);

    if ((mod == 0 && rm == 6) || mod == 2)
        d.operand2 = static_cast<int16_t>(read_word(m, p + 4));
    else if (mod != 1)
        d.operand2 = displacement;
    else
        d.operand2 = static_cast<int16_t>(d.segment_operand);

    // Before the operand addresses, which depend on the override in force.
    step_decoding_counters(m);
    resolve_operands(m);

    d.attribute_row = opcode_row(m, d.opcode);
    const RowAttributes row = row_attributes(m, d.attribute_row);
    d.group_id = row.group_id;
    d.group_variant = row.group_variant;
}

}  // namespace tabula
