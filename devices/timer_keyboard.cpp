// The tick and the timer and key interrupts. Guest time advances by
// instructions: every 65536th completed instruction is a tick, which redraws
// the display and makes interrupt 8 due; each delivery of interrupt 8 also
// polls the console, and a waiting key arrives as the byte at 0x4A6 with
// interrupt 7. While the guest masks the keyboard at port 0x21, as a PC's
// firmware does when its buffer is full, keys wait at the host: that is
// the machine's only flow control for input.
#include "groups/handlers.h"
#include "machine/guest_memory.h"
#include "machine/machine.h"

namespace tabula {

void count_instruction(MachineState& m) {
    m.step_counter = static_cast<uint16_t>(m.step_counter + 1);
    if (m.step_counter == 0) {
        m.tick_pending = 1;
        m.host->display_tick(m);
    }
}

// A tick is due and IF set. No interrupt may fall between a prefix and its
// instruction, nor between the passes of a repeated string instruction.
void deliver_due_interrupts(MachineState& m) {
    if (m.repeat_prefix_countdown || m.segment_override_countdown) return;
    raise_interrupt(m, TIMER_VECTOR);
    const bool keys_taken = (m.port_space[PORT_INTERRUPT_MASK] & KEYBOARD_MASK_BIT) == 0;
    m.tick_pending = keys_taken && m.host->key_waiting() ? 1 : 0;
    if (m.tick_pending) {
        write_byte(m, KEY_BUFFER_ADDRESS, m.host->read_key());
        raise_interrupt(m, KEY_VECTOR);
    }
}

}  // namespace tabula
