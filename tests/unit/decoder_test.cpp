// Decoding, dispatch and completion on a table set built by the test itself,
// so that the decoder's contract is checked independently of the BIOS image.
#include "decoder/decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "decoder/complete.h"
#include "machine/decode_tables.h"
#include "machine/machine.h"
#include "tests/unit/test_tables.h"

namespace tabula {
namespace {

using test::TEST_TABLES;

class DecoderTest : public ::testing::Test {
protected:
    NullHost host;
    std::unique_ptr<MachineState> machine = create_machine(host);
    MachineState& m = *machine;

    static uint32_t table_start(uint32_t n) { return TEST_TABLES + 0x100 * n; }

    void SetUp() override {
        test::install_test_tables(m);
        set_reg16(m, REG_CS, 0x1000);
        m.instruction_pointer = 0x0100;
    }

    void poke_table(uint32_t table, uint32_t index, uint8_t value) { write_byte(m, table_start(table) + index, value); }

    // A row's attributes: group, variant, SZP, AF/OF, clear CF/OF, lengths.
    void define_row(uint8_t row, uint8_t group, uint8_t variant, uint8_t szp, uint8_t af_of, uint8_t clear_cf_of,
                    uint8_t base_len, uint8_t width_len, uint8_t disp_len) {
        poke_table(TABLE_GROUP, row, group);
        poke_table(TABLE_VARIANT, row, variant);
        poke_table(TABLE_DERIVE_SZP, row, szp);
        poke_table(TABLE_DERIVE_AF_OF, row, af_of);
        poke_table(TABLE_CLEAR_CF_OF, row, clear_cf_of);
        poke_table(TABLE_BASE_LENGTH, row, base_len);
        poke_table(TABLE_WIDTH_LENGTH, row, width_len);
        poke_table(TABLE_DISPLACEMENT_LENGTH, row, disp_len);
    }

    void place(std::vector<uint8_t> bytes) {
        uint32_t at = linear_address(reg16(m, REG_CS), m.instruction_pointer);
        for (size_t i = 0; i < bytes.size(); ++i) m.guest_ram[at + i] = bytes[i];
    }

    void decode(std::vector<uint8_t> bytes) {
        place(bytes);
        m.decoded.fetch_pointer = linear_address(reg16(m, REG_CS), m.instruction_pointer);
        decode_instruction(m);
    }
};

TEST_F(DecoderTest, RegisterOperandsFollowTheRegisterFileLayout) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t width, direction;
        uint32_t dest, source;
    } cases[] = {
        // MOV r/m16, r16 with ModRM D8: AX <- BX
        {{0x89, 0xD8}, 1, 0, REGISTER_FILE_BASE + 0, REGISTER_FILE_BASE + 6},
        // MOV r8, r/m8 with ModRM E3: AH <- BL (byte register 4 is AH at offset 1)
        {{0x8A, 0xE3}, 0, 1, REGISTER_FILE_BASE + 1, REGISTER_FILE_BASE + 6},
        // MOV r/m8, r8 with ModRM FF: BH <- BH
        {{0x88, 0xFF}, 0, 0, REGISTER_FILE_BASE + 7, REGISTER_FILE_BASE + 7},
    };
    for (const Case& c : cases) {
        decode(c.bytes);
        EXPECT_EQ(m.decoded.width_flag, c.width);
        EXPECT_EQ(m.decoded.direction_bit, c.direction);
        EXPECT_EQ(m.decoded.dest_linear, c.dest);
        EXPECT_EQ(m.decoded.source_linear, c.source);
    }
    EXPECT_EQ(register_operand_address(3, 4), REGISTER_FILE_BASE + 6);  // any nonzero width is a word
    EXPECT_EQ(register_operand_address(7, 1), REGISTER_FILE_BASE + 14);
}

