// The stack primitives and the data moves.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void push_word(MachineState&, uint32_t) {}
void push_word_from(MachineState&, uint32_t) {}
void pop_word(MachineState&, uint32_t) {}
void pop_word_into(MachineState&, uint16_t&) {}
void mov_reg_imm(MachineState&) {}
void push_reg16(MachineState&) {}
void pop_reg16(MachineState&) {}
void push_rm(MachineState&) {}
void mov_sreg_lea_pop_rm(MachineState&) {}
void mov_acc_memory(MachineState&) {}
void xchg_acc_reg16(MachineState&) {}
void mov_rm_imm(MachineState&) {}
void xchg_rm_reg(MachineState&) {}
void push_sreg(MachineState&) {}
void pop_sreg(MachineState&) {}
void load_far_pointer(MachineState&) {}
void xlat_group(MachineState&) {}

}  // namespace tabula
