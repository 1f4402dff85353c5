// The host service instruction and the port handlers against a host that
// records every call: what reaches the host, what comes back into guest
// memory and AL, and that nothing strays outside the slot table, the port
// array or guest memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "decoder/decoder.h"
#include "groups/handlers.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace tabula {
namespace {

// Descriptor numbers that stay distinct from each other and from slot numbers 0 to 2, so a handler
// that passes on a slot number, or the wrong slot's descriptor, fails a comparison. Nothing is
// opened under them; the recording host only notes them.
constexpr int32_t HARD_DISK_FD = 10;
constexpr int32_t FLOPPY_FD = 11;
constexpr int32_t BIOS_FD = 12;

// The public fields work in two directions: a test sets moved, fault, lost, has_time and time to
// choose the host's next answers, and reads the vectors and counters to see what the handlers
// asked for. Settings stay in force until changed, except lost, which one query uses up.
class RecordingHost : public HostPlatform {
public:
    struct Transfer {
        int32_t descriptor;
        uint64_t position;
        uint32_t count;
    };
    std::vector<uint8_t> console;
    std::vector<Transfer> transfers;
    std::vector<uint8_t> written;
    uint32_t read_calls = 0;
    uint32_t write_calls = 0;
    // What the next transfer reports; moved -1: as many bytes as asked.
    int32_t moved = -1;
    // Reported exactly as set, independently of moved, so a test can also build combinations such
    // as a short transfer that gives no reason.
    DiskFault fault = DiskFault::NONE;
    bool lost = false;  // the terminal lost the guest's screen
    bool has_time = true;
    // The last two values show whether a field is widened correctly: 364 needs two bytes (0x016C)
    // and -1 must fill all four bytes with 0xFF.
    HostTime time{{59, 58, 23, 31, 11, 125, 3, 364, -1}};
    // Bounds of guest memory, filled in by the fixture's SetUp. They must be set before the first
    // transfer, because check_inside_guest compares each buffer with them.
    const uint8_t* ram_begin = nullptr;
    const uint8_t* ram_end = nullptr;

    void console_output(uint8_t byte) override { console.push_back(byte); }
    bool local_time(HostTime& out) override {
        // On failure the caller's record stays untouched, so nothing useful can be taken from it.
        if (has_time) out = time;
        return has_time;
    }
    DiskTransfer read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) override {
        ++read_calls;
        transfers.push_back({descriptor, position, count});
        // A failed expectation here is recorded but does not stop the test, so the fill below
        // still runs.
        check_inside_guest(buffer, count);
        const DiskTransfer result = outcome(count);
        // Byte i gets 0xC0 + i modulo 256, which makes an offset error visible: byte 0 is 0xC0 and
        // byte 255 is 0xBF. The minimum keeps the fill inside the request when a test lets the
        // host claim more than was asked, such as 4096 of 512.
        for (uint32_t i = 0; i < std::min(result.moved, count); ++i) buffer[i] = static_cast<uint8_t>(0xC0 + i);
        return result;
    }
    DiskTransfer write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) override {
        ++write_calls;
        transfers.push_back({descriptor, position, count});
        check_inside_guest(buffer, count);
        // Keeps the whole request, even when the reported outcome is shorter, and replaces what an
        // earlier write left.
        written.assign(buffer, buffer + count);
        return outcome(count);
    }
    // Reading the flag also clears it, so a second query answers false unless the test sets it
    // again.
    bool screen_lost() override { return std::exchange(lost, false); }
    void display_tick(MachineState&) override { ++display_ticks; }
    bool key_waiting() override { return false; }
    uint8_t read_key() override { return 0; }
    // Only the first call answers true; later calls answer false. One host therefore covers both
    // outcomes of an idle wait, in that order.
    bool wait_while_idle(MachineState&) override { return ++waits == 1; }
    uint32_t waits = 0;
    uint32_t display_ticks = 0;

    DiskTransfer outcome(uint32_t count) const { return {moved < 0 ? count : static_cast<uint32_t>(moved), fault}; }
    void check_inside_guest(const uint8_t* buffer, uint32_t count) const {
        EXPECT_GE(buffer, ram_begin);
        // The end may equal ram_end, since it points one past the last byte transferred.
        EXPECT_LE(buffer + count, ram_end);
    }
};