TEST_F(DecoderTest, EffectiveAddressesAndOperandWords) {
    set_reg16(m, REG_DS, 0x2000);
    set_reg16(m, REG_SS, 0x3000);
    set_reg16(m, REG_BX, 0xFFFF);
    set_reg16(m, REG_SI, 0x0002);
    set_reg16(m, REG_BP, 0x0100);
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t rm_linear;
        int32_t displacement, operand2;
    } cases[] = {
        // [BX+SI]: the offset wraps at 16 bits, 0xFFFF + 2 = 0x0001
        {{0x8B, 0x00, 0x34, 0x12}, 0x20001, static_cast<int16_t>(0x1234), static_cast<int16_t>(0x1234)},
        // [BP+disp8] with disp8 F0: sign-extended, SS default; operand2 from offset 3
        {{0x8B, 0x46, 0xF0, 0x78, 0x56}, 0x300F0, -16, 0x5678},
        // disp8 0x80 subtracts 128
        {{0x8B, 0x46, 0x80, 0x00, 0x00}, 0x30080, -128, 0},
        // direct address [1234], operand2 from offset 4
        {{0x8B, 0x06, 0x34, 0x12, 0xCD, 0xAB}, 0x21234, 0x1234, static_cast<int16_t>(0xABCD)},
        // [BX+SI+disp16] with mod 2, operand2 from offset 4
        {{0x8B, 0x80, 0x00, 0x01, 0x11, 0x22}, 0x20101, 0x0100, 0x2211},
        // mod 3: register operand, operand2 from offset 2
        {{0x8B, 0xC1, 0x99, 0x88}, REGISTER_FILE_BASE + 2, static_cast<int16_t>(0x8899), static_cast<int16_t>(0x8899)},
    };
    for (const Case& c : cases) {
        decode(c.bytes);
        EXPECT_EQ(m.decoded.rm_linear, c.rm_linear) << std::hex << int(c.bytes[1]);
        EXPECT_EQ(m.decoded.displacement, c.displacement);
        EXPECT_EQ(m.decoded.operand2, c.operand2);
    }
    set_reg16(m, REG_DS, 0xFFFF);
    decode({0x8B, 0x06, 0x10, 0x00, 0xF0});
    EXPECT_EQ(m.decoded.rm_linear, 0x100000u);  // no wrap at 1 MiB
    EXPECT_EQ(m.decoded.operand0, static_cast<int16_t>(0x1006));
    EXPECT_EQ(m.decoded.segment_operand, 0xF000);
}

TEST_F(DecoderTest, RowGroupAndVariantComeFromTheTables) {
    poke_table(TABLE_OPCODE_ROW, 0x42, 99);
    poke_table(TABLE_GROUP, 99, 33);
    poke_table(TABLE_VARIANT, 99, 7);
    decode({0x42, 0x00});
    EXPECT_EQ(m.decoded.attribute_row, 99);
    EXPECT_EQ(m.decoded.group_id, 33);
    EXPECT_EQ(m.decoded.group_variant, 7);
    // A guest that rewrites a table byte changes the next decoding.
    poke_table(TABLE_OPCODE_ROW, 0x42, 100);
    decode({0x42, 0x00});
    EXPECT_EQ(m.decoded.attribute_row, 100);
}

TEST_F(DecoderTest, DecodingStepsPortsAndPrefixCountdowns) {
    m.port_space[PORT_AUTO_CLEAR] = 0x55;
    m.segment_override_countdown = 2;
    m.override_segment = REG_ES;
    set_reg16(m, REG_ES, 0x4000);
    decode({0x8B, 0x07});
    EXPECT_EQ(m.port_space[PORT_AUTO_CLEAR], 0);
    EXPECT_EQ(m.port_space[PORT_AUTO_COUNTDOWN], 0xFF);
    EXPECT_EQ(m.segment_override_countdown, 1);
    EXPECT_EQ(m.decoded.rm_linear, 0x40000u);  // override in force for the first instruction
    decode({0x8B, 0x07});
    EXPECT_EQ(m.segment_override_countdown, 0);
    EXPECT_EQ(m.decoded.rm_linear, 0u);  // and gone for the second (DS = 0)
    EXPECT_EQ(m.port_space[PORT_AUTO_COUNTDOWN], 0xFE);
}

TEST_F(DecoderTest, DirectoryEntriesOutsideGuestMemoryAreConfined) {
    // Entry 51 points far past the 2 MiB of guest memory: the lookup wraps
    // inside guest memory instead of reading the host's.
    uint32_t entry = TABLE_DIRECTORY_ADDRESS + 4 * TABLE_OPCODE_ROW;
    uint32_t far = 0xFFFFFF00;
    for (int b = 0; b < 4; ++b) write_byte(m, entry + b, static_cast<uint8_t>(far >> (8 * b)));
    write_byte(m, (far + 0x90) & GUEST_ADDRESS_MASK, 77);
    EXPECT_EQ(table_byte(m, TABLE_OPCODE_ROW, 0x90), 77);
    EXPECT_EQ(table_byte(m, TABLE_OPCODE_ROW, 0xFF), m.guest_ram[(far + 0xFF) & GUEST_ADDRESS_MASK]);
}

