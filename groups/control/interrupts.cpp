// Interrupt entry and the software interrupt instructions.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void raise_interrupt(MachineState&, uint8_t) {}
void int3_group(MachineState&) {}
void int_imm(MachineState&) {}
void into_group(MachineState&) {}

}  // namespace tabula
