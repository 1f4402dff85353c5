// The 16-bit flags word, which exists only while it is pushed, popped or moved
// through AH (the flags themselves are nine bytes of the register file), and
// the flag instructions. Bit positions come from the BIOS image's table 25.
#include "groups/arithmetic/alu_ops.h"
#include "groups/handlers.h"
#include "machine/decode_tables.h"

namespace tabula {

namespace {

// Bit 1 and bits 12-15 read as set whenever the word is formed.
constexpr uint32_t FLAGS_ALWAYS_SET = 0xF002;

}  // namespace

uint32_t pack_flags(const MachineState& m) {
    uint32_t word = FLAGS_ALWAYS_SET;
    for (uint32_t i = 0; i < FLAG_COUNT; ++i)
        word += shift_left(reg_byte(m, FLAG_CF + i), table_byte(m, TABLE_FLAG_POSITIONS, i));
    return word;
}

void unpack_flags(MachineState& m, uint32_t flags_word) {
    for (uint32_t i = FLAG_COUNT; i-- > 0;)
        set_reg_byte(m, FLAG_CF + i, static_cast<uint8_t>(bit_of(flags_word, table_byte(m, TABLE_FLAG_POSITIONS, i))));
}

void pushf_group(MachineState& m) {
    m.scratch_a = static_cast<int32_t>(pack_flags(m));
    push_word(m, static_cast<uint32_t>(m.scratch_a));
}

void popf_group(MachineState& m) {
    // The word lands in the low half of scratch_a; the upper half stays.
    const uint32_t kept = static_cast<uint32_t>(m.scratch_a) & 0xFFFF0000u;
    uint16_t popped = static_cast<uint16_t>(m.scratch_a);
    pop_word_into(m, popped);
    m.scratch_a = static_cast<int32_t>(kept | popped);
    unpack_flags(m, popped);
}

void sahf_group(MachineState& m) {
    m.scratch_a = static_cast<int32_t>(pack_flags(m));
    // The variant masks the bits AH replaces; bits 8 and up always survive.
    const uint32_t replaced = static_cast<uint32_t>(m.decoded.group_variant);
    unpack_flags(m, reg_byte(m, AH_OFFSET) + (static_cast<uint32_t>(m.scratch_a) & ~replaced));
}

void lahf_group(MachineState& m) {
    m.scratch_a = static_cast<int32_t>(pack_flags(m));
    set_reg_byte(m, AH_OFFSET, static_cast<uint8_t>(m.scratch_a));
}

void salc_group(MachineState& m) {
    set_reg_byte(m, AL_OFFSET, static_cast<uint8_t>(0u - reg_byte(m, m.decoded.group_variant)));
}

void cmc_group(MachineState& m) {
    const uint8_t offset = m.decoded.group_variant;
    set_reg_byte(m, offset, reg_byte(m, offset) ^ 1);
}

void set_flag(MachineState& m) {
    const uint8_t variant = m.decoded.group_variant;
    set_reg_byte(m, variant >> 1, variant & 1);
}

}  // namespace tabula
