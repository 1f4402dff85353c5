/*
 * Writes whole files and reports failure as text in `why`. copy_image builds its copy under a
 * temporary name and renames it into place at the end, while write_new_file creates its file
 * directly and refuses an existing one.
 */
#include "tools/dos/image_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tabula::dos {

bool copy_image(const std::string& from, const std::string& to, std::string& why) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        why = from + ": " + std::strerror(errno);
        return false;
    }
    // In the same folder as `to`, so the rename stays within one file system.
    const std::string partial = to + ".part";
    const int target = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool copied = target >= 0;
    std::vector<char> block(1 << 16);
    off_t size = 0;
    while (copied) {
        const ssize_t got = ::read(source, block.data(), block.size());
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        const bool zeros = std::all_of(block.begin(), block.begin() + got, [](char c) { return c == 0; });
        // Seeking over a block of zeros writes nothing and leaves a hole, which reads back as
        // zeros.
        copied = zeros ? ::lseek(target, got, SEEK_CUR) >= 0
                       : ::write(target, block.data(), static_cast<size_t>(got)) == got;
        size += got;
    }
    // A seek alone does not lengthen a file, so an image ending in zeros would come out short
    // without this.
    copied = copied && ::ftruncate(target, size) == 0;
    // Saved before the calls to close can overwrite it.
    int error = errno;
    ::close(source);
    // Some write errors are reported only on close.
    if (target >= 0 && ::close(target) != 0 && copied) {
        copied = false;
        error = errno;
    }
    if (copied && ::rename(partial.c_str(), to.c_str()) != 0) {
        copied = false;
        error = errno;
    }
    if (!copied) {
        why = to + ": " + std::strerror(error);
        ::unlink(partial.c_str());
    }
    return copied;
}

bool write_new_file(const std::string& path, const std::string& text, std::string& why) {
    // O_EXCL makes the open fail if the name exists, even as a dangling link.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written =
        descriptor >= 0 && ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = errno;
    if (descriptor >= 0 && ::close(descriptor) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) why = path + ": " + std::strerror(error);
    return written;
}

}  // namespace tabula::dos
