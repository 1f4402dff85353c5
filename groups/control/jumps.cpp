// Jumps, calls, returns and loops.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void cond_jump(MachineState&) {}
void loop_jcxz(MachineState&) {}
void jump_call_direct(MachineState&) {}
void return_group(MachineState&) {}
void call_far_imm(MachineState&) {}
void indirect_transfer(MachineState&) {}

}  // namespace tabula
