// The emulator's own loop held against the plain stages. One machine runs
// the loop exactly as a normal run does, through run_loop_step: the decode
// cache, the fused forms and their runs, the string passes at once, with
// the watches a run has and nothing set for the check. The other, from the
// same state, runs the same instructions one by one through decoding,
// dispatch, completion, the tick and interrupt delivery. After each step
// of the loop everything either machine shows must agree: memory (the
// registers and flags among it), ports, IP, the flag inputs, the prefix
// state, the tick, the stop, the table copies, and every call to the host.
// The tracer, the conformance runner, the fuzzer and the differential test
// check the loop this way, knowing nothing of what a step runs inside.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine/host_platform.h"
#include "machine/machine_state.h"
#include "translator/translator.h"

namespace tabula {

// Makes the cached decoding (and fused form) of the instruction at
// decoded.fetch_pointer as its first execution in the loop makes it, and
// changes nothing else: so that a check can run an instruction once the way
// the loop runs it every time after the first.
void remember_decoding(MachineState& m);

// Where two machines first differ.
enum class StatePart : uint8_t {
    INSTRUCTIONS,         // instructions run in a step; where 0
    STOP,                 // where 0: whether stopped (1 stopped); 1: the exit status; 2: the status asked for
    MEMORY,               // where: the linear address (the register file's bytes are memory too)
    PORT,                 // where: the port
    INSTRUCTION_POINTER,  // where 0
    FLAG_INPUTS,          // where: 0 operand_before, 1 operand_other, 2 result_value
    PREFIX_STATE,         // where: 0 override countdown, 1 repeat countdown, 2 repeat mode, 3 override segment
    TICK,                 // where: 0 step counter, 1 tick pending
    TABLE_COPIES,         // where: 0-51 a table's directory entry; 52 the copied tables
    HOST_CALLS,           // where: the call's number in the step; values: the kinds of call (HostCall::Kind)
    HOST_CALL_DATA,       // the same call with other bytes; where: its number; values: the first bytes that differ
};

struct StateDifference {
    StatePart part;
    uint32_t where;
    uint32_t loop;   // what the loop left
    uint32_t plain;  // what the plain stages left
};

// "memory at 0x12345: loop 0x01, plain stages 0x02", naming registers and
// flags by name.
std::string describe(const StateDifference& d);

// The first difference between two machines in everything but their hosts
// and decode caches. Memory and ports are compared whole; or, given
// `pages`, memory only in the register file's page (whose register stores
// are never recorded) and the pages marked there, and only the ports that
// decoding steps (and all of memory again if the list has overflowed).
std::optional<StateDifference> first_difference(const MachineState& loop, const MachineState& plain,
                                                const WrittenPages* pages = nullptr);

// A call to the host, with what the host gave back and the stop request
// after it (the console and the window may ask to stop in any call).
struct HostCall {
    enum Kind : uint8_t {
        CONSOLE_OUTPUT,
        LOCAL_TIME,
        READ,
        WRITE,
        DISPLAY_TICK,
        KEY_WAITING,
        READ_KEY,
        WAIT_WHILE_IDLE,
        SCREEN_LOST
    };
    explicit HostCall(Kind k, int64_t r = 0) : kind(k), result(r) {}
    Kind kind;
    int32_t descriptor = 0;
    uint64_t position = 0;
    uint32_t count = 0;
    int64_t result;                     // 0/1 for time, idle wait, screen lost; bytes moved; the key; the console byte
    DiskFault fault = DiskFault::NONE;  // READ, WRITE
    HostTime time{};                    // LOCAL_TIME
    std::vector<uint8_t> bytes;         // READ: the bytes read; WRITE: the bytes given
    bool stop_requested = false;
    int stop_status = 0;
};

// Passes every call on to the real host and keeps it.
class RecordingHost : public HostPlatform {
public:
    RecordingHost(HostPlatform& real, MachineState& m) : real_(real), machine_(m) {}
    void console_output(uint8_t byte) override;
    bool local_time(HostTime& out) override;
    DiskTransfer read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) override;
    DiskTransfer write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) override;
    void display_tick(MachineState& m) override;
    bool key_waiting() override;
    uint8_t read_key() override;
    bool wait_while_idle(MachineState& m) override;
    bool screen_lost() override;

    std::deque<HostCall> calls;

