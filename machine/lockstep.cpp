/*
 * Runs one machine through the emulator loop and a second, copied from it, through the plain
 * stages, and finds the first place where they disagree. The loop goes first in each step, and a
 * recorder queues its host calls with their answers. The plain machine then runs as many
 * instructions, taking its answers from the front of that same queue, so the real host is called
 * once. After matching calls, first_difference compares the states, mostly over the pages either
 * side wrote. A difference ends the run, and describe turns it into text. Both machines must
 * outlive the Lockstep, whose destructor still writes to them.
 */
#include "machine/lockstep.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "decoder/decode_cache.h"
#include "decoder/decoder.h"
#include "machine/decode_tables.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace tabula {

// Calls decode_cached for what it leaves in the cache, then puts back the machine fields saved
// beforehand. Without the restore, the countdowns would already have been stepped when the
// instruction is run for real, and a prefix would end one instruction early.
void remember_decoding(MachineState& m) {
    const DecodedInstruction decoded = m.decoded;
    const int32_t scratch_a = m.scratch_a;
    const uint8_t auto_clear = m.port_space[PORT_AUTO_CLEAR];
    const uint8_t auto_countdown = m.port_space[PORT_AUTO_COUNTDOWN];
    const uint8_t segment_countdown = m.segment_override_countdown;
    const uint8_t repeat_countdown = m.repeat_prefix_countdown;
    decode_cached(m);
    m.decoded = decoded;
    m.scratch_a = scratch_a;
    m.port_space[PORT_AUTO_CLEAR] = auto_clear;
    m.port_space[PORT_AUTO_COUNTDOWN] = auto_countdown;
    m.segment_override_countdown = segment_countdown;
    m.repeat_prefix_countdown = repeat_countdown;
}

