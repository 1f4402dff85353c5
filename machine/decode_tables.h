// The decode tables live in the BIOS image; the emulator knows only their
// numbers and how they are indexed. Each lookup reads the directory entry and
// the table byte from guest memory at the moment of use, so a guest that
// rewrites either changes decoding from the next lookup on.
#pragma once

#include <cstdint>
#include <cstring>

#include "machine/guest_memory.h"

namespace tabula {

enum DecodeTable : uint8_t {
    TABLE_EA_BASE_REGISTER = 0,      // ModRM mod 1/2: first address register
    TABLE_EA_INDEX_REGISTER = 1,     // second address register
    TABLE_EA_DISPLACEMENT = 2,       // displacement multiplier
    TABLE_EA_SEGMENT = 3,            // default segment register
    TABLE_EA_MOD0_BASE = 4,          // the same four for mod 0
    TABLE_GROUP = 8,                 // row -> handler group
    TABLE_VARIANT = 14,              // row -> group_variant
    TABLE_DERIVE_SZP = 15,           // row -> derive SF ZF PF
    TABLE_DERIVE_AF_OF = 16,         // row -> derive AF OF
    TABLE_CLEAR_CF_OF = 17,          // row -> clear CF OF
    TABLE_BASE_LENGTH = 18,          // row -> base length
    TABLE_WIDTH_LENGTH = 19,         // row -> bytes added per operand width unit
    TABLE_DISPLACEMENT_LENGTH = 20,  // row -> multiplier of displacement bytes
    TABLE_CONDITION_TERM3 = 22,      // jump condition pair -> third flag term
    TABLE_CONDITION_TERM2 = 23,      // second flag term
    TABLE_CONDITION_TERM1 = 24,      // first flag term
    TABLE_FLAG_POSITIONS = 25,       // flag index -> bit in the flags word
    TABLE_PARITY = 50,               // byte value -> PF
    TABLE_OPCODE_ROW = 51,           // opcode -> attribute row
};

// Rows that handlers force, whose attributes the BIOS image must provide.
enum ConstantRow : uint8_t {
    ROW_ALU_IMMEDIATE_BASE = 17,  // 17 + ALU operation 0-7
    ROW_ADC_IMMEDIATE = 19,
    ROW_SUB_IMMEDIATE = 22,
    ROW_INC_DEC_ONE_BYTE = 57,
    ROW_ABSOLUTE_TRANSFER = 67,
    ROW_INTERRUPT_ENTRY = 76,
    ROW_STRING_COMPARE = 92,
};

// The directory entry of table n, read from guest memory.
inline uint32_t read_directory_entry(const MachineState& m, uint32_t table) {
    uint32_t value;
    std::memcpy(&value, m.guest_ram + TABLE_DIRECTORY_ADDRESS + 4 * table, sizeof value);
    return value;
}

// Where table n starts: tables 0-51 from the cached directory (kept equal to
// the guest bytes by every write into the directory), the rest, which only
// the decimal adjust can compute, straight from guest memory.
inline uint32_t table_address(const MachineState& m, uint32_t table) {
    return table < CACHED_TABLES ? m.table_base[table] : read_directory_entry(m, table);
}

// A directory entry may point anywhere; lookups are confined to guest memory
// by wrapping the address at 2 MiB, so a hostile image reads guest bytes,
// never host memory. The table byte itself is read at the moment of use.
inline uint8_t table_byte(const MachineState& m, uint32_t table, uint32_t index) {
    return m.guest_ram[(table_address(m, table) + index) & GUEST_ADDRESS_MASK];
}

// The lookups of every instruction, from the copies while they are valid.
inline uint8_t opcode_row(const MachineState& m, uint8_t opcode) {
    return m.tables.valid ? m.tables.opcode_row[opcode] : table_byte(m, TABLE_OPCODE_ROW, opcode);
}

inline RowAttributes row_attributes(const MachineState& m, uint8_t row) {
    if (m.tables.valid) return m.tables.row[row];
    return {table_byte(m, TABLE_GROUP, row),        table_byte(m, TABLE_VARIANT, row),
            table_byte(m, TABLE_DERIVE_SZP, row),   table_byte(m, TABLE_DERIVE_AF_OF, row),
            table_byte(m, TABLE_CLEAR_CF_OF, row),  table_byte(m, TABLE_BASE_LENGTH, row),
            table_byte(m, TABLE_WIDTH_LENGTH, row), table_byte(m, TABLE_DISPLACEMENT_LENGTH, row)};
}

inline uint8_t parity_of(const MachineState& m, uint8_t value) {
    return m.tables.valid ? m.tables.parity[value] : table_byte(m, TABLE_PARITY, value);
}

// table_set is 0 (mod 1 and 2) or 4 (mod 0).
inline AddressForm address_form(const MachineState& m, uint32_t table_set, uint8_t rm) {
    if (m.tables.valid) return m.tables.address_form[table_set >> 2][rm];
    return {table_byte(m, table_set + TABLE_EA_BASE_REGISTER, rm),
            table_byte(m, table_set + TABLE_EA_INDEX_REGISTER, rm),
            table_byte(m, table_set + TABLE_EA_DISPLACEMENT, rm), table_byte(m, table_set + TABLE_EA_SEGMENT, rm)};
}

}  // namespace tabula