// Calls the handlers directly, without decoding or completion, so each helper must fill in the
// decoded fields and registers its handler reads. The host is declared before the machine because
// create_machine takes it, and it is also destroyed after the machine.
class DevicesTest : public ::testing::Test {
protected:
    RecordingHost host;
    std::unique_ptr<MachineState> machine = create_machine(host);
    MachineState& m = *machine;

    void SetUp() override {
        host.ram_begin = m.guest_ram;
        host.ram_end = m.guest_ram + GUEST_RAM_BYTES;
        m.disk_handles[0] = HARD_DISK_FD;
        m.disk_handles[1] = FLOPPY_FD;
        m.disk_handles[2] = BIOS_FD;
    }

    // The function number arrives zero-extended: 0xFF is passed as 255, not as -1.
    void service(uint8_t function, uint8_t variant = 0) {
        m.decoded.operand0 = function;
        m.decoded.group_variant = variant;
        host_service(m);
    }

    // A disk request: DL slot, sector SI:BP, AX bytes at ES:BX, with DH and
    // CF set beforehand so the tests see what the request changes.
    void disk(uint8_t function, uint8_t slot, uint16_t si, uint16_t bp, uint16_t count, uint16_t es = 0x1000,
              uint16_t bx = 0) {
        // DH starts at 0xA5, which is none of the reason codes 1 to 4, and CF starts set. A
        // successful request must therefore clear CF itself and leave DH alone to pass.
        set_reg16(m, REG_DX, static_cast<uint16_t>(0xA500 | slot));
        set_flag(m, FLAG_CF, 1);
        set_reg16(m, REG_SI, si);
        set_reg16(m, REG_BP, bp);
        set_reg16(m, REG_AX, count);
        set_reg16(m, REG_ES, es);
        set_reg16(m, REG_BX, bx);
        service(function);
    }

    uint8_t al() const { return reg_byte(m, 0); }
    uint16_t ax() const { return reg16(m, REG_AX); }
    // The index is a byte offset into the register file: DX is word 2, so DL is byte 4 and DH is
    // byte 5.
    uint8_t dh() const { return reg_byte(m, 5); }
    uint8_t cf() const { return flag(m, FLAG_CF); }
};

TEST_F(DevicesTest, ConsoleOutputWritesAlAndChangesNothingElse) {
    set_reg16(m, REG_AX, 0x7341);
    // The register file lies inside guest memory, so this one snapshot also catches a changed
    // register.
    std::vector<uint8_t> before(m.guest_ram, m.guest_ram + GUEST_RAM_BYTES);
    service(0);
    EXPECT_EQ(host.console, std::vector<uint8_t>{0x41});
    EXPECT_EQ(0, std::memcmp(before.data(), m.guest_ram, GUEST_RAM_BYTES));
}

TEST_F(DevicesTest, UnknownSubFunctionsDoNothing) {
    // These are usable operands, chosen so that a function wrongly taken for a known one leaves a
    // trace: AL holds a printable byte and DL names the floppy slot.
    set_reg16(m, REG_AX, 0x0241);
    set_reg16(m, REG_DX, 1);
    std::vector<uint8_t> before(m.guest_ram, m.guest_ram + GUEST_RAM_BYTES);
    // 7 follows the highest function used in these tests, while 0x80 and 0xFF would turn negative
    // if read as signed bytes. Variant 36 would let a mistaken clock request write a full record.
    for (uint8_t function : {7, 0x80, 0xFF}) service(function, 36);
    EXPECT_TRUE(host.console.empty());
    EXPECT_TRUE(host.transfers.empty());
    EXPECT_EQ(host.waits, 0u);
    EXPECT_EQ(m.exit_status, 0);
    EXPECT_EQ(0, std::memcmp(before.data(), m.guest_ram, GUEST_RAM_BYTES));
}

TEST_F(DevicesTest, IdleWaitEndsWithATickAndSaysInAlWhetherItsTimeCame) {
    set_reg16(m, REG_AX, 0x1234);
    service(4);  // the host's first wait reaches the tick's time
    EXPECT_EQ(host.waits, 1u);
    EXPECT_EQ(m.tick_pending, 1);
    EXPECT_EQ(host.display_ticks, 1u);
    EXPECT_EQ(reg16(m, REG_AX), 0x1201);
    // Cleared so that the second wait has to raise the tick again; it does so even though its time
    // has not come. AH keeps 0x12 through both calls, and only AL carries the answer.
    m.tick_pending = 0;
    service(4);  // and a key ends the second
    EXPECT_EQ(m.tick_pending, 1);
    EXPECT_EQ(reg16(m, REG_AX), 0x1200);
}

