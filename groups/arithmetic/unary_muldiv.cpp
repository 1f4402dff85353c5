// Increment and decrement, the FE/FF and F6/F7 groups: NOT, NEG, MUL, IMUL, DIV, IDIV.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void inc_dec_reg16(MachineState&) {}
void rm_group_ff(MachineState&) {}
void rm_group_f7(MachineState&) {}

}  // namespace tabula