namespace {

std::string hex(uint32_t value, int digits) {
    // The longest result is "0x" with eight digits and the terminator, 11 bytes. `digits` is a
    // minimum width: hex(0x1F, 4) gives 0x001F, while a wider value is printed in full.
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// A register-file byte by what it holds.
std::string register_file_byte(uint32_t offset) {
    // Indexed by half the byte offset, so the order is the register file's layout. Offset 5 gives
    // WORDS[2] and an odd remainder: "DX (high byte)".
    static constexpr const char* WORDS[] = {"AX", "CX", "DX", "BX", "SP", "BP",        "SI",
                                            "DI", "ES", "CS", "SS", "DS", "zero slot", "immediate slot"};
    static constexpr const char* FLAGS[FLAG_COUNT] = {"CF", "PF", "AF", "ZF", "SF", "TF", "IF", "DF", "OF"};
    if (offset < 2 * std::size(WORDS))
        return std::string(WORDS[offset / 2]) + (offset % 2 ? " (high byte)" : " (low byte)");
    // The flags take one byte each from FLAG_CF on, so they are indexed by the offset itself, not
    // by half of it.
    if (offset >= FLAG_CF && offset < FLAG_CF + FLAG_COUNT) return FLAGS[offset - FLAG_CF];
    return "register-file byte " + std::to_string(offset);
}

// NAMES must keep the order of HostCall::Kind. Kinds past its end read as "no call", which is how
// the 0xFF put in where one side made no call comes out.
const char* host_call_name(uint32_t kind) {
    static constexpr const char* NAMES[] = {"console output", "local time", "read",      "write",      "display tick",
                                            "key test",       "key read",   "idle wait", "screen lost"};
    return kind < std::size(NAMES) ? NAMES[kind] : "no call";
}

}  // namespace

std::string describe(const StateDifference& d) {
    auto values = [&](int digits) {
        // The digits are a minimum, so a status of -1, stored as unsigned, shows as 0xFFFFFFFF
        // even though one digit is asked for.
        return ": loop " + hex(d.loop, digits) + ", plain stages " + hex(d.plain, digits);
    };
    switch (d.part) {
    case StatePart::INSTRUCTIONS:
        return "instructions run: loop " + std::to_string(d.loop) + ", plain stages " + std::to_string(d.plain);
    case StatePart::STOP: return d.where == 0 ? "stopped" + values(1) : "exit status" + values(1);
    case StatePart::MEMORY:
        // The registers and flags lie in guest memory, so a difference there arrives as MEMORY and
        // is told apart by its address.
        if (d.where >= REGISTER_FILE_BASE && d.where < REGISTER_FILE_BASE + 256)
            return register_file_byte(d.where - REGISTER_FILE_BASE) + values(2);
        return "memory at " + hex(d.where, 5) + values(2);
    case StatePart::PORT: return "port " + hex(d.where, 4) + values(2);
    case StatePart::INSTRUCTION_POINTER: return "IP" + values(4);
    case StatePart::FLAG_INPUTS: {
        static constexpr const char* NAMES[] = {"operand_before", "operand_other", "result_value"};
        return std::string("flag input ") + NAMES[d.where % 3] + values(8);
    }
    case StatePart::PREFIX_STATE: {
        static constexpr const char* NAMES[] = {"override countdown", "repeat countdown", "repeat mode",
                                                "override segment"};
        return NAMES[d.where % 4] + values(2);
    }
    case StatePart::TICK: return (d.where == 0 ? std::string("step counter") : std::string("tick pending")) + values(4);
    case StatePart::TABLE_COPIES:
        // Entries below CACHED_TABLES are directory entries with two values to show. CACHED_TABLES
        // itself stands for the copies as a whole, for which first_difference gives no values.
        return d.where < CACHED_TABLES ? "directory entry of table " + std::to_string(d.where) + values(8)
                                       : std::string("copies of the decode tables");
    case StatePart::HOST_CALLS:
        return "host call " + std::to_string(d.where) + " of the step: loop " + host_call_name(d.loop) +
               ", plain stages " + host_call_name(d.plain);
    case StatePart::HOST_CALL_DATA: return "bytes given to host call " + std::to_string(d.where) + values(2);
    }
    return "?";
}

namespace {

// The first differing byte of `length` bytes from `start`, as a memory
// difference.
std::optional<StateDifference> memory_difference(const MachineState& loop, const MachineState& plain, uint32_t start,
                                                 uint32_t length) {
    if (std::memcmp(loop.guest_ram + start, plain.guest_ram + start, length) == 0) return std::nullopt;
    // No upper bound is needed: memcmp has just shown that a differing byte exists in the range,
    // so the loop ends inside it.
    for (uint32_t at = start;; ++at)
        if (loop.guest_ram[at] != plain.guest_ram[at])
            return StateDifference{StatePart::MEMORY, at, loop.guest_ram[at], plain.guest_ram[at]};
}

// The copies are only read while valid; all their members are bytes.
bool same_copies(const TableCopies& a, const TableCopies& b) {
    // memcmp also looks at padding, whose bytes are unspecified. A member that brought padding
    // into TableCopies would make equal copies differ, so this stops the build instead.
    static_assert(std::has_unique_object_representations_v<TableCopies>);
    // Two invalid copies count as the same whatever they hold; one valid and one invalid count as
    // different.
    return a.valid == b.valid && (!a.valid || std::memcmp(&a, &b, sizeof a) == 0);
}

}  // namespace

std::optional<StateDifference> first_difference(const MachineState& loop, const MachineState& plain,
                                                const WrittenPages* pages) {
    using P = StatePart;
    // The result is the first difference in the order of these checks, not in time. Where several
    // parts differ, moving a check changes which one is reported.
    if (loop.instruction_pointer != plain.instruction_pointer)
        return StateDifference{P::INSTRUCTION_POINTER, 0, loop.instruction_pointer, plain.instruction_pointer};
    constexpr uint32_t PAGE_BYTES = 1u << WATCH_PAGE_SHIFT;
    // Compared on every call, because register stores are not recorded and so the page list would
    // not lead here.
    if (auto d = memory_difference(loop, plain, REGISTER_FILE_BASE, PAGE_BYTES)) return d;
    const uint32_t inputs_loop[] = {loop.flag_inputs.operand_before, loop.flag_inputs.operand_other,
                                    loop.flag_inputs.result_value};
    const uint32_t inputs_plain[] = {plain.flag_inputs.operand_before, plain.flag_inputs.operand_other,
                                     plain.flag_inputs.result_value};
    // The index becomes `where`, so both arrays must keep the order that describe uses for its
    // names; the same goes for the prefix state below.
    for (uint32_t i = 0; i < 3; ++i)
        if (inputs_loop[i] != inputs_plain[i])
            return StateDifference{P::FLAG_INPUTS, i, inputs_loop[i], inputs_plain[i]};
    const uint32_t prefix_loop[] = {loop.segment_override_countdown, loop.repeat_prefix_countdown, loop.repeat_mode,
                                    loop.override_segment};
    const uint32_t prefix_plain[] = {plain.segment_override_countdown, plain.repeat_prefix_countdown, plain.repeat_mode,
                                     plain.override_segment};
    for (uint32_t i = 0; i < 4; ++i)
        if (prefix_loop[i] != prefix_plain[i])
            return StateDifference{P::PREFIX_STATE, i, prefix_loop[i], prefix_plain[i]};

    auto port_difference = [&](uint32_t port) {
        return StateDifference{P::PORT, port, loop.port_space[port], plain.port_space[port]};
    };
    if (pages == nullptr) {
        if (auto d = memory_difference(loop, plain, 0, GUEST_RAM_BYTES)) return d;
        if (std::memcmp(loop.port_space, plain.port_space, sizeof loop.port_space) != 0)
            for (uint32_t port = 0;; ++port)
                if (loop.port_space[port] != plain.port_space[port]) return port_difference(port);
    } else {
        // The list holds page numbers; the shift turns each into the address of the page's first
        // byte. A write outside the listed pages is found only by a comparison without a list.
        for (uint32_t i = 0; i < pages->count; ++i)
            if (auto d = memory_difference(loop, plain, uint32_t{pages->page[i]} << WATCH_PAGE_SHIFT, PAGE_BYTES))
                return d;
        // Decoding steps these two ports itself, so they are checked each time. A difference in
        // another port waits for the next full comparison.
        for (uint32_t port : {PORT_AUTO_CLEAR, PORT_AUTO_COUNTDOWN})
            if (loop.port_space[port] != plain.port_space[port]) return port_difference(port);
    }

    if (loop.step_counter != plain.step_counter)
        return StateDifference{P::TICK, 0, loop.step_counter, plain.step_counter};
    if (loop.tick_pending != plain.tick_pending)
        return StateDifference{P::TICK, 1, static_cast<uint32_t>(loop.tick_pending),
                               static_cast<uint32_t>(plain.tick_pending)};
    if (loop.stop_requested != plain.stop_requested)
        return StateDifference{P::STOP, 0, loop.stop_requested, plain.stop_requested};
    // The requests are known to agree by now, so testing one machine is enough. Without a request
    // the status is not compared.
    if (loop.stop_requested && loop.stop_status != plain.stop_status)
        return StateDifference{P::STOP, 1, static_cast<uint32_t>(loop.stop_status),
                               static_cast<uint32_t>(plain.stop_status)};
    if (loop.exit_status != plain.exit_status) return StateDifference{P::STOP, 2, loop.exit_status, plain.exit_status};
    for (uint32_t table = 0; table < CACHED_TABLES; ++table)
        if (loop.table_base[table] != plain.table_base[table])
            return StateDifference{P::TABLE_COPIES, table, loop.table_base[table], plain.table_base[table]};
    if (!same_copies(loop.tables, plain.tables)) return StateDifference{P::TABLE_COPIES, CACHED_TABLES, 0, 0};
    return std::nullopt;
}

// --- the host, kept and given back ----------------------------------------

HostCall& RecordingHost::keep(HostCall call) {
    // Taken after the real host has returned, so a stop asked for during the call is kept with it
    // and reaches the plain machine at the same call.
    call.stop_requested = machine_.stop_requested;
    call.stop_status = machine_.stop_status;
    calls.push_back(std::move(call));
    return calls.back();
}

void RecordingHost::console_output(uint8_t byte) {
    real_.console_output(byte);
    keep(HostCall(HostCall::CONSOLE_OUTPUT, byte));
}

bool RecordingHost::local_time(HostTime& out) {
    const bool known = real_.local_time(out);
    // keep returns the entry inside the queue, which lets the time be filled in after it was
    // added. The time is kept even when the host reports failure.
    keep(HostCall(HostCall::LOCAL_TIME, known)).time = out;
    return known;
}

DiskTransfer RecordingHost::read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) {
    const DiskTransfer done = real_.read(descriptor, position, buffer, count);
    HostCall call(HostCall::READ, done.moved);
    call.descriptor = descriptor;
    call.position = position;
    call.count = count;
    call.fault = done.fault;
    // Only the bytes that moved are kept: a read of 512 that stops after 300 keeps 300. The
    // minimum holds the copy within the buffer if the host reports more than was asked.
    call.bytes.assign(buffer, buffer + std::min(done.moved, count));
    keep(std::move(call));
    return done;
}

