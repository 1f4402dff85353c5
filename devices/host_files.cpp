// The image files behind the disk slots. A floppy or hard disk image is
// opened read-write and never created; a read-only file or folder still
// boots, read-only. One emulator at a time may write an image: the writer
// holds an exclusive flock, and a second emulator falls back to read-only.
// The BIOS image is only ever read, by any number of emulators. An image keeps the
// size it had at start: transfers stop at its end, so no guest can lengthen
// a file. Positions are 64-bit, and transfers loop until the whole count has
// moved, so a guest write that returned is in the kernel and survives the
// process being killed. Every short transfer says why, and the first of each
// kind per image is told on stderr.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The kinds of trouble told once per image.
enum ImageWarning : uint8_t {
    WARNED_REFUSED = 1,
    WARNED_PAST_END = 2,
    WARNED_SHRUNK = 4,
    WARNED_READ_FAILED = 8,
    WARNED_WRITE_FAILED = 16,
};

bool is_read_only_refusal(int error) { return error == EACCES || error == EROFS || error == EPERM; }

// A floppy or hard disk image, opened without waiting on a FIFO (which is
// refused once fstat shows what it is), then made blocking again.
int open_image(const char* path, int access) {
    const int descriptor = ::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor >= 0) ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

// Fails with EWOULDBLOCK when another process holds the image. A file
// system without locks does not stop the guest.
bool take_writer_lock(int descriptor) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
    return errno != EWOULDBLOCK;
}

// What a file that is no disk image is, for the message that says so.
const char* kind_of_file(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

// True the first time an image meets a kind of trouble, which is then told.
bool first_warning(ImageFile& image, ImageWarning kind) {
    if (image.warnings_given & kind) return false;
    image.warnings_given |= kind;
    return true;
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
    case ImageRole::BIOS: return "BIOS image";
    case ImageRole::FLOPPY: return "floppy image";
    case ImageRole::HARD_DISK: return "hard disk image";
    }
    return "image";
}

ImageFile& DiskImages::refuse(ImageFile& image, int descriptor, const char* reason) {
    if (descriptor >= 0) ::close(descriptor);
    // A missing floppy or hard disk leaves the guest without it; a missing
    // BIOS ends the run, and the caller says so.
    host_message("%s %s %s%s", role_name(image.role), image.path.c_str(), reason,
                 image.role == ImageRole::BIOS ? "" : "; the guest runs without it");
    image.descriptor = -1;
    return image;
}

