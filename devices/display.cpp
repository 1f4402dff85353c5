// The monochrome graphics display: a 720x348 frame of four interleaved banks
// (row r in bank r mod 4, 90 bytes a row, bank k at 0x2000 * k) at linear
// 0xB0000, or 0xB8000 when bit 7 of port 0x3B8 is set, shown in an SDL window
// while port 0 is nonzero. Redrawn at every tick. Without a display the
// guest runs on with its console, and opening is retried only now and then.
//
// The video library is loaded when a window is first wanted, not at start:
// loading it brings in the whole desktop stack (audio, X11, Wayland, D-Bus),
// which costs a run that never opens a window about 10 ms, a third of a DOS
// boot. Its types come from its header; its functions through VideoLibrary.
#include <SDL.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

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

// The video library's run-time name (the soname of its 1.2 interface).
constexpr const char* VIDEO_LIBRARY_NAME = "libSDL-1.2.so.0";

}  // namespace

// The calls the display makes, found in the library once it is loaded.
struct VideoLibrary {
    decltype(&SDL_Init) init;
    decltype(&SDL_Quit) quit;
    decltype(&SDL_InitSubSystem) init_subsystem;
    decltype(&SDL_QuitSubSystem) quit_subsystem;
    decltype(&SDL_SetVideoMode) set_video_mode;
    decltype(&SDL_GetError) get_error;
    decltype(&SDL_Flip) flip;
    decltype(&SDL_PollEvent) poll_event;
    decltype(&SDL_LockSurface) lock_surface;
    decltype(&SDL_UnlockSurface) unlock_surface;
};

namespace {

// Loads the library and its calls, or says in `reason` why it cannot. It
// stays loaded for the rest of the run (it is shut down at exit, as it
// would be if linked).
bool load_video_library(VideoLibrary& library, char* reason, size_t reason_size) {
    void* handle = ::dlopen(VIDEO_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::snprintf(reason, reason_size, "cannot load %s: %s", VIDEO_LIBRARY_NAME, ::dlerror());
        return false;
    }
    bool found = true;
    const auto find = [&](auto& call, const char* name) {
        void* address = ::dlsym(handle, name);
        if (!address) {
            if (found) std::snprintf(reason, reason_size, "%s has no %s", VIDEO_LIBRARY_NAME, name);
            found = false;
        }
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(address);
    };
    find(library.init, "SDL_Init");
    find(library.quit, "SDL_Quit");
    find(library.init_subsystem, "SDL_InitSubSystem");
    find(library.quit_subsystem, "SDL_QuitSubSystem");
    find(library.set_video_mode, "SDL_SetVideoMode");
    find(library.get_error, "SDL_GetError");
    find(library.flip, "SDL_Flip");
    find(library.poll_event, "SDL_PollEvent");
    find(library.lock_surface, "SDL_LockSurface");
    find(library.unlock_surface, "SDL_UnlockSurface");
    if (!found) return false;
    // Started with no subsystem, the window's opened below; shut down at exit.
    library.init(SDL_INIT_NOPARACHUTE);
    std::atexit(library.quit);
    return true;
}

}  // namespace

Display::Display() {
    for (uint32_t byte = 0; byte < 256; ++byte)
        for (uint32_t bit = 0; bit < 8; ++bit) expanded_[byte][bit] = (byte >> (7 - bit)) & 1 ? WHITE : BLACK;
}

Display::~Display() { close(); }

// Loaded at the first attempt; a library that cannot be loaded is not
// tried again.
const VideoLibrary* Display::video_library(char* reason, size_t reason_size) {
    if (!library_ && !library_failed_) {
        auto library = std::make_unique<VideoLibrary>();
        if (load_video_library(*library, library_reason_, sizeof library_reason_))
            library_ = std::move(library);
        else
            library_failed_ = true;
    }
    if (!library_) std::snprintf(reason, reason_size, "%s", library_reason_);
    return library_.get();
}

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
    const VideoLibrary* sdl = driver_chosen || driver ? video_library(reason, sizeof reason) : nullptr;
    if (sdl) {
        if (!driver_chosen) ::setenv("SDL_VIDEODRIVER", driver, 1);
        const bool started = sdl->init_subsystem(SDL_INIT_VIDEO) == 0;
        if (!driver_chosen) ::unsetenv("SDL_VIDEODRIVER");
        if (started) {
            surface_ = sdl->set_video_mode(WIDTH, HEIGHT, BITS_PER_PIXEL, 0);
            if (surface_ && surface_->format->BytesPerPixel == 4) return true;
            surface_ = nullptr;
        }
        std::snprintf(reason, sizeof reason, "%s", sdl->get_error());
        sdl->quit_subsystem(SDL_INIT_VIDEO);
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
    library_->quit_subsystem(SDL_INIT_VIDEO);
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
    library_->flip(surface_);
}

// Keys in the window are not the guest's (its keyboard is the console); the
// close button ends the run as the user asked.
void Display::pump_events(MachineState& m) {
    SDL_Event event;
    while (library_->poll_event(&event)) {
        if (event.type == SDL_QUIT) {
            m.stop_requested = true;
            m.stop_status = 0;
        }
    }
}

void Display::render(const MachineState& m) {
    if (SDL_MUSTLOCK(surface_) && library_->lock_surface(surface_) != 0) return;
    const uint32_t page = (m.port_space[PORT_DISPLAY_PAGE] & PAGE_SELECT_BIT) ? PAGE_1_BASE : PAGE_0_BASE;
    uint8_t* pixels = static_cast<uint8_t*>(surface_->pixels);
    for (uint32_t row = 0; row < HEIGHT; ++row) {
        const uint8_t* frame = m.guest_ram + page + BANK_BYTES * (row % 4) + ROW_BYTES * (row / 4);
        uint8_t* line = pixels + static_cast<size_t>(row) * surface_->pitch;
        for (uint32_t column = 0; column < ROW_BYTES; ++column)
            std::memcpy(line + 32 * column, expanded_[frame[column]].data(), 32);
    }
    if (SDL_MUSTLOCK(surface_)) library_->unlock_surface(surface_);
}

}  // namespace tabula
