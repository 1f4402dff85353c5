// Two-operand arithmetic and logic, its immediate front ends, and TEST.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void alu_acc_imm(MachineState&) {}
void alu_rm_imm(MachineState&) {}
void alu_two_operand(MachineState&) {}
void test_rm_reg(MachineState&) {}
void test_acc_imm(MachineState&) {}

}  // namespace tabula