DiskTransfer RecordingHost::write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) {
    const DiskTransfer done = real_.write(descriptor, position, buffer, count);
    HostCall call(HostCall::WRITE, done.moved);
    call.descriptor = descriptor;
    call.position = position;
    call.count = count;
    call.fault = done.fault;
    // Unlike a read, a write keeps all `count` bytes even if fewer moved, since the replay
    // compares everything the guest handed over.
    call.bytes.assign(buffer, buffer + count);
    keep(std::move(call));
    return done;
}

void RecordingHost::display_tick(MachineState& m) {
    real_.display_tick(m);
    keep(HostCall(HostCall::DISPLAY_TICK));
}

bool RecordingHost::key_waiting() {
    const bool waiting = real_.key_waiting();
    keep(HostCall(HostCall::KEY_WAITING, waiting));
    return waiting;
}

uint8_t RecordingHost::read_key() {
    const uint8_t key = real_.read_key();
    keep(HostCall(HostCall::READ_KEY, key));
    return key;
}

bool RecordingHost::wait_while_idle(MachineState& m) {
    const bool tick_time = real_.wait_while_idle(m);
    keep(HostCall(HostCall::WAIT_WHILE_IDLE, tick_time));
    return tick_time;
}

bool RecordingHost::screen_lost() {
    const bool lost = real_.screen_lost();
    keep(HostCall(HostCall::SCREEN_LOST, lost));
    return lost;
}

