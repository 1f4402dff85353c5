// The port array: IN and OUT.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void port_in(MachineState&) {}
void port_out(MachineState&) {}

}  // namespace tabula