TEST_F(DecoderTest, CompletionFlagAndLengthRules) {
    struct Case {
        const char* name;
        uint8_t szp, af_of, clear;
        uint8_t width;
        uint32_t before, other, result;
        uint8_t cf_in;
        int cf, af, of, sf, zf;  // -1: unchanged (the test presets 1)
    } cases[] = {
        {"byte 7F+01", 1, 1, 0, 0, 0x7F, 0x01, 0x80, 0, 0, 1, 1, 1, 0},
        {"AF/OF and clear: CF kept", 0, 1, 1, 0, 0x10, 0x01, 0x11, 1, 1, 0, 1, -1, -1},
        {"add of 0: OF 0", 0, 1, 0, 1, 0x1234, 0x0000, 0x1234, 1, 1, 0, 0, -1, -1},
        {"clear CF/OF only", 0, 0, 1, 1, 0, 0, 0, 1, 0, -1, 0, -1, -1},
        {"word 8000", 1, 0, 0, 1, 0, 0, 0x8000, 0, 0, -1, -1, 1, 0},
        {"width 4 uses bit 7", 1, 0, 0, 4, 0, 0, 0x0080, 0, 0, -1, -1, 1, 0},
        {"width 2 uses bit 15", 1, 0, 0, 2, 0, 0, 0x0080, 0, 0, -1, -1, 0, 0},
        {"ZF tests 32 bits", 1, 0, 0, 1, 0, 0, 0x10000, 0, 0, -1, -1, 0, 0},
        {"nothing changes", 0, 0, 0, 1, 1, 2, 3, 1, 1, -1, -1, -1, -1},
    };
    define_row(10, 200, 0, 0, 0, 0, 0, 0, 0);
    for (const Case& c : cases) {
        poke_table(TABLE_DERIVE_SZP, 10, c.szp);
        poke_table(TABLE_DERIVE_AF_OF, 10, c.af_of);
        poke_table(TABLE_CLEAR_CF_OF, 10, c.clear);
        for (FlagOffset f : {FLAG_AF, FLAG_OF, FLAG_SF, FLAG_ZF}) set_flag(m, f, 1);
        set_flag(m, FLAG_CF, c.cf_in);
        m.decoded.attribute_row = 10;
        m.decoded.width_flag = c.width;
        m.decoded.modrm_mod = 3;
        m.flag_inputs = {c.before, c.other, c.result};
        complete_instruction(m);
        auto expect = [&](FlagOffset f, int want) { EXPECT_EQ(flag(m, f), want < 0 ? 1 : want) << c.name; };
        expect(FLAG_CF, c.cf);
        expect(FLAG_AF, c.af);
        expect(FLAG_OF, c.of);
        expect(FLAG_SF, c.sf);
        expect(FLAG_ZF, c.zf);
        if (c.af_of) {
            EXPECT_EQ(m.flag_inputs.operand_other, c.before ^ c.other ^ c.result) << c.name;
        }
    }
    set_flag(m, FLAG_SF, 0);
    poke_table(TABLE_DERIVE_SZP, 10, 1);
    m.flag_inputs.result_value = 0x03;
    complete_instruction(m);
    EXPECT_EQ(flag(m, FLAG_PF), 1);
}

TEST_F(DecoderTest, CompletionLengthCountsWidthAndDisplacement) {
    struct Case {
        uint8_t base, width_len, disp_len, width, mod, rm;
        uint16_t ip_before, ip_after;
    } cases[] = {
        {2, 0, 1, 0, 0, 6, 0x100, 0x104},    // direct address adds two displacement bytes
        {2, 0, 1, 1, 0, 3, 0x100, 0x102},    // mod 0 otherwise none
        {2, 0, 1, 1, 1, 3, 0x100, 0x103},    // mod 1 one
        {2, 0, 1, 1, 2, 3, 0x100, 0x104},    // mod 2 two
        {2, 0, 1, 1, 3, 6, 0x100, 0x102},    // mod 3 none
        {1, 1, 0, 0, 3, 0, 0x100, 0x102},    // width length once for a byte operation
        {1, 1, 0, 7, 3, 0, 0x100, 0x103},    // and twice for any nonzero width
        {3, 0, 0, 0, 3, 0, 0xFFFE, 0x0001},  // 16-bit wrap
    };
    for (const Case& c : cases) {
        define_row(11, 200, 0, 0, 0, 0, c.base, c.width_len, c.disp_len);
        m.decoded.attribute_row = 11;
        m.decoded.width_flag = c.width;
        m.decoded.modrm_mod = c.mod;
        m.decoded.modrm_rm = c.rm;
        m.instruction_pointer = c.ip_before;
        complete_instruction(m);
        EXPECT_EQ(m.instruction_pointer, c.ip_after);
    }
}

