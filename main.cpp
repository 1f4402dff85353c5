// Entry point: SDL is initialised with no subsystem (the window opens later,
// on demand) and shut down at exit; the machine's result is the exit status.
#include <SDL.h>

#include <cstdlib>

#include "devices/host_layer.h"

int main(int argc, char** argv) {
    SDL_Init(SDL_INIT_NOPARACHUTE);
    std::atexit(SDL_Quit);
    return tabula::run_machine(argc, argv);
}
