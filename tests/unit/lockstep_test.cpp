// The check that holds the emulator's loop against the plain stages must
// itself see a difference wherever one lies: each case plants one in the
// loop's machine and expects it named; unplanted, a program runs to its end
// on both alike.
#include "machine/lockstep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace tabula {
namespace {

constexpr uint16_t CODE = 0x1000;
constexpr uint16_t DATA = 0x2000;
constexpr uint32_t UNTOUCHED_BYTE = 0x30000;  // no instruction of the program reaches it
constexpr uint16_t WRITTEN_TO_DISK = 0x300;   // DATA:0300, 16 bytes

// MOV AL, 'x'; the console; MOV CX, 5; INC BX five times with LOOP;
// MOV [0200], BX; 16 bytes from ES:0300 to the disk; JMP 0000:0000.
const std::vector<uint8_t> PROGRAM = {0xB0, 'x',  0x0F, 0x00, 0xB9, 0x05, 0x00, 0x43, 0xE2, 0xFD, 0x89,
                                      0x1E, 0x00, 0x02, 0xB8, 0x10, 0x00, 0xBB, 0x00, 0x03, 0x31, 0xF6,
                                      0x31, 0xED, 0xB2, 0x00, 0x0F, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x00};
constexpr uint64_t PROGRAM_INSTRUCTIONS = 21;  // 5 x (INC, LOOP) among them

// A console and a disk that keep what they are given.
class KeepingHost : public NullHost {
public:
    void console_output(uint8_t byte) override { printed += static_cast<char>(byte); }
    DiskTransfer write(int32_t, uint64_t, const uint8_t* buffer, uint32_t count) override {
        written.insert(written.end(), buffer, buffer + count);
        return {count, DiskFault::NONE};
    }
    std::string printed;
    std::vector<uint8_t> written;
};

// The program on a machine with the BIOS image's tables, ready for its loop.
void start_program(MachineState& m, const std::vector<uint8_t>& image) {
    load_bios_bytes(m, image.data(), image.size());
    std::copy(PROGRAM.begin(), PROGRAM.end(), m.guest_ram + linear_address(CODE, 0));
    for (uint32_t i = 0; i < 16; ++i) m.guest_ram[linear_address(DATA, WRITTEN_TO_DISK) + i] = static_cast<uint8_t>(i);
    set_reg16(m, REG_CS, CODE);
    set_reg16(m, REG_DS, DATA);
    set_reg16(m, REG_ES, DATA);
    refresh_table_cache(m);
}

struct Planted {
    const char* name;
    std::function<void(MachineState&)> plant;  // into the loop's machine
    StatePart part;
    uint32_t where;
};

TEST(Lockstep, NamesEveryDifferencePlantedInTheLoopsMachine) {
    std::ifstream file(TABULA_BIOS_IMAGE, std::ios::binary);
    ASSERT_TRUE(file.is_open()) << "cannot read " << TABULA_BIOS_IMAGE;
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    const Planted cases[] = {
        {"a register", [](MachineState& m) { set_reg16(m, REG_DX, 0x1234); }, StatePart::MEMORY,
         REGISTER_FILE_BASE + 2 * REG_DX},
        {"a byte no step writes, seen when all memory is compared",
         [](MachineState& m) { ++m.guest_ram[UNTOUCHED_BYTE]; }, StatePart::MEMORY, UNTOUCHED_BYTE},
        {"a host service's number, so that the loop makes no call",
         [](MachineState& m) { m.guest_ram[linear_address(CODE, 3)] = 7; }, StatePart::HOST_CALLS, 0},
        {"a byte the loop gives the disk (the step's one call)",
         [](MachineState& m) { m.guest_ram[linear_address(DATA, WRITTEN_TO_DISK + 5)] ^= 0xFF; },
         StatePart::HOST_CALL_DATA, 0},
        {"the repeat mode", [](MachineState& m) { m.repeat_mode = 1; }, StatePart::PREFIX_STATE, 2},
        {"the tick counter", [](MachineState& m) { ++m.step_counter; }, StatePart::TICK, 0},
        {"a stop asked of the loop alone", [](MachineState& m) { m.stop_requested = true; }, StatePart::STOP, 0},
        {"a directory entry decoding never reads", [](MachineState& m) { ++m.table_base[30]; }, StatePart::TABLE_COPIES,
         30},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingHost host, no_host;
        std::unique_ptr<MachineState> loop = create_machine(host);
        std::unique_ptr<MachineState> plain = create_machine(no_host);
        start_program(*loop, image);
        {
            // All of memory only at the end, so that a byte no step wrote
            // shows there and nowhere before.
            Lockstep lockstep(*loop, *plain, UINT64_MAX);
            c.plant(*loop);
            while (!lockstep.stopped() && !lockstep.difference()) lockstep.step(UINT64_MAX);
            lockstep.compare_everything();
            ASSERT_TRUE(lockstep.difference().has_value());
            EXPECT_EQ(lockstep.difference()->part, c.part) << describe(*lockstep.difference());
            EXPECT_EQ(lockstep.difference()->where, c.where) << describe(*lockstep.difference());
        }
        EXPECT_EQ(loop->host, &host);  // given back
        EXPECT_EQ(plain->host, &no_host);
    }

    // Nothing planted: both run to the end alike, and the loop's host is
    // the one that printed.
    KeepingHost host, no_host;
    std::unique_ptr<MachineState> loop = create_machine(host);
    std::unique_ptr<MachineState> plain = create_machine(no_host);
    start_program(*loop, image);
    Lockstep lockstep(*loop, *plain);
    while (!lockstep.stopped() && !lockstep.difference()) lockstep.step(UINT64_MAX);
    lockstep.compare_everything();
    EXPECT_FALSE(lockstep.difference().has_value()) << describe(*lockstep.difference());
    EXPECT_EQ(lockstep.status(), 0);
    EXPECT_EQ(lockstep.instructions(), PROGRAM_INSTRUCTIONS);
    EXPECT_EQ(host.printed, "x");
    EXPECT_EQ(host.written, std::vector<uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(no_host.printed, "");
    EXPECT_TRUE(no_host.written.empty());
    EXPECT_EQ(read_word(*plain, linear_address(DATA, 0x200)), 5);
}

}  // namespace
}  // namespace tabula
