/*
 * Walks a host folder through open descriptors and records each file and subfolder: its paths, its
 * state and, for files, a digest of the contents. read_folder_tree drives a TreeReader, which
 * lists a folder with folder_names, recurses into subfolders and collects trouble as text instead
 * of stopping at it. digest_file and open_folder reach a single path below a root in the same way.
 * Names found in a folder are opened relative to its descriptor with O_NOFOLLOW, so a symbolic
 * link swapped in for one of them is refused.
 */
#include "tools/dos/host_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/dos/dos_names.h"

namespace tabula::dos {
namespace {

// The root is the empty path, so names directly below it get no leading slash and every path stays
// relative.
std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// A 64-bit digest of a file's bytes, four lanes at a time so that reading
// the folder costs little more than the reads themselves. It tells versions
// of a file apart; it is no defence against someone who crafts collisions.
class ContentDigest {
public:
    void add(const unsigned char* bytes, size_t count) {
        total_ += count;
        while (count > 0) {
            // Fills the stripe before mixing it, so the result does not depend on how the reads
            // were split: with 30 bytes waiting, 5 more give 2 to this stripe and 3 to the next.
            const size_t take = std::min(count, sizeof stripe_ - filled_);
            std::memcpy(stripe_ + filled_, bytes, take);
            filled_ += take;
            bytes += take;
            count -= take;
            if (filled_ == sizeof stripe_) {
                mix_stripe();
                filled_ = 0;
            }
        }
    }

    uint64_t finish() {
        // Zero padding alone would make one zero byte and two zero bytes look alike; total_ in the
        // hash below keeps them apart. This changes the lanes, so finish may be called only once.
        std::memset(stripe_ + filled_, 0, sizeof stripe_ - filled_);
        mix_stripe();
        uint64_t hash = total_ * MULTIPLIER;
        for (uint64_t lane : lanes_) hash = step(hash ^ lane, lane);
        hash ^= hash >> 31;
        hash *= MULTIPLIER;
        return hash ^ (hash >> 29);
    }

private:
    // Both multipliers are odd, so multiplying by them modulo 2^64 maps different values to
    // different values.
    static constexpr uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
    static constexpr uint64_t SECOND_MULTIPLIER = 0xC2B2AE3D27D4EB4Full;

    static uint64_t step(uint64_t lane, uint64_t word) {
        lane += word * SECOND_MULTIPLIER;
        // Carries in a multiplication only move upwards; the rotation brings high bits down where
        // the next one can spread them.
        lane = (lane << 31) | (lane >> 33);
        return lane * MULTIPLIER;
    }

    void mix_stripe() {
        for (size_t i = 0; i < 4; ++i) {
            uint64_t word = 0;
            // Copied because the stripe need not be aligned for uint64_t. The word is in the
            // machine's byte order, so digests compare only between machines of the same order.
            std::memcpy(&word, stripe_ + 8 * i, 8);
            lanes_[i] = step(lanes_[i], word);
        }
    }

    // The lanes start apart, so the same words fed to two lanes still leave them different.
    uint64_t lanes_[4] = {1, 2, 3, 4};
    unsigned char stripe_[32] = {};
    size_t filled_ = 0;
    uint64_t total_ = 0;
};

// Reads from the descriptor's current position to the end and leaves closing it to the caller. On
// failure `digest` is not touched.
bool digest_descriptor(int descriptor, uint64_t& digest) {
    unsigned char buffer[1 << 16];
    ContentDigest content;
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        content.add(buffer, static_cast<size_t>(got));
    }
    digest = content.finish();
    return true;
}

}  // namespace

std::vector<std::string> folder_names(int folder) {
    std::vector<std::string> names;
    const int copy = ::dup(folder);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
        // A failed fdopendir does not take over the descriptor, so it is closed here; on success
        // closedir does that.
        if (copy >= 0) ::close(copy);
        return names;
    }
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    // Byte order, whatever order the file system lists in, so repeated reads of an unchanged
    // folder agree on the order of entries and on which of two clashing names counts as the
    // earlier.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

class TreeReader {
public:
    // `progress` is kept by reference and must outlive the reader.
    TreeReader(NameRule rule, const std::function<void(size_t, uint64_t)>& progress)
        : rule_(rule), progress_(progress) {}

