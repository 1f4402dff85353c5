// The fetch-execute loop: the stop test at linear 0, then the five stages of
// every instruction in their fixed order.
#include "decoder/decode_cache.h"
#include "decoder/decoder.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace tabula {

void execute_decoded(MachineState& m) {
    dispatch_group(m);
    complete_instruction(m);
    count_instruction(m);
    deliver_interrupts(m);
}

void step_instruction(MachineState& m) {
    decode_instruction(m);
    execute_decoded(m);
}

namespace {

// As step_instruction, decoding through the cache. Only the loops use it:
// they start by refreshing the tables, which drops every cached decoding, so
// bytes a caller put into guest memory directly are decoded afresh.
void step_cached(MachineState& m) {
    decode_cached(m);
    execute_decoded(m);
}

}  // namespace

int run_for(MachineState& m, uint64_t budget, uint64_t* executed) {
    // Whoever prepared guest memory may have written it directly.
    refresh_table_cache(m);
    uint64_t done = 0;
    int status = -1;
    for (; done < budget && ready_to_fetch(m, status); ++done) step_cached(m);
    if (executed) *executed = done;
    return status;
}

int fetch_execute_loop(MachineState& m) {
    refresh_table_cache(m);
    int status = 0;
    while (ready_to_fetch(m, status)) step_cached(m);
    return status;
}

}  // namespace tabula
