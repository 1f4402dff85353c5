// The image files behind the disk slots. An image is opened read-write and
// never created; a read-only file or folder still boots, read-only. One
// emulator at a time may write an image: the writer holds an exclusive
// flock, and a second emulator falls back to read-only. Disk positions are
// 64-bit, and transfers loop until the whole count has moved, so a guest
// write that returned is in the kernel and survives the process being killed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devices/host_layer.h"

namespace tabula {
namespace {

constexpr uint32_t BIOS_MINIMUM_BYTES = TABLE_DIRECTORY_ADDRESS - BIOS_LOAD_ADDRESS + 4 * CACHED_TABLES;
constexpr uint64_t SECTOR_BYTES = uint64_t{1} << SECTOR_SHIFT;
// AX:CX holds 32 bits of sectors: 2^41 bytes and beyond cannot be counted.
constexpr uint64_t COUNTABLE_BYTES = uint64_t{1} << (32 + SECTOR_SHIFT);

bool is_read_only_refusal(int error) { return error == EACCES || error == EROFS || error == EPERM; }

int open_read_only(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY); }

// Fails with EWOULDBLOCK when another process holds the image. A file
// system without locks does not stop the guest.
bool take_writer_lock(int descriptor) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
    return errno != EWOULDBLOCK;
}

}  // namespace

void host_message(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "tabula: %s\n", line);
}

const char* role_name(ImageRole role) {
    switch (role) {
    case ImageRole::BIOS:
        return "BIOS image";
    case ImageRole::FLOPPY:
        return "floppy image";
    case ImageRole::HARD_DISK:
        return "hard disk image";
    }
    return "image";
}

ImageFile& DiskImages::open(ImageRole role, const char* path) {
    ImageFile& image = slot(role);
    image = ImageFile{};
    image.role = role;
    image.path = path;
    const char* what = role_name(role);
    // A missing floppy or hard disk leaves the guest without it; a missing
    // BIOS ends the run, and the caller says so.
    const char* consequence = role == ImageRole::BIOS ? "" : "; the guest runs without it";

    int descriptor = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0 && is_read_only_refusal(errno)) {
        descriptor = open_read_only(path);
        image.read_only = descriptor >= 0;
    }
    if (descriptor < 0 && errno == EISDIR) {
        host_message("%s %s is a directory%s", what, path, consequence);
        image.descriptor = -1;
        return image;
    }
    if (descriptor < 0) {
        host_message("cannot open %s %s: %s%s", what, path, std::strerror(errno), consequence);
        image.descriptor = -1;
        return image;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        host_message("%s %s is a directory%s", what, path, consequence);
        image.descriptor = -1;
        return image;
    }
    if (!image.read_only && role != ImageRole::BIOS) {
        if (take_writer_lock(descriptor)) {
            image.lock_held = true;
        } else {
            ::close(descriptor);
            descriptor = open_read_only(path);
            if (descriptor < 0) {
                host_message("cannot open %s %s: %s%s", what, path, std::strerror(errno), consequence);
                image.descriptor = -1;
                return image;
            }
            image.read_only = true;
            image.write_warning_given = true;
            host_message("%s %s is in use by another emulator; opened read-only, guest writes to it will fail", what,
                         path);
        }
    }
    if (image.read_only && role != ImageRole::BIOS && !image.write_warning_given) {
        image.write_warning_given = true;
        host_message("%s %s is read-only; guest writes to it will fail", what, path);
    }
    image.descriptor = descriptor;
    if (role != ImageRole::BIOS) {
        off_t end = ::lseek(descriptor, 0, SEEK_END);
        if (end > 0) warn_about_odd_size(image, static_cast<uint64_t>(end));
    }
    return image;
}

ImageFile& DiskImages::adopt_standard_input() {
    ImageFile& image = slot(ImageRole::BIOS);
    image = ImageFile{};
    image.path = "from standard input";
    return image;
}

void DiskImages::warn_about_odd_size(const ImageFile& image, uint64_t bytes) {
    if (bytes % SECTOR_BYTES != 0)
        host_message("%s %s is %llu bytes, not a whole number of 512-byte sectors", role_name(image.role),
                     image.path.c_str(), static_cast<unsigned long long>(bytes));
    if (image.role == ImageRole::HARD_DISK && bytes >= COUNTABLE_BYTES)
        host_message("%s %s is larger than the guest can count; it sees 4294967295 sectors", role_name(image.role),
                     image.path.c_str());
}