    // Calls itself for subfolders while the parent stays open, so every level of depth holds one
    // more descriptor. `folder` itself is left for the caller to close.
    void read(int folder, const std::string& path, const std::string& dos_path) {
        std::map<std::string, std::string> dos_names;  // DOS name -> host name, in this folder
        for (const std::string& name : folder_names(folder)) {
            const std::string entry_path = joined(path, name);
            std::string dos_name = dos_upper(name);
            if (rule_ == NameRule::DOS_DRIVE) {
                std::string why;
                dos_name = dos_name_of(name, why);
                if (dos_name.empty()) {
                    // A folder refused here is not entered, so nothing below it is reported.
                    problem(entry_path, why);
                    continue;
                }
                auto [earlier, fresh] = dos_names.emplace(dos_name, name);
                // Both host names are reported, as either could be the one to rename. On a DOS
                // drive `readme` and `README`, for example, cannot stand side by side.
                if (!fresh) {
                    const std::string earlier_path = joined(path, earlier->second);
                    problem(entry_path, "is the same DOS name as " + earlier_path);
                    problem(earlier_path, "is the same DOS name as " + entry_path);
                    continue;
                }
            }
            struct stat info {};
            // Without AT_SYMLINK_NOFOLLOW a link would be described as its target and never reach
            // the S_ISLNK branch.
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                problem(entry_path, std::string("cannot be read: ") + std::strerror(errno));
                continue;
            }
            FolderEntry entry;
            entry.path = entry_path;
            entry.dos_path = joined(dos_path, dos_name);
            if (S_ISDIR(info.st_mode)) {
                const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0) {
                    problem(entry_path, std::string("cannot be read: ") + std::strerror(errno));
                    continue;
                }
                ::fstat(inner, &info);
                entry.folder = true;
                // Taken from the opened folder, not from the name looked up before, which may have
                // been replaced in between.
                entry.state = file_state(info);
                // Must come before the recursive call, which appends the folder's contents.
                tree_.entries.push_back(entry);
                read(inner, entry.path, entry.dos_path);
                ::close(inner);
            } else if (S_ISREG(info.st_mode)) {
                const int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                // The state is taken before the contents are read, so that a write during the
                // digest can show up later as a difference from the recorded times.
                if (file < 0 || ::fstat(file, &info) != 0 || !digest_descriptor(file, entry.digest)) {
                    problem(entry_path, std::string("cannot be read: ") + std::strerror(errno));
                    if (file >= 0) ::close(file);
                    continue;
                }
                ::close(file);
                entry.state = file_state(info);
                tree_.entries.push_back(entry);
                ++tree_.files;
                tree_.file_bytes += static_cast<uint64_t>(info.st_size);
                if (progress_) progress_(tree_.files, tree_.file_bytes);
            } else if (S_ISLNK(info.st_mode)) {
                problem(entry_path, "is a symbolic link (a DOS drive holds only files and folders)");
            } else {
                problem(entry_path, "is neither a file nor a folder");
            }
        }
    }

    FolderTree take() { return std::move(tree_); }

private:
    void problem(const std::string& path, const std::string& why) { tree_.problems.push_back(path + ": " + why); }

    NameRule rule_;
    const std::function<void(size_t, uint64_t)>& progress_;
    FolderTree tree_;
};

}  // namespace

FileState file_state(const struct stat& info) {
    return FileState{info.st_dev, info.st_ino, info.st_size, info.st_mode,
                     info.st_uid, info.st_gid, info.st_mtim, info.st_ctim};
}

// The change time also moves when only permissions, owner or links change, and setting the
// modification time back does not restore it, so it catches edits the other fields miss.
bool same_version(const FileState& a, const FileState& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mode == b.mode && a.owner == b.owner &&
           a.group == b.group && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

FolderTree read_folder_tree(int root, NameRule rule, const std::function<void(size_t, uint64_t)>& progress) {
    TreeReader reader(rule, progress);
    reader.read(root, "", "");
    FolderTree tree = reader.take();
    // Only the problems are sorted; the entries must keep the order of the walk, parents first.
    std::sort(tree.problems.begin(), tree.problems.end());
    return tree;
}

// Every step of `path` refuses links, the last name included. `digest` is set only when true is
// returned.
bool digest_file(int folder, const std::string& path, uint64_t& digest) {
    const int inner = open_folder(folder, parent_of(path));
    if (inner < 0) return false;
    const int file = ::openat(inner, name_of(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(inner);
    if (file < 0) return false;
    const bool read = digest_descriptor(file, digest);
    ::close(file);
    return read;
}

// The caller owns the descriptor returned, or gets -1. An empty path gives a new descriptor for
// the root itself.
int open_folder(int root, const std::string& path) {
    int folder = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (folder >= 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        // O_NOFOLLOW guards only the last name of a path, hence one open per name: for "a/b" the
        // loop opens "a" with start 0, then "b" with start 2, and ends with start 4.
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = inner;
        start = end + 1;
    }
    return folder;
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The empty result for a top-level name is what open_folder takes as the root.
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tabula::dos