TEST_F(DevicesTest, ExitStatusIsAlForTheRunThatEndsAtLinearZero) {
    int status = -1;
    // A new machine has CS:IP at zero and has stored no exit status, so it stops at once with
    // status 0.
    EXPECT_FALSE(ready_to_fetch(m, status));  // CS:IP 0000:0000
    EXPECT_EQ(status, 0);
    set_reg16(m, REG_AX, 0x12FE);
    service(5);
    EXPECT_EQ(reg16(m, REG_AX), 0x12FE);
    EXPECT_FALSE(ready_to_fetch(m, status));
    // AL is taken as unsigned: 0xFE gives 254, not -2.
    EXPECT_EQ(status, 0xFE);
    // A stop asked for by the host keeps the host's status.
    m.stop_requested = true;
    m.stop_status = 125;
    // Moves CS:IP away from linear zero, so that only the host's request can stop the run. The
    // 0xFE stored earlier must not replace 125.
    set_reg16(m, REG_CS, 0xF000);
    EXPECT_FALSE(ready_to_fetch(m, status));
    EXPECT_EQ(status, 125);
}

TEST_F(DevicesTest, ScreenLostIsToldOnceInAl) {
    // AL starts as 0xFF, so both answers, 1 and 0, are visible writes, and 0x77 shows that AH is
    // kept.
    set_reg16(m, REG_AX, 0x77FF);
    host.lost = true;
    service(6);
    EXPECT_EQ(reg16(m, REG_AX), 0x7701);
    service(6);
    EXPECT_EQ(reg16(m, REG_AX), 0x7700);
}

TEST_F(DevicesTest, ClockCopiesVariantBytesAndZeroFillsPastTheRecord) {
    // Nine little-endian words of four bytes.
    // clang-format off
    const uint8_t record[36] = {59, 0, 0, 0,   58, 0, 0, 0,    23, 0, 0, 0,
                                31, 0, 0, 0,   11, 0, 0, 0,    125, 0, 0, 0,
                                3, 0, 0, 0,    0x6C, 1, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF};
    // clang-format on
    struct Case {
        uint8_t variant;
        bool has_time;
    };
    // The variant is the number of bytes to write. With 40, bytes 0 to 35 come from the record, 36
    // to 39 are zero, and byte 40 keeps its 0xAA. Without a host time, all 36 requested bytes
    // become zero.
    for (Case c : {Case{36, true}, Case{8, true}, Case{0, true}, Case{40, true}, Case{255, true}, Case{36, false}}) {
        SCOPED_TRACE(testing::Message() << "variant " << int(c.variant) << " time " << c.has_time);
        // This is 0xFFFF0 + 0xFF00 = 0x10FEF0, above 1 MiB, so an address that wrapped there would
        // miss the checked area. Even the longest variant, 255 bytes, ends at offset 0xFFFE and
        // does not pass the end of the segment.
        const uint32_t at = linear_address(0xFFFF, 0xFF00);  // near the top of what ES:BX reaches
        // Filling 0x200 bytes, more than any variant can write, lets the loop below catch a write
        // past the requested length.
        std::memset(m.guest_ram + at, 0xAA, 0x200);
        host.has_time = c.has_time;
        set_reg16(m, REG_ES, 0xFFFF);
        set_reg16(m, REG_BX, 0xFF00);
        service(1, c.variant);
        for (uint32_t i = 0; i < 0x200; ++i) {
            uint8_t expected = i >= c.variant ? 0xAA : (c.has_time && i < 36) ? record[i] : 0;
            ASSERT_EQ(m.guest_ram[at + i], expected) << "byte " << i;
        }
    }
}

