// Shifts and rotates by 1, by CL or by an immediate count.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void shift_rotate(MachineState&) {}

}  // namespace tabula