const HostCall* ReplayingHost::next(HostCall::Kind kind, int32_t descriptor, uint64_t position, uint32_t count) {
    // Counted before any check, so callers that report differing data use calls_in_step_ - 1 for
    // this call's number.
    const uint32_t number = calls_in_step_++;
    // The first mismatch is kept. From then on every replayed call gets its fallback answer and
    // the queue is left alone.
    if (mismatch_) return nullptr;
    if (calls_.empty()) {
        mismatch_ = StateDifference{StatePart::HOST_CALLS, number, 0xFF, kind};
        return nullptr;
    }
    const HostCall& call = calls_.front();
    // Calls other than disk transfers leave the last three at 0 on both sides, so for them only
    // the kind decides. A read at another position is also a mismatch, reported with the same kind
    // twice.
    if (call.kind != kind || call.descriptor != descriptor || call.position != position || call.count != count) {
        mismatch_ = StateDifference{StatePart::HOST_CALLS, number, call.kind, kind};
        return nullptr;
    }
    return &call;
}

// The call's effect on the stop request, and the call done with.
void ReplayingHost::take(const HostCall& call) {
    // `call` is the front of the queue, and pop_front destroys it. Callers must copy out whatever
    // they need before calling take.
    machine_.stop_requested = call.stop_requested;
    machine_.stop_status = call.stop_status;
    calls_.pop_front();
}

void ReplayingHost::console_output(uint8_t byte) {
    const HostCall* call = next(HostCall::CONSOLE_OUTPUT);
    if (!call) return;
    if (call->result != byte) {
        mismatch_ =
            StateDifference{StatePart::HOST_CALL_DATA, calls_in_step_ - 1, static_cast<uint32_t>(call->result), byte};
        return;
    }
    take(*call);
}

bool ReplayingHost::local_time(HostTime& out) {
    const HostCall* call = next(HostCall::LOCAL_TIME);
    if (!call) return false;
    out = call->time;
    const bool known = call->result != 0;
    take(*call);
    return known;
}