TEST_F(DevicesTest, DiskPositionsAreSectorTimesFiveTwelveInSixtyFourBits) {
    struct Case {
        uint8_t slot;
        uint16_t si, bp;
        int32_t descriptor;
        uint64_t position;
    };
    // SI is the high word of the sector number and BP the low word. SI 0x0040 gives sector
    // 0x400000, and times 512 that is 0x80000000, which a signed 32-bit value cannot hold. SI
    // 0x0080 gives exactly 2^32, which would shrink to 0 in 32 bits.
    const Case cases[] = {
        {1, 0x0000, 0x0001, FLOPPY_FD, 512},
        {0, 0x0000, 0x0000, HARD_DISK_FD, 0},
        {2, 0x0000, 0x0010, BIOS_FD, 8192},
        {0, 0x0040, 0x0000, HARD_DISK_FD, uint64_t{1} << 31},  // 2 GiB: a valid position, not a negative one
        {0, 0x0080, 0x0000, HARD_DISK_FD, uint64_t{1} << 32},  // sector 8,388,608: never sector 0
        {0, 0x0080, 0x0001, HARD_DISK_FD, (uint64_t{1} << 32) + 512},
        {0, 0xFFFF, 0xFFFF, HARD_DISK_FD, 0xFFFFFFFFull * 512},
    };
    for (uint8_t function : {2, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "function " << int(function) << " SI:BP " << c.si << ":" << c.bp);
            // Emptied for each case, so that entry 0 is the request just made.
            host.transfers.clear();
            disk(function, c.slot, c.si, c.bp, 512);
            ASSERT_EQ(host.transfers.size(), 1u);
            EXPECT_EQ(host.transfers[0].descriptor, c.descriptor);
            EXPECT_EQ(host.transfers[0].position, c.position);
            EXPECT_EQ(host.transfers[0].count, 512u);
            EXPECT_EQ(ax(), 512);  // all moved: AL = 0, the count's low byte
            EXPECT_EQ(cf(), 0);
            EXPECT_EQ(dh(), 0xA5);
        }
    }
}

