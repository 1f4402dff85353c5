// Entry point: the machine's result is the exit status. The video library
// is loaded and started only when the guest first opens its window.
#include "devices/host_layer.h"

int main(int argc, char** argv) { return tabula::run_machine(argc, argv); }
