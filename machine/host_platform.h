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

class HostPlatform {
public:
    virtual ~HostPlatform() = default;

    // One guest console byte, written unbuffered.
    virtual void console_output(uint8_t byte) = 0;
    // False when the host cannot produce local time.
    virtual bool local_time(HostTime& out) = 0;

    // Disk transfers on a descriptor taken from disk_handles. seek() returns
    // false on failure; read() and write() return the bytes moved or -1.
    virtual bool seek(int32_t descriptor, uint64_t position) = 0;
    virtual int32_t read(int32_t descriptor, uint8_t* buffer, uint32_t count) = 0;
    virtual int32_t write(int32_t descriptor, const uint8_t* buffer, uint32_t count) = 0;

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
    bool seek(int32_t, uint64_t) override { return false; }
    int32_t read(int32_t, uint8_t*, uint32_t) override { return -1; }
    int32_t write(int32_t, const uint8_t*, uint32_t) override { return -1; }
    void display_tick(MachineState&) override {}
    bool key_waiting() override { return false; }
    uint8_t read_key() override { return 0; }
    bool wait_while_idle(MachineState&) override { return true; }
};

}  // namespace tabula