ImageFile& DiskImages::open(ImageRole role, const char* path) {
    ImageFile& image = slot(role);
    image = ImageFile{};
    image.role = role;
    image.path = path;
    char reason[512];

    // The BIOS image is only read: the guest's writes to it fail. Opening
    // it waits for a FIFO's writer.
    int descriptor = role == ImageRole::BIOS ? -1 : open_image(path, O_RDWR);
    if (role == ImageRole::BIOS || (descriptor < 0 && is_read_only_refusal(errno))) {
        descriptor =
            role == ImageRole::BIOS ? ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY) : open_image(path, O_RDONLY);
        image.read_only = true;
    }
    if (descriptor < 0 && errno == EISDIR) return refuse(image, -1, "is a directory");
    if (descriptor < 0) {
        std::snprintf(reason, sizeof reason, "cannot be opened: %s", std::strerror(errno));
        return refuse(image, -1, reason);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        std::snprintf(reason, sizeof reason, "cannot be examined: %s", std::strerror(errno));
        return refuse(image, descriptor, reason);
    }
    if (S_ISDIR(status.st_mode)) return refuse(image, descriptor, "is a directory");
    if (role == ImageRole::BIOS) {
        // A pipe, FIFO or device is read once, as a stream.
        image.descriptor = descriptor;
        image.stream = !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
        const off_t end = image.stream ? 0 : ::lseek(descriptor, 0, SEEK_END);
        image.size = end > 0 ? static_cast<uint64_t>(end) : 0;
        return image;
    }
    // Only a file or a block device has sectors to seek to.
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
        std::snprintf(reason, sizeof reason, "is %s, not a disk image", kind_of_file(status.st_mode));
        return refuse(image, descriptor, reason);
    }
    image.device = status.st_dev;
    image.inode = status.st_ino;
    // Two drives on one file would each overwrite what the other's DOS has
    // in its buffers.
    const ImageFile& other = slot(role == ImageRole::FLOPPY ? ImageRole::HARD_DISK : ImageRole::FLOPPY);
    if (other.descriptor > 0 && other.device == image.device && other.inode == image.inode) {
        std::snprintf(reason, sizeof reason, "is the same file as %s %s", role_name(other.role), other.path.c_str());
        return refuse(image, descriptor, reason);
    }
    const off_t end = ::lseek(descriptor, 0, SEEK_END);
    if (end <= 0) return refuse(image, descriptor, end == 0 ? "is empty" : "has no size that can be read");
    image.size = static_cast<uint64_t>(end);
    const char* what = role_name(role);
    if (!image.read_only && !take_writer_lock(descriptor)) {
        ::close(descriptor);
        descriptor = open_image(path, O_RDONLY);
        if (descriptor < 0) {
            std::snprintf(reason, sizeof reason, "cannot be opened: %s", std::strerror(errno));
            return refuse(image, -1, reason);
        }
        image.read_only = true;
        if (first_warning(image, WARNED_REFUSED))
            host_message("%s %s is in use by another emulator; opened read-only, guest writes to it will fail", what,
                         path);
    }
    if (image.read_only && first_warning(image, WARNED_REFUSED))
        host_message("%s %s is read-only; guest writes to it will fail", what, path);
    image.descriptor = descriptor;
    warn_about_odd_size(image);
    return image;
}

ImageFile& DiskImages::adopt_standard_input() {
    ImageFile& image = slot(ImageRole::BIOS);
    image = ImageFile{};
    image.path = "from standard input";
    image.read_only = true;
    image.stream = true;
    return image;
}

void DiskImages::warn_about_odd_size(const ImageFile& image) {
    if (image.size % SECTOR_BYTES != 0)
        host_message("%s %s is %llu bytes, not a whole number of 512-byte sectors", role_name(image.role),
                     image.path.c_str(), static_cast<unsigned long long>(image.size));
    if (image.role == ImageRole::HARD_DISK && image.size >= COUNTABLE_BYTES)
        host_message("%s %s is larger than the guest can count; it sees 4294967295 sectors", role_name(image.role),
                     image.path.c_str());
}

uint64_t DiskImages::hard_disk_bytes() {
    const ImageFile& image = slot(ImageRole::HARD_DISK);
    return image.descriptor > 0 ? image.size : 0;
}

// Descriptor 0 is a slot whose image was not given, never standard input.
ImageFile* DiskImages::find(int32_t descriptor) {
    for (ImageFile& image : files_)
        if (image.descriptor == descriptor && descriptor > 0) return &image;
    return nullptr;
}

// Reads inside the size at start. A range beyond it is how a guest finds an
// image's size, so it is no trouble to tell; an image that has become
// shorter since the start is.
DiskTransfer DiskImages::read(int32_t descriptor, uint64_t position, uint8_t* buffer, uint32_t count) {
    ImageFile* image = find(descriptor);
    if (!image) return {0, DiskFault::NO_IMAGE};
    if (count == 0) return {0, DiskFault::NONE};
    if (position >= image->size) return {0, DiskFault::PAST_END};
    const uint32_t inside = static_cast<uint32_t>(std::min<uint64_t>(count, image->size - position));
    const char* what = role_name(image->role);
    uint32_t moved = 0;
    while (moved < inside) {
        ssize_t got = ::pread(descriptor, buffer + moved, inside - moved, static_cast<off_t>(position + moved));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (first_warning(*image, WARNED_READ_FAILED))
                host_message("reading %s %s failed: %s; the guest sees a disk error", what, image->path.c_str(),
                             std::strerror(errno));
            return {moved, DiskFault::FAILED};
        }
        if (got == 0) {
            if (first_warning(*image, WARNED_SHRUNK))
                host_message("%s %s has become shorter while the guest runs; reads past its end fail", what,
                             image->path.c_str());
            return {moved, DiskFault::PAST_END};
        }
        moved += static_cast<uint32_t>(got);
    }
    return {moved, moved < count ? DiskFault::PAST_END : DiskFault::NONE};
}

