// The fetch-execute loop: the stop test at linear 0, then the five stages of
// every instruction in their fixed order.
#include "decoder/decoder.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace tabula {

void step_instruction(MachineState& m) {
    decode_instruction(m);
    dispatch_group(m);
    complete_instruction(m);
    count_instruction(m);
    deliver_interrupts(m);
}

int run_for(MachineState& m, uint64_t budget, uint64_t* executed) {
    // Whoever prepared guest memory may have written it directly.
    refresh_table_cache(m);
    uint64_t done = 0;
    int status = -1;
    for (; done < budget; ++done) {
        uint32_t linear = linear_address(reg16(m, REG_CS), m.instruction_pointer);
        if (linear == 0) {
            status = 0;
            break;
        }
        if (m.stop_requested) {
            status = m.stop_status;
            break;
        }
        m.decoded.fetch_pointer = linear;
        step_instruction(m);
    }
    if (executed) *executed = done;
    return status;
}

int fetch_execute_loop(MachineState& m) {
    refresh_table_cache(m);
    for (;;) {
        uint32_t linear = linear_address(reg16(m, REG_CS), m.instruction_pointer);
        if (linear == 0) return 0;
        if (m.stop_requested) return m.stop_status;
        m.decoded.fetch_pointer = linear;
        step_instruction(m);
    }
}

}  // namespace tabula
