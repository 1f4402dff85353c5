// Start-up and the fetch-execute loop.
#pragma once

#include <cstdint>
#include <memory>

#include "machine/guest_memory.h"
#include "machine/host_platform.h"
#include "machine/machine_state.h"

namespace tabula {

// A zero-filled machine: guest memory, ports and every field 0.
std::unique_ptr<MachineState> create_machine(HostPlatform& host);

// Power-on values: CS:IP = F000:0100, the hard disk's size in 512-byte
// sectors in AX (low word) and CX (high word).
void reset_registers(MachineState& m, uint64_t hard_disk_bytes);

// Copies up to BIOS_MAX_BYTES of a BIOS image to BIOS_LOAD_ADDRESS.
void load_bios_bytes(MachineState& m, const uint8_t* bytes, uint64_t count);

// One instruction: decode, dispatch, complete, count, deliver interrupts.
void step_instruction(MachineState& m);
// The stages after decoding.
void execute_decoded(MachineState& m);

// The stop test before every instruction: false, with the exit status, once
// the guest has reached linear 0 (the status it set, normally 0) or the host
// has asked to stop (the host's status); otherwise true, with fetch_pointer
// at CS:IP.
inline bool ready_to_fetch(MachineState& m, int& status) {
    const uint32_t linear = linear_address(reg16(m, REG_CS), m.instruction_pointer);
    if (linear == 0) {
        status = m.exit_status;
        return false;
    }
    if (m.stop_requested) {
        status = m.stop_status;
        return false;
    }
    m.decoded.fetch_pointer = linear;
    return true;
}

// Runs until the guest reaches linear 0 (result: the guest's exit status) or
// the host asks to stop (its status).
int fetch_execute_loop(MachineState& m);

// As fetch_execute_loop, but gives up after `budget` instructions and then
// returns -1; `executed` (if given) receives the instructions run.
int run_for(MachineState& m, uint64_t budget, uint64_t* executed = nullptr);

// As run_for, but going on from where the machine stands, its table copies
// and cached decodings as earlier runs (or refresh_table_cache) left them:
// for a caller that has changed the machine since only through it.
int continue_for(MachineState& m, uint64_t budget, uint64_t* executed = nullptr);

// One step of the loop exactly as fetch_execute_loop takes it: the stop
// test, then a run of fused forms, a repeated move at once, or an
// instruction through the stages with the passes of a repeated string
// instruction after it, at most `limit` instructions. Returns how many ran;
// 0 when the machine has stopped (with its status) or `limit` is 0. The
// checks that hold the loop against the plain stages (machine/lockstep.h)
// drive it through this and nothing else, whatever the step runs inside.
uint64_t run_loop_step(MachineState& m, uint64_t limit, int& status);

// A repeated MOVS or STOS from its fused form `f`, with the repeat prefix
// just run and IP on the opcode: its passes at once, at most `limit`, as
// the stages would run them (machine/run_loop.cpp). Returns the passes run,
// 0 to leave the instruction to the stages; the repeat countdown is 1 when
// the last pass ended the instruction. Decoding's counters and the tick are
// the caller's to step for the passes.
uint32_t repeated_move(MachineState& m, const FusedForm& f, uint64_t limit);

// The tick and the timer and key interrupts (devices/timer_keyboard.cpp).
void count_instruction(MachineState& m);
void deliver_due_interrupts(MachineState& m);

// After every instruction. Tested here, inline, as it is almost always
// false: a tick is due and interrupts are enabled.
inline void deliver_interrupts(MachineState& m) {
    if (m.tick_pending & flag(m, FLAG_IF)) deliver_due_interrupts(m);
}

}  // namespace tabula