// Writes inside the size at start; of a failed write, only the bytes the
// host took count as moved.
DiskTransfer DiskImages::write(int32_t descriptor, uint64_t position, const uint8_t* buffer, uint32_t count) {
    ImageFile* image = find(descriptor);
    if (!image) return {0, DiskFault::NO_IMAGE};
    if (count == 0) return {0, DiskFault::NONE};
    const char* what = role_name(image->role);
    if (image->read_only) {
        // A read-only floppy or hard disk was told of when it was opened.
        if (image->role == ImageRole::BIOS && first_warning(*image, WARNED_REFUSED))
            host_message("the guest tried to write BIOS image %s, which is only ever read; the write failed",
                         image->path.c_str());
        return {0, DiskFault::REFUSED};
    }
    const uint32_t inside =
        position >= image->size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, image->size - position));
    uint32_t moved = 0;
    while (moved < inside) {
        ssize_t put = ::pwrite(descriptor, buffer + moved, inside - moved, static_cast<off_t>(position + moved));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (first_warning(*image, WARNED_WRITE_FAILED))
                host_message("writing %s %s failed: %s; the guest sees a disk error", what, image->path.c_str(),
                             put < 0 ? std::strerror(errno) : "nothing written");
            return {moved, DiskFault::FAILED};
        }
        moved += static_cast<uint32_t>(put);
    }
    if (moved < count) {
        if (first_warning(*image, WARNED_PAST_END))
            host_message("the guest wrote past the end of %s %s, which keeps its size; those bytes were refused", what,
                         image->path.c_str());
        return {moved, DiskFault::PAST_END};
    }
    return {moved, DiskFault::NONE};
}

DiskImages::~DiskImages() {
    for (const ImageFile& image : files_)
        if (image.descriptor > 0) ::close(image.descriptor);
}

int64_t load_bios_image(ImageFile& image, uint8_t* buffer, uint64_t capacity) {
    // Standard input (slot 0), or the BIOS file's own descriptor.
    const int descriptor = image.descriptor > 0 ? image.descriptor : STDIN_FILENO;
    uint64_t loaded = 0;
    while (loaded < capacity) {
        ssize_t got = image.stream
                          ? ::read(descriptor, buffer + loaded, capacity - loaded)
                          : ::pread(descriptor, buffer + loaded, capacity - loaded, static_cast<off_t>(loaded));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            host_message("cannot read BIOS image %s: %s", image.path.c_str(), std::strerror(errno));
            return -1;
        }
        if (got == 0) break;
        loaded += static_cast<uint64_t>(got);
    }
    // What was read from a stream cannot be read again: slot 2 has no image.
    if (image.stream && image.descriptor > 0) {
        ::close(image.descriptor);
        image.descriptor = 0;
    }
    if (loaded == 0) {
        host_message("BIOS image %s is empty", image.path.c_str());
        return -1;
    }
    // Execution starts at its first byte, and the tables are found through
    // the directory at offset 3: an image that ends before the directory's
    // last entry can only run into bytes it does not have.
    if (loaded < BIOS_MINIMUM_BYTES) {
        host_message(
            "BIOS image %s is %llu byte%s long; it must hold at least the jump and the table directory "
            "(%u bytes)",
            image.path.c_str(), static_cast<unsigned long long>(loaded), loaded == 1 ? "" : "s", BIOS_MINIMUM_BYTES);
        return -1;
    }
    // A stream is read no further than the most bytes: on standard input
    // what follows is the guest's keyboard. A file is checked for more.
    if (!image.stream && image.size > capacity)
        host_message("BIOS image %s is longer than %llu bytes; the rest is not loaded", image.path.c_str(),
                     static_cast<unsigned long long>(capacity));
    return static_cast<int64_t>(loaded);
}

}  // namespace tabula