DiskTransfer ReplayingHost::read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) {
    const HostCall* call = next(HostCall::READ, descriptor, position, count);
    if (!call) return {0, DiskFault::FAILED};
    // The recorder kept at most `count` bytes, and next has checked that `count` is the same, so
    // the copy fits the buffer. After a short read the rest of the buffer stays untouched.
    if (!call->bytes.empty()) std::memcpy(buffer, call->bytes.data(), call->bytes.size());
    const DiskTransfer done{static_cast<uint32_t>(call->result), call->fault};
    take(*call);
    return done;
}

DiskTransfer ReplayingHost::write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) {
    const HostCall* call = next(HostCall::WRITE, descriptor, position, count);
    if (!call) return {0, DiskFault::FAILED};
    // Whole transfers compared at once; the first differing byte is looked
    // for only where they differ (a guest may write hundreds of KiB a step).
    if (count != 0 && std::memcmp(call->bytes.data(), buffer, count) != 0) {
        // The recorded bytes number exactly `count`, which next has matched, so both ranges are
        // long enough. memcmp has already found a difference, so `at` points to a real byte.
        const auto [at, _] = std::mismatch(call->bytes.begin(), call->bytes.begin() + count, buffer);
        const auto i = static_cast<size_t>(at - call->bytes.begin());
        mismatch_ = StateDifference{StatePart::HOST_CALL_DATA, calls_in_step_ - 1, call->bytes[i], buffer[i]};
        return {0, DiskFault::FAILED};
    }
    const DiskTransfer done{static_cast<uint32_t>(call->result), call->fault};
    take(*call);
    return done;
}

void ReplayingHost::display_tick(MachineState&) {
    if (const HostCall* call = next(HostCall::DISPLAY_TICK)) take(*call);
}

bool ReplayingHost::key_waiting() {
    const HostCall* call = next(HostCall::KEY_WAITING);
    if (!call) return false;
    const bool waiting = call->result != 0;
    take(*call);
    return waiting;
}

uint8_t ReplayingHost::read_key() {
    const HostCall* call = next(HostCall::READ_KEY);
    if (!call) return 0;
    const auto key = static_cast<uint8_t>(call->result);
    take(*call);
    return key;
}

bool ReplayingHost::wait_while_idle(MachineState&) {
    const HostCall* call = next(HostCall::WAIT_WHILE_IDLE);
    // With no answer to replay, the wait reports that the tick's time came, as NullHost does.
    if (!call) return true;
    const bool tick_time = call->result != 0;
    take(*call);
    return tick_time;
}

bool ReplayingHost::screen_lost() {
    const HostCall* call = next(HostCall::SCREEN_LOST);
    if (!call) return false;
    const bool lost = call->result != 0;
    take(*call);
    return lost;
}

// --- the two machines in steps --------------------------------------------

Lockstep::Lockstep(MachineState& loop, MachineState& plain, uint64_t full_compare_interval)
    : loop_(loop),
      plain_(plain),
#if TABULA_TRANSLATOR
      translator_(loop),
#endif
      loop_host_(loop.host),
      plain_host_(plain.host),
      recorder_(*loop.host, loop),
      replayer_(recorder_.calls, plain),
      full_compare_interval_(full_compare_interval) {
    // All but the decode cache, which only the loop reads.
    constexpr size_t CACHE_START = offsetof(MachineState, decode_cache);
    constexpr size_t CACHE_END = CACHE_START + sizeof(DecodeCache);
    auto* to = reinterpret_cast<uint8_t*>(&plain);
    const auto* from = reinterpret_cast<const uint8_t*>(&loop);
    // These raw copies also overwrite the plain machine's host and translator pointers with the
    // loop's. They must come before the assignments below, and the plain machine's own host was
    // saved in the initializer list.
    std::memcpy(to, from, CACHE_START);
    std::memcpy(to + CACHE_END, from + CACHE_END, sizeof(MachineState) - CACHE_END);
    plain.translate_blocks = false;
    plain.translator = nullptr;
    plain.translator_report = nullptr;
    // The recorder took its reference to the real host during initialization. Replacing the
    // pointer any earlier would have it forward calls to itself.
    loop.host = &recorder_;
    loop.written_pages = &loop_pages_;
    plain.host = &replayer_;
    plain.written_pages = &plain_pages_;
    // Every page of the plain machine goes through the write check, which
    // records it; what its cache held is no longer current.
    for (uint8_t& page : plain.watched_page) page |= WATCH_RECORD;
    refresh_table_cache(plain);
}

