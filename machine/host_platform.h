// The few ways the machine reaches the world outside it. The emulator binary
// plugs in the real host layer (devices/); tests, the conformance runner and
// the fuzzer plug in fakes, so the machine library never touches a file, the
// console or a window itself.
#pragma once

#include <cstdint>

namespace tabula {

struct MachineState;

// Local broken-down time as nine 32-bit fields: seconds, minutes, hours, day
// of month, month (0-11), years since 1900, weekday, day of year, DST flag.
struct HostTime {
    int32_t fields[9];
};

// Why a disk transfer moved fewer bytes than asked. The numbers are what the
// guest sees in DH (devices/host_service.cpp).
enum class DiskFault : uint8_t {
    NONE = 0,      // every byte moved
    PAST_END = 1,  // the range runs past the end of the image, which never grows
    REFUSED = 2,   // the image takes no writes (read-only, or the BIOS image)
    FAILED = 3,    // the host's read or write failed (an I/O error, a full file system)
    NO_IMAGE = 4,  // no image in the slot
};

// What a disk transfer did: the bytes that moved (all of them, or those
// before the fault), and why it stopped short.
struct DiskTransfer {
    uint32_t moved;
    DiskFault fault;
};

class HostPlatform {
public:
    virtual ~HostPlatform() = default;

    // One guest console byte, written unbuffered.
    virtual void console_output(uint8_t byte) = 0;
    // False when the host cannot produce local time.
    virtual bool local_time(HostTime& out) = 0;

    // Disk transfers of `count` bytes at a byte position of the image behind
    // a descriptor taken from disk_handles.
    virtual DiskTransfer read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) = 0;
    virtual DiskTransfer write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) = 0;

    // True once after the host's terminal lost what the guest drew on it
    // (the emulator was stopped, and the shell had the terminal).
    virtual bool screen_lost() = 0;

    // Called at every tick after tick_pending is set.
    virtual void display_tick(MachineState& m) = 0;

    // Console keys: a test that never blocks, and a read that is only made
    // after the test said yes.
    virtual bool key_waiting() = 0;
    virtual uint8_t read_key() = 0;

    // The guest has nothing to do until a key comes: sleeps until a key is
    // waiting or the next timer tick is due by the host's clock; true when
    // the tick's time came. A host whose input is over may end the run here
    // instead (stop_requested).
    virtual bool wait_while_idle(MachineState& m) = 0;
};

// Does nothing and has nothing: no console, no clock, no disks, no keys.
class NullHost : public HostPlatform {
public:
    void console_output(uint8_t) override {}
    bool local_time(HostTime&) override { return false; }
    DiskTransfer read(int32_t, uint64_t, uint8_t*, uint32_t) override { return {0, DiskFault::NO_IMAGE}; }
    DiskTransfer write(int32_t, uint64_t, const uint8_t*, uint32_t) override { return {0, DiskFault::NO_IMAGE}; }
    bool screen_lost() override { return false; }
    void display_tick(MachineState&) override {}
    bool key_waiting() override { return false; }
    uint8_t read_key() override { return 0; }
    bool wait_while_idle(MachineState&) override { return true; }
};

}  // namespace tabula
