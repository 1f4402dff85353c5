// The host service instruction: console byte, clock, disk transfers.
// Placeholder bodies: the handlers are still to be written.
#include "groups/handlers.h"

namespace tabula {

void host_service(MachineState&) {}

}  // namespace tabula