uint64_t DiskImages::hard_disk_bytes() {
    const ImageFile& image = slot(ImageRole::HARD_DISK);
    if (image.descriptor <= 0) return 0;
    off_t end = ::lseek(image.descriptor, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

ImageFile* DiskImages::find(int32_t descriptor) {
    for (ImageFile& image : files_)
        if (image.descriptor == descriptor && descriptor > 0) return &image;
    return nullptr;
}

// Descriptor 0 is a slot whose image was not given, never standard input.
bool DiskImages::seek(int32_t descriptor, uint64_t position) {
    if (!find(descriptor) || position > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::lseek(descriptor, static_cast<off_t>(position), SEEK_SET) >= 0;
}

int32_t DiskImages::read(int32_t descriptor, uint8_t* buffer, uint32_t count) {
    if (!find(descriptor)) return -1;
    uint32_t moved = 0;
    while (moved < count) {
        ssize_t got = ::read(descriptor, buffer + moved, count - moved);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return moved ? static_cast<int32_t>(moved) : -1;
        if (got == 0) break;
        moved += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(moved);
}

int32_t DiskImages::write(int32_t descriptor, const uint8_t* buffer, uint32_t count) {
    ImageFile* image = find(descriptor);
    if (!image) return -1;
    const char* what = role_name(image->role);
    if (image->read_only) {
        if (!image->write_warning_given) {
            image->write_warning_given = true;
            host_message("%s %s is read-only; guest writes to it fail", what, image->path.c_str());
        }
        return -1;
    }
    if (!image->lock_held) {
        if (!take_writer_lock(descriptor)) {
            if (!image->write_warning_given) {
                image->write_warning_given = true;
                host_message("%s %s is in use by another emulator; guest writes to it fail", what,
                             image->path.c_str());
            }
            return -1;
        }
        image->lock_held = true;
    }
    uint32_t moved = 0;
    while (moved < count) {
        ssize_t put = ::write(descriptor, buffer + moved, count - moved);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (!image->write_warning_given) {
                image->write_warning_given = true;
                host_message("writing %s %s failed: %s", what, image->path.c_str(),
                             put < 0 ? std::strerror(errno) : "nothing written");
            }
            return moved ? static_cast<int32_t>(moved) : -1;
        }
        moved += static_cast<uint32_t>(put);
    }
    return static_cast<int32_t>(moved);
}

DiskImages::~DiskImages() {
    for (const ImageFile& image : files_)
        if (image.descriptor > 0) ::close(image.descriptor);
}

int64_t load_bios_image(const ImageFile& image, uint8_t* buffer, uint64_t capacity) {
    const bool from_file = image.descriptor > 0;
    const int descriptor = from_file ? image.descriptor : 0;
    uint64_t loaded = 0;
    while (loaded < capacity) {
        ssize_t got = from_file ? ::pread(descriptor, buffer + loaded, capacity - loaded, static_cast<off_t>(loaded))
                                : ::read(descriptor, buffer + loaded, capacity - loaded);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            host_message("cannot read BIOS image %s: %s", image.path.c_str(), std::strerror(errno));
            return -1;
        }
        if (got == 0) break;
        loaded += static_cast<uint64_t>(got);
    }
    if (loaded == 0) {
        host_message("BIOS image %s is empty", image.path.c_str());
        return -1;
    }
    // Execution starts at its first byte, and the tables are found through
    // the directory at offset 3: an image that ends before the directory's
    // last entry can only run into bytes it does not have.
    if (loaded < BIOS_MINIMUM_BYTES) {
        host_message("BIOS image %s is %llu byte%s long; it must hold at least the jump and the table directory "
                     "(%u bytes)",
                     image.path.c_str(), static_cast<unsigned long long>(loaded), loaded == 1 ? "" : "s",
                     BIOS_MINIMUM_BYTES);
        return -1;
    }
    // What standard input holds past the image is the guest's keyboard, so
    // only a file is checked for more.
    uint8_t more = 0;
    if (from_file && loaded == capacity && ::pread(descriptor, &more, 1, static_cast<off_t>(capacity)) == 1)
        host_message("BIOS image %s is longer than %llu bytes; the rest is not loaded", image.path.c_str(),
                     static_cast<unsigned long long>(capacity));
    return static_cast<int64_t>(loaded);
}

}  // namespace tabula
