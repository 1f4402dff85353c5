// The monochrome graphics display: a 720x348 frame of four interleaved banks
// (row r in bank r mod 4, 90 bytes a row, bank k at 0x2000 * k) at linear
// 0xB0000, or 0xB8000 when bit 7 of port 0x3B8 is set, shown in an SDL window
// while port 0 is nonzero. Redrawn at every tick. Without a display the
// guest runs on with its console, and opening is retried only now and then.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/host_layer.h"

namespace tabula {
namespace {

constexpr uint32_t PAGE_0_BASE = 0xB0000;
constexpr uint32_t PAGE_1_BASE = 0xB8000;
constexpr uint8_t PAGE_SELECT_BIT = 0x80;
constexpr uint32_t BANK_BYTES = 0x2000;
constexpr uint32_t ROW_BYTES = Display::WIDTH / 8;
constexpr uint32_t WHITE = 0xFFFFFFFF;
constexpr uint32_t BLACK = 0x00000000;
constexpr int BITS_PER_PIXEL = 32;
// A failed attempt to open a window can cost the video library a good part
// of a second, so the next attempt waits this many ticks.
constexpr uint32_t OPEN_RETRY_TICKS = 256;

bool named_in_environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

static_assert(PAGE_1_BASE + 3 * BANK_BYTES + ROW_BYTES * (Display::HEIGHT / 4) <= GUEST_RAM_BYTES);

}  // namespace

Display::Display() {
    for (uint32_t byte = 0; byte < 256; ++byte)
        for (uint32_t bit = 0; bit < 8; ++bit) expanded_[byte][bit] = (byte >> (7 - bit)) & 1 ? WHITE : BLACK;
}

Display::~Display() { close(); }

// Left to choose, the video library tries one driver after another, some
// printing lines of their own, and ends on an invisible offscreen window.
// So unless the user names a driver (SDL_VIDEODRIVER=dummy runs without
// any), it is given the one for the display the environment names, and
// without a display there is no window. A failed start is undone at once:
// the library would otherwise take the next attempt as done.
bool Display::open() {
    const bool driver_chosen = named_in_environment("SDL_VIDEODRIVER");
    const char* driver = named_in_environment("DISPLAY")           ? "x11"
                         : named_in_environment("WAYLAND_DISPLAY") ? "wayland"
                                                                   : nullptr;
    char reason[256] = "no display: DISPLAY is not set";
    if (driver_chosen || driver) {
        if (!driver_chosen) ::setenv("SDL_VIDEODRIVER", driver, 1);
        const bool started = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        if (!driver_chosen) ::unsetenv("SDL_VIDEODRIVER");
        if (started) {
            surface_ = SDL_SetVideoMode(WIDTH, HEIGHT, BITS_PER_PIXEL, 0);
            if (surface_ && surface_->format->BytesPerPixel == 4) return true;
            surface_ = nullptr;
        }
        std::snprintf(reason, sizeof reason, "%s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    if (!failure_reported_) {
        failure_reported_ = true;
        host_message("cannot open the display window (%s); the guest runs on without it", reason);
    }
    return false;
}

void Display::close() {
    if (!surface_) return;
    surface_ = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void Display::tick(MachineState& m) {
    if (m.port_space[PORT_DISPLAY_ENABLE] == 0) {
        close();
        return;
    }
    if (!surface_) {
        if (ticks_until_retry_ > 0) {
            --ticks_until_retry_;
            return;
        }
        if (!open()) {
            ticks_until_retry_ = OPEN_RETRY_TICKS;
            return;
        }
    }
    pump_events(m);
    if (!surface_) return;
    render(m);
    SDL_Flip(surface_);
}

// Keys in the window are not the guest's (its keyboard is the console); the
// close button ends the run as the user asked.
void Display::pump_events(MachineState& m) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT) {
            m.stop_requested = true;
            m.stop_status = 0;
        }
    }
}

void Display::render(const MachineState& m) {
    if (SDL_MUSTLOCK(surface_) && SDL_LockSurface(surface_) != 0) return;
    const uint32_t page = (m.port_space[PORT_DISPLAY_PAGE] & PAGE_SELECT_BIT) ? PAGE_1_BASE : PAGE_0_BASE;
    uint8_t* pixels = static_cast<uint8_t*>(surface_->pixels);
    for (uint32_t row = 0; row < HEIGHT; ++row) {
        const uint8_t* frame = m.guest_ram + page + BANK_BYTES * (row % 4) + ROW_BYTES * (row / 4);
        uint8_t* line = pixels + static_cast<size_t>(row) * surface_->pitch;
        for (uint32_t column = 0; column < ROW_BYTES; ++column)
            std::memcpy(line + 32 * column, expanded_[frame[column]].data(), 32);
    }
    if (SDL_MUSTLOCK(surface_)) SDL_UnlockSurface(surface_);
}

}  // namespace tabula
