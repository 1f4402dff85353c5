// A table set of a test's own, independent of the BIOS image: table n at
// TEST_TABLES + 0x100 n, with the 8086 addressing forms, parity and flag
// positions filled in; the rest is the test's to define.
#pragma once

#include <cstdint>

#include "machine/decode_tables.h"

namespace tabula::test {

constexpr uint32_t TEST_TABLES = 0x120000;  // above anything a test program touches

inline uint32_t test_table_start(uint32_t table) { return TEST_TABLES + 0x100 * table; }

inline void install_test_tables(MachineState& m) {
    auto poke = [&m](uint32_t table, uint32_t index, uint8_t value) {
        m.guest_ram[test_table_start(table) + index] = value;
    };
    for (uint32_t n = 0; n < 64; ++n)
        for (uint32_t b = 0; b < 4; ++b)
            m.guest_ram[TABLE_DIRECTORY_ADDRESS + 4 * n + b] = static_cast<uint8_t>(test_table_start(n) >> (8 * b));
    // [BX+SI] [BX+DI] [BP+SI] [BP+DI] [SI] [DI] [BP] [BX]; mod 0 r/m 6 is the direct address.
    const uint8_t base[8] = {REG_BX, REG_BX, REG_BP, REG_BP, REG_SI, REG_DI, REG_BP, REG_BX};
    const uint8_t index[8] = {REG_SI,        REG_DI,        REG_SI,        REG_DI,
                              REG_ZERO_SLOT, REG_ZERO_SLOT, REG_ZERO_SLOT, REG_ZERO_SLOT};
    const uint8_t segment[8] = {REG_DS, REG_DS, REG_SS, REG_SS, REG_DS, REG_DS, REG_SS, REG_DS};
    for (uint32_t rm = 0; rm < 8; ++rm) {
        for (uint32_t set : {0u, 4u}) {
            const bool direct = set == 4 && rm == 6;
            poke(set + TABLE_EA_BASE_REGISTER, rm, direct ? uint8_t{REG_ZERO_SLOT} : base[rm]);
            poke(set + TABLE_EA_INDEX_REGISTER, rm, index[rm]);
            poke(set + TABLE_EA_DISPLACEMENT, rm, set == 0 || direct);
            poke(set + TABLE_EA_SEGMENT, rm, direct ? uint8_t{REG_DS} : segment[rm]);
        }
    }
    for (uint32_t v = 0; v < 256; ++v) poke(TABLE_PARITY, v, __builtin_parity(v) ? 0 : 1);
    const uint8_t flag_positions[FLAG_COUNT] = {0, 2, 4, 6, 7, 8, 9, 10, 11};
    for (uint32_t i = 0; i < FLAG_COUNT; ++i) poke(TABLE_FLAG_POSITIONS, i, flag_positions[i]);
    refresh_table_cache(m);
}

}  // namespace tabula::test