TEST_F(DevicesTest, ReadLandsAtEsBxAndWriteTakesFromIt) {
    disk(2, 1, 0, 1, 512, 0x1234, 0x0010);
    // 0x1234:0x0010 is linear 0x12350. The bytes just before and just after the 512 must still be
    // zero, which pins down both ends of the transfer.
    const uint32_t at = linear_address(0x1234, 0x0010);
    EXPECT_EQ(m.guest_ram[at], 0xC0);
    EXPECT_EQ(m.guest_ram[at + 255], 0xBF);
    EXPECT_EQ(m.guest_ram[at - 1], 0);
    EXPECT_EQ(m.guest_ram[at + 512], 0);

    for (uint32_t i = 0; i < 3; ++i) m.guest_ram[0x5000 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    // The sector number sets only the starting position; the count is in bytes, so three bytes are
    // a valid request.
    disk(3, 0, 0, 7, 3, 0x0500, 0x0000);
    EXPECT_EQ(host.written, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(ax(), 3);
}

TEST_F(DevicesTest, TransferAtTheTopOfSegmentSpaceStaysInGuestMemory) {
    // ES:BX is 0xFFFF0 + 0xFFFF = 0x10FFEF and the last byte lands at 0x11FFED, inside the 2 MiB
    // of guest memory. The single host call shows that the transfer runs on linearly instead of
    // being split where the 16-bit offset would wrap. The recording host checks the bounds.
    disk(2, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    EXPECT_EQ(host.read_calls, 1u);
    EXPECT_EQ(m.guest_ram[0x10FFEF], 0xC0);
    EXPECT_EQ(ax(), 0xFFFF);
    disk(3, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    EXPECT_EQ(host.write_calls, 1u);
}

// AX is what moved; CF says whether that is short of the count, and DH why.
TEST_F(DevicesTest, ResultsTellWhatMovedAndWhyATransferFellShort) {
    struct Case {
        const char* what;
        uint8_t function, slot;
        uint16_t count;
        int32_t moved;  // what the host reports; -1: all
        DiskFault fault;
        uint16_t expected_ax;
        uint8_t expected_cf, expected_dh;
        uint32_t transfers;
    };
    // DH gets 1 for past the end, 2 for refused, 3 for failed and 4 for no image, and only when
    // fewer bytes moved than were asked for. A short transfer without a reason counts as failed,
    // and a claim above the count is cut to the count. Slots from 3 up get code 4 without a host
    // call, hence zero transfers. A count of 32768 must not be read as negative.
    const Case cases[] = {
        {"whole read", 2, 1, 700, -1, DiskFault::NONE, 700, 0, 0xA5, 1},
        {"whole write", 3, 0, 32768, -1, DiskFault::NONE, 32768, 0, 0xA5, 1},
        {"write of nothing", 3, 0, 0, -1, DiskFault::NONE, 0, 0, 0xA5, 1},
        {"short read at the end: 300 of 700", 2, 1, 700, 300, DiskFault::PAST_END, 300, 1, 1, 1},
        {"read past the end", 2, 1, 512, 0, DiskFault::PAST_END, 0, 1, 1, 1},
        {"write refused", 3, 2, 512, 0, DiskFault::REFUSED, 0, 1, 2, 1},
        {"write that filled the host's disk after 8 KiB", 3, 0, 32768, 8192, DiskFault::FAILED, 8192, 1, 3, 1},
        {"failed read", 2, 1, 512, 0, DiskFault::FAILED, 0, 1, 3, 1},
        {"no image in the slot", 2, 0, 512, 0, DiskFault::NO_IMAGE, 0, 1, 4, 1},
        {"short with no reason given", 2, 1, 512, 100, DiskFault::NONE, 100, 1, 3, 1},
        {"more than asked is not believed", 2, 1, 512, 4096, DiskFault::NONE, 512, 0, 0xA5, 1},
        {"slot 3", 2, 3, 512, -1, DiskFault::NONE, 0, 1, 4, 0},
        {"slot 255", 3, 255, 512, -1, DiskFault::NONE, 0, 1, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.transfers.clear();
        // Both counters restart, so their sum is the number of host calls this case made.
        host.read_calls = host.write_calls = 0;
        host.moved = c.moved;
        host.fault = c.fault;
        disk(c.function, c.slot, 0, 0, c.count);
        EXPECT_EQ(ax(), c.expected_ax);
        EXPECT_EQ(cf(), c.expected_cf);
        EXPECT_EQ(dh(), c.expected_dh);
        EXPECT_EQ(host.read_calls + host.write_calls, c.transfers);
    }
}

class PortsTest : public DevicesTest {
protected:
    void in(uint8_t width, uint16_t port, bool through_dx) { port_access(port_in, width, port, through_dx); }
    void out(uint8_t width, uint16_t port, bool through_dx) { port_access(port_out, width, port, through_dx); }

    // Puts a decoy in the port source that the chosen form must ignore: 0x7777 in the operand for
    // the DX form, 0x4444 in DX for the immediate form. A handler that reads the wrong source then
    // touches a different port and fails the test.
    void port_access(void (*handler)(MachineState&), uint8_t width, uint16_t port, bool through_dx) {
        m.decoded.width_flag = width;
        m.decoded.group_variant = through_dx ? 1 : 0;
        // The immediate forms take the byte after the opcode; its neighbour
        // must not matter.
        m.decoded.operand0 = through_dx ? 0x7777 : static_cast<int16_t>(0x5500 | (port & 0xFF));
        set_reg16(m, REG_DX, through_dx ? port : 0x4444);
        handler(m);
    }
};

TEST_F(PortsTest, StatusPortFlipsAtEveryIn) {
    // The flip happens before the value is read, so the first IN already sees 0x09 although the
    // port started at 0.
    in(0, 0x03DA, true);
    EXPECT_EQ(al(), 0x09);
    in(0, 0x03DA, true);
    EXPECT_EQ(al(), 0x00);
    // An IN from any of these other ports flips it too, byte or word alike: 0x09 after port 0x60,
    // then 0x00 after the word read.
    in(0, 0x0060, false);
    in(1, 0x1234, true);
    EXPECT_EQ(m.port_space[PORT_STATUS_TOGGLE], 0x00);
    in(0, 0x0061, false);
    EXPECT_EQ(m.port_space[PORT_STATUS_TOGGLE], 0x09);
    out(0, 0x0060, false);  // OUT leaves it alone
    EXPECT_EQ(m.port_space[PORT_STATUS_TOGGLE], 0x09);
}

TEST_F(PortsTest, PortNumbersAndFlagInputs) {
    set_reg16(m, REG_AX, 0xBEEF);
    out(1, 0x03B8, true);
    EXPECT_EQ(m.port_space[0x03B8], 0xEF);
    EXPECT_EQ(m.port_space[0x03B9], 0xBE);
    // For OUT, the flag inputs are the port's old value, the accumulator and the port's new value.
    EXPECT_EQ(m.flag_inputs.operand_before, 0u);
    EXPECT_EQ(m.flag_inputs.operand_other, 0xBEEFu);
    EXPECT_EQ(m.flag_inputs.result_value, 0xBEEFu);

    set_reg16(m, REG_AX, 0x1277);
    out(0, 0x03B8, true);
    // A byte OUT leaves the neighbouring port as the earlier word OUT set it, and its old value is
    // one byte, 0xEF, rather than 0xBEEF.
    EXPECT_EQ(m.port_space[0x03B9], 0xBE);
    EXPECT_EQ(m.flag_inputs.operand_before, 0xEFu);
    EXPECT_EQ(m.flag_inputs.result_value, 0x77u);

    m.port_space[0x00E4] = 0x5A;
    in(0, 0x00E4, false);
    EXPECT_EQ(reg16(m, REG_AX), 0x125A);
    // For IN the roles turn round: the value before is the accumulator's, here AL alone, and the
    // other operand is what the port supplied.
    EXPECT_EQ(m.flag_inputs.operand_before, 0x77u);
    EXPECT_EQ(m.flag_inputs.operand_other, 0x5Au);
    EXPECT_EQ(m.flag_inputs.result_value, 0x5Au);

    m.port_space[0x00E5] = 0xA5;
    in(1, 0x00E4, false);
    // The lower port supplies the low byte: 0x5A from 0xE4 and 0xA5 from 0xE5 make 0xA55A.
    EXPECT_EQ(reg16(m, REG_AX), 0xA55A);
    EXPECT_EQ(m.flag_inputs.operand_before, 0x125Au);
}

TEST_F(PortsTest, WordAtTheLastPortUsesTheSpareByte) {
    m.port_space[0xFFFF] = 0x34;
    // PORT_COUNT indexes one byte beyond port 0xFFFF, so the port array must keep that extra
    // element for a word access at the last port.
    m.port_space[PORT_COUNT] = 0x12;
    // A marker against wrapping: if the high byte came from port 0, the read would give 0x9934,
    // and a wrapped write would overwrite the 0x99.
    m.port_space[0x0000] = 0x99;
    in(1, 0xFFFF, true);
    EXPECT_EQ(reg16(m, REG_AX), 0x1234);
    set_reg16(m, REG_AX, 0xABCD);
    out(1, 0xFFFF, true);
    EXPECT_EQ(m.port_space[0xFFFF], 0xCD);
    EXPECT_EQ(m.port_space[PORT_COUNT], 0xAB);
    EXPECT_EQ(m.port_space[0x0000], 0x99);
}

// Decoding clears port 0x20 and steps port 0x40 down before the handler
// runs, so IN sees the port as it is after that housekeeping.
TEST_F(PortsTest, ClearedAndCountdownPortsAsInSeesThem) {
    set_reg16(m, REG_CS, 0x2000);
    m.instruction_pointer = 0;
    // Runs a real decoding and then the handler, because the port changes under test are made by
    // the decoding step. Calling port_in alone would show the ports unchanged.
    auto decode_in = [&](uint8_t port) {
        m.guest_ram[0x20000] = 0xE4;  // IN AL, imm8
        m.guest_ram[0x20001] = port;
        m.decoded.fetch_pointer = 0x20000;
        decode_instruction(m);
        m.decoded.group_variant = 0;  // the immediate form, whatever tables are loaded
        port_in(m);
    };
    set_reg16(m, REG_AX, 0x0033);
    out(0, 0x0020, false);
    decode_in(0x20);
    EXPECT_EQ(al(), 0);
    set_reg16(m, REG_AX, 5);
    // This OUT calls its handler without decoding, so the port holds exactly 5 afterwards,
    // whatever earlier decodings did to it. The next two decodings take it to 4 and then 3.
    out(0, 0x0040, false);
    decode_in(0x40);
    EXPECT_EQ(al(), 4);
    decode_in(0x40);
    EXPECT_EQ(al(), 3);
    // Stepping down from 0 wraps to 0xFF instead of stopping at 0.
    m.port_space[PORT_AUTO_COUNTDOWN] = 0;
    decode_in(0x40);
    EXPECT_EQ(al(), 0xFF);
}

}  // namespace
}  // namespace tabula