TEST_F(DecoderTest, GroupsWithoutHandlerOnlyComplete) {
    for (uint8_t group : {49, 200, 255}) {
        poke_table(TABLE_OPCODE_ROW, 0xD8, 12);
        define_row(12, group, 0, 0, 0, 0, 2, 0, 1);
        std::vector<uint8_t> before(m.guest_ram + REGISTER_FILE_BASE, m.guest_ram + REGISTER_FILE_BASE + 64);
        m.instruction_pointer = 0x0100;
        decode({0xD8, 0x47, 0x10});
        dispatch_group(m);
        complete_instruction(m);
        EXPECT_EQ(m.instruction_pointer, 0x0103);
        EXPECT_EQ(std::vector<uint8_t>(m.guest_ram + REGISTER_FILE_BASE, m.guest_ram + REGISTER_FILE_BASE + 64),
                  before);
    }
}

TEST_F(DecoderTest, StartUpRegistersAndStopTest) {
    struct Case {
        uint64_t bytes;
        uint16_t ax, cx;
    } cases[] = {{0, 0, 0}, {10485760, 0x5000, 0}, {40000000, 0x312D, 0x0001}, {10485760 + 511, 0x5000, 0}};
    for (const Case& c : cases) {
        reset_registers(m, c.bytes);
        EXPECT_EQ(reg16(m, REG_AX), c.ax);
        EXPECT_EQ(reg16(m, REG_CX), c.cx);
        EXPECT_EQ(reg16(m, REG_CS), 0xF000);
        EXPECT_EQ(m.instruction_pointer, 0x0100);
    }
    // CS:IP = 0000:0000 stops before anything at linear 0 is decoded.
    set_reg16(m, REG_CS, 0);
    m.instruction_pointer = 0;
    m.guest_ram[0] = 0xAB;
    uint64_t executed = 99;
    EXPECT_EQ(run_for(m, 10, &executed), 0);
    EXPECT_EQ(executed, 0u);
    EXPECT_EQ(m.port_space[PORT_AUTO_COUNTDOWN], 0);  // nothing was decoded
    // 0000:0001 and 0001:0000 do not stop.
    poke_table(TABLE_OPCODE_ROW, 0, 13);
    define_row(13, 200, 0, 0, 0, 0, 1, 0, 0);
    for (auto [cs, ip] : {std::pair<uint16_t, uint16_t>{0, 1}, {1, 0}}) {
        set_reg16(m, REG_CS, cs);
        m.instruction_pointer = ip;
        EXPECT_EQ(run_for(m, 3, &executed), -1);
        EXPECT_EQ(executed, 3u);
    }
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

// The continuation chains, with the real handlers behind the test's rows.
class DispatchTest : public DecoderTest {
protected:
    void SetUp() override {
        DecoderTest::SetUp();
        // Constant rows the chains force: 17 (ADD immediate) and 57.
        define_row(17, 200, 0, 1, 1, 0, 2, 0, 1);
        define_row(57, 200, 0, 1, 0, 0, 1, 0, 0);
        define_row(19, 200, 0, 1, 0, 0, 2, 0, 1);
    }

    void run_one(std::vector<uint8_t> bytes) {
        decode(bytes);
        dispatch_group(m);
        complete_instruction(m);
    }
};

TEST_F(DispatchTest, OneByteIncrementContinuesIntoTheFfGroup) {
    poke_table(TABLE_OPCODE_ROW, 0x43, 40);  // row 40: bit 2 clear
    define_row(40, INC_DEC_REG16, 0, 0, 0, 0, 0, 0, 0);
    set_reg16(m, REG_BX, 0x00FF);
    run_one({0x43, 0x00});
    EXPECT_EQ(reg16(m, REG_BX), 0x0100);
    EXPECT_EQ(m.decoded.attribute_row, 57);
    EXPECT_EQ(m.decoded.width_flag, 2);
    EXPECT_EQ(m.instruction_pointer, 0x0101);
    EXPECT_EQ(reg16(m, REG_SP), 0);  // PUSH and POP (groups 3, 4) did not run
}

TEST_F(DispatchTest, AccumulatorImmediateRunsThreeHandlers) {
    poke_table(TABLE_OPCODE_ROW, 0x05, 41);
    define_row(41, ALU_ACC_IMM, 0, 0, 0, 0, 0, 0, 0);
    set_reg16(m, REG_AX, 0x1000);
    run_one({0x05, 0x34, 0x12});
    EXPECT_EQ(reg16(m, REG_AX), 0x2234);
    EXPECT_EQ(reg16(m, REG_IMMEDIATE_SLOT), 0x1234);
    EXPECT_EQ(m.decoded.attribute_row, 17);
    // -1 in group 7, +2 in group 8, +2 from row 17 with mod forced to 3.
    EXPECT_EQ(m.instruction_pointer, 0x0103);
}

TEST_F(DispatchTest, ExchangeOfAxWithItselfLeavesTheFlagInputs) {
    poke_table(TABLE_OPCODE_ROW, 0x90, 42);
    define_row(42, XCHG_ACC_REG16, 0, 0, 0, 0, 1, 0, 0);
    m.flag_inputs = {11, 22, 33};
    set_reg16(m, REG_AX, 0xBEEF);
    run_one({0x90, 0x00});
    EXPECT_EQ(reg16(m, REG_AX), 0xBEEF);
    EXPECT_EQ(m.flag_inputs.operand_before, 11u);
    EXPECT_EQ(m.flag_inputs.result_value, 33u);
    EXPECT_EQ(m.decoded.width_flag, 7);
    EXPECT_EQ(m.instruction_pointer, 0x0101);
}

TEST_F(DispatchTest, AluVariantsBeyondMovDoNothing) {
    poke_table(TABLE_OPCODE_ROW, 0x01, 43);
    for (uint8_t variant : {9, 10, 255}) {
        define_row(43, ALU_TWO_OPERAND, variant, 0, 0, 0, 2, 0, 1);
        set_reg16(m, REG_AX, 5);
        set_reg16(m, REG_BX, 7);
        m.flag_inputs = {1, 2, 3};
        m.instruction_pointer = 0x0100;
        run_one({0x01, 0xD8});  // would be ADD AX, BX
        EXPECT_EQ(reg16(m, REG_AX), 5);
        EXPECT_EQ(m.flag_inputs.result_value, 3u);
        EXPECT_EQ(m.instruction_pointer, 0x0102);
    }
}

TEST_F(DispatchTest, NoTimerInterruptRightAfterLea) {
    poke_table(TABLE_OPCODE_ROW, 0x8D, 44);
    define_row(44, MOV_SREG_LEA_POP_RM, REG_ZERO_SLOT, 0, 0, 0, 2, 0, 1);
    set_flag(m, FLAG_IF, 1);
    m.tick_pending = 1;
    set_reg16(m, REG_SP, 0x1000);
    run_one({0x8D, 0x47, 0x10});  // LEA AX, [BX+10]
    EXPECT_EQ(reg16(m, REG_AX), 0x0010);
    EXPECT_EQ(m.segment_override_countdown, 1);
    deliver_interrupts(m);
    EXPECT_EQ(reg16(m, REG_SP), 0x1000);  // nothing was pushed
    EXPECT_EQ(m.tick_pending, 1);
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

TEST_F(DecoderTest, TableCopiesFollowEveryWayGuestMemoryChanges) {
    define_row(60, 200, 0, 0, 0, 0, 1, 0, 0);
    poke_table(TABLE_OPCODE_ROW, 0x42, 60);
    decode({0x42});
    EXPECT_EQ(m.decoded.group_id, 200);
    // A word write that straddles two table bytes (group of rows 60 and 61).
    write_word(m, table_start(TABLE_GROUP) + 60, 0x3131);
    decode({0x42});
    EXPECT_EQ(m.decoded.group_id, 0x31);
    // A disk transfer or clock record landing on a table.
    m.guest_ram[table_start(TABLE_VARIANT) + 60] = 9;
    note_guest_write_range(m, table_start(TABLE_VARIANT), 256);
    decode({0x42});
    EXPECT_EQ(m.decoded.group_variant, 9);
    // A table moved into the register file's page is read from guest memory
    // at every lookup, registers included.
    uint32_t entry = TABLE_DIRECTORY_ADDRESS + 4 * TABLE_GROUP;
    write_word(m, entry, 0x0000);
    write_word(m, entry + 2, 0x000F);  // table 8 at 0xF0000: row r is register-file byte r
    EXPECT_FALSE(m.tables.valid);
    set_reg16(m, 30, 0x4444);  // word 30 = byte 60
    decode({0x42});
    EXPECT_EQ(m.decoded.group_id, 0x44);
}

}  // namespace
}  // namespace tabula