Lockstep::~Lockstep() {
    loop_.host = loop_host_;
    // The page lists are members of this object, so neither machine may keep pointing to them once
    // it is gone.
    loop_.written_pages = nullptr;
    plain_.host = plain_host_;
    plain_.written_pages = nullptr;
    // Clears the recording bit alone; other watches on the page stay set.
    for (uint8_t& page : plain_.watched_page) page &= static_cast<uint8_t>(~WATCH_RECORD);
}

uint64_t Lockstep::step(uint64_t limit) {
    if (stopped_ || difference_ || limit == 0) return 0;
    replayer_.start_step();
    int status = -1;
    const uint64_t ran = run_loop_step(loop_, limit, status);
    // Nothing ran, so the loop has stopped. The plain machine must now refuse to fetch as well,
    // and with the same status; either disagreement is a difference.
    if (ran == 0) {
        stopped_ = true;
        status_ = status;
        int plain_status = -1;
        if (ready_to_fetch(plain_, plain_status))
            difference_ = StateDifference{StatePart::STOP, 0, 1, 0};
        else if (plain_status != status)
            difference_ =
                StateDifference{StatePart::STOP, 1, static_cast<uint32_t>(status), static_cast<uint32_t>(plain_status)};
        return 0;
    }
    for (uint64_t done = 0; done < ran; ++done) {
        int plain_status = -1;
        // The plain machine stopped early: if the loop ran 5 and this fails after 3, the
        // difference reads loop 5, plain stages 3. The step's count is returned but not added to
        // instructions_.
        if (!ready_to_fetch(plain_, plain_status)) {
            difference_ =
                StateDifference{StatePart::INSTRUCTIONS, 0, static_cast<uint32_t>(ran), static_cast<uint32_t>(done)};
            return ran;
        }
        if (observer_) observer_(plain_);
        step_instruction(plain_);
    }
    instructions_ += ran;
    since_full_compare_ += ran;
    // Host calls are judged before state, because a plain machine that got fallback answers may
    // differ in many places that merely follow from them.
    if (replayer_.mismatch()) {
        difference_ = replayer_.mismatch();
    } else if (!recorder_.calls.empty()) {
        // The loop made calls that the plain stages did not. The first one left is reported,
        // against 0xFF for no call.
        difference_ = StateDifference{StatePart::HOST_CALLS, 0, recorder_.calls.front().kind, 0xFF};
    } else {
        // With an interval of 1000 and steps of 400, the sum goes 400, 800, 1200, and the third
        // step compares everything. An interval of 0 makes this true each time.
        compare(since_full_compare_ >= full_compare_interval_);
    }
    return ran;
}

void Lockstep::compare_everything() {
    if (!difference_) compare(true);
}

void Lockstep::compare(bool everything) {
    WrittenPages& pages = plain_pages_;
    // Merges the loop's pages into the plain machine's list, so that a page written by just one of
    // them is compared too. Marking one byte is enough to name its page.
    for (uint32_t i = 0; i < loop_pages_.count && !loop_pages_.overflowed(); ++i)
        pages.mark(uint32_t{loop_pages_.page[i]} << WATCH_PAGE_SHIFT, 1);
    // Tested after the merge, which can itself overflow the list. An overflowed list may lack
    // pages, so the comparison falls back to all of memory.
    everything = everything || loop_pages_.overflowed() || pages.overflowed();
    if (everything) since_full_compare_ = 0;
    difference_ = first_difference(loop_, plain_, everything ? nullptr : &pages);
    // Both lists start empty for the next step; pages left in them would be compared again and
    // fill the lists sooner.
    loop_pages_.count = plain_pages_.count = 0;
}

}  // namespace tabula