private:
    HostCall& keep(HostCall call);
    HostPlatform& real_;
    MachineState& machine_;
};

// Gives back, call by call, what a RecordingHost kept, and notes the first
// call that is not the one recorded (nothing is done for it).
class ReplayingHost : public HostPlatform {
public:
    ReplayingHost(std::deque<HostCall>& calls, MachineState& m) : calls_(calls), machine_(m) {}
    void console_output(uint8_t byte) override;
    bool local_time(HostTime& out) override;
    DiskTransfer read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) override;
    DiskTransfer write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) override;
    void display_tick(MachineState& m) override;
    bool key_waiting() override;
    uint8_t read_key() override;
    bool wait_while_idle(MachineState& m) override;
    bool screen_lost() override;

    // Starts counting a step's calls afresh.
    void start_step() { calls_in_step_ = 0; }
    const std::optional<StateDifference>& mismatch() const { return mismatch_; }

private:
    // The recorded call, if it is this one; else notes the mismatch.
    const HostCall* next(HostCall::Kind kind, int32_t descriptor = 0, uint64_t position = 0, uint32_t count = 0);
    void take(const HostCall& call);
    std::deque<HostCall>& calls_;
    MachineState& machine_;
    uint32_t calls_in_step_ = 0;
    std::optional<StateDifference> mismatch_;
};

// The loop on one machine and the plain stages on another, in steps.
class Lockstep {
public:
    // `loop` stands as the loop would find it: its table copies and cached
    // decodings as refresh_table_cache and earlier runs left them. `plain`
    // (another machine) becomes a copy of it, but for the decode cache, which
    // the plain stages never read, with every page marked so that each of
    // its writes is recorded. `loop`'s host goes behind a recorder, and
    // `plain` gets a host that plays the recorded calls back; both are put
    // back by the destructor. After every step the registers, flags, IP,
    // flag inputs, prefix state, tick, table copies, decoding's ports and
    // the pages either machine wrote are compared, and all of memory and
    // every port once `full_compare_interval` instructions have run since
    // they last were (0: after every step).
    Lockstep(MachineState& loop, MachineState& plain, uint64_t full_compare_interval = 0);
    ~Lockstep();
    Lockstep(const Lockstep&) = delete;
    Lockstep& operator=(const Lockstep&) = delete;

    // Called with the plain machine before each of its instructions.
    void before_each_plain(std::function<void(const MachineState&)> observer) { observer_ = std::move(observer); }

    // One step of the loop of at most `limit` instructions, as many through
    // the plain stages, then the comparison. Returns the instructions run,
    // 0 once the loop has stopped. After a difference it runs nothing more.
    uint64_t step(uint64_t limit);
    // Compares all of memory now (as at the end of a run).
    void compare_everything();

    const std::optional<StateDifference>& difference() const { return difference_; }
    bool stopped() const { return stopped_; }
    int status() const { return status_; }
    uint64_t instructions() const { return instructions_; }

private:
    void compare(bool everything);

    MachineState& loop_;
    MachineState& plain_;
#if TABULA_TRANSLATOR
    // The loop's translator, as a run's loop has it; the plain machine has
    // none.
    TranslatorScope translator_;
#endif
    HostPlatform* loop_host_;
    HostPlatform* plain_host_;
    RecordingHost recorder_;
    ReplayingHost replayer_;
    WrittenPages loop_pages_{};
    WrittenPages plain_pages_{};
    uint64_t full_compare_interval_;
    uint64_t since_full_compare_ = 0;
    uint64_t instructions_ = 0;
    bool stopped_ = false;
    int status_ = -1;
    std::optional<StateDifference> difference_;
    std::function<void(const MachineState&)> observer_;
};

}  // namespace tabula
