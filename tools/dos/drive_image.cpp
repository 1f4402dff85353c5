/*
 * Sizes a partitioned FAT disk image for a folder tree, fills it, and later copies its contents
 * out again. The shape is chosen first from an estimate of the space the tree takes, and the same
 * shape then drives the partition table and the mkfs.fat options, so the three must agree. Both
 * directions end by comparing a listing of the drive with the tree, since a tool's success alone
 * does not show that every name arrived unchanged.
 */
#include "tools/dos/drive_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "tools/dos/child_process.h"
#include "tools/dos/dos_names.h"

namespace tabula::dos {
namespace {

constexpr uint64_t LEAST_DEFAULT_ROOM = 32ull << 20;
constexpr uint32_t DIRECTORY_ENTRY_BYTES = 32;
constexpr uint32_t FAT16_MOST_CLUSTERS = 65000;  // below the format's limit of 65524
constexpr uint32_t FAT16_LEAST_SECTORS = 4400;   // room for the format's 4085 clusters and more
constexpr uint32_t FAT12_MOST_CLUSTERS = 4000;   // below the format's limit of 4084

const std::vector<std::string> MTOOLS_ENVIRONMENT = {
    "MTOOLS_SKIP_CHECK=1",  // the image is ours; its geometry need not match a floppy's
    "MTOOLS_NO_VFAT=1",     // DOS names only: no long-name entries beside them
};

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Needs at least one cylinder, or the partition's sector count would wrap below zero. Dividing all
// its sectors by the cluster size slightly overstates the clusters, which errs toward larger ones.
// The largest drive, 1024 cylinders, has 1032129 sectors: clusters double up to 16 sectors, giving
// 64508 of them.
DriveShape shape_for(uint32_t cylinders, size_t root_names) {
    DriveShape shape;
    shape.cylinders = cylinders;
    const uint64_t sectors = shape.partition_sectors();
    shape.cluster_sectors = 1;
    if (sectors < FAT16_LEAST_SECTORS) {
        shape.fat_bits = 12;
        while (sectors / shape.cluster_sectors > FAT12_MOST_CLUSTERS) shape.cluster_sectors *= 2;
    } else {
        shape.fat_bits = 16;
        while (sectors / shape.cluster_sectors > FAT16_MOST_CLUSTERS) shape.cluster_sectors *= 2;
    }
    // Room at the root for as many names again as the folder has there.
    shape.root_entries = static_cast<uint32_t>(std::clamp<uint64_t>(round_up(root_names * 2, 16), 512, 16384));
    return shape;
}

struct Footprint {
    uint64_t data_sectors = 0;    // files and folders
    uint64_t system_sectors = 0;  // boot sector, FATs, root folder
};

// Estimates the sectors the tree would take in this shape. Files and folders are rounded up to
// whole clusters, so the same tree can take more room on a larger drive. The root's own names are
// not charged as data, because FAT12 and FAT16 keep the root folder in a fixed area.
Footprint footprint(const FolderTree& tree, const DriveShape& shape) {
    Footprint used;
    const uint64_t cluster_bytes = shape.cluster_sectors * SECTOR_BYTES;
    std::map<std::string, uint64_t> names_in_folder;
    for (const FolderEntry& entry : tree.entries) {
        ++names_in_folder[parent_of(entry.path)];
        if (!entry.folder) {
            used.data_sectors += round_up(static_cast<uint64_t>(entry.state.size), cluster_bytes) / SECTOR_BYTES;
        }
    }
    // A second pass, since a folder's size depends on how many names it holds. An empty folder
    // still takes a cluster for its two own entries, while an empty file takes none.
    for (const FolderEntry& entry : tree.entries) {
        if (!entry.folder) continue;
        const uint64_t bytes = (names_in_folder[entry.path] + 2) * DIRECTORY_ENTRY_BYTES;  // with . and ..
        used.data_sectors += round_up(bytes, cluster_bytes) / SECTOR_BYTES;
    }
    // The FAT's first two entries are reserved, hence the 2. For 64508 clusters of 16 bits this
    // makes 129020 bytes, or 252 sectors for each of the two copies.
    const uint64_t clusters = shape.partition_sectors() / shape.cluster_sectors + 2;
    const uint64_t fat_sectors =
        round_up(clusters * static_cast<uint64_t>(shape.fat_bits) / 8, SECTOR_BYTES) / SECTOR_BYTES;
    used.system_sectors =
        shape.cluster_sectors + 2 * fat_sectors + shape.root_entries * DIRECTORY_ENTRY_BYTES / SECTOR_BYTES;
    return used;
}

bool fits(const FolderTree& tree, const DriveShape& shape) {
    const Footprint used = footprint(tree, shape);
    return used.data_sectors + used.system_sectors <= shape.partition_sectors();
}

std::string mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// The partition table: one FAT partition over the whole disk but the first track.
std::array<uint8_t, SECTOR_BYTES> partition_table(const DriveShape& shape) {
    std::array<uint8_t, SECTOR_BYTES> sector{};
    // Packs a sector number into the table's three bytes. Sectors count from 1 and use the low six
    // bits of the second byte; the top two bits hold bits 8 and 9 of the cylinder. Sector 63
    // becomes head 1, sector 1, cylinder 0; the last sector of 1024 cylinders becomes 15, 0xFF,
    // 0xFF.
    auto cylinder_head_sector = [](uint64_t lba, uint8_t* out) {
        const uint64_t cylinder = lba / CYLINDER_SECTORS;
        const uint64_t head = lba % CYLINDER_SECTORS / 63;
        const uint64_t index = lba % 63 + 1;
        out[0] = static_cast<uint8_t>(head);
        out[1] = static_cast<uint8_t>(index | ((cylinder >> 2) & 0xC0));
        out[2] = static_cast<uint8_t>(cylinder & 0xFF);
    };
    uint8_t* entry = sector.data() + 446;
    const uint64_t first = PARTITION_START_SECTOR;
    const uint64_t count = shape.partition_sectors();
    cylinder_head_sector(first, entry + 1);
    // The type must match the FAT: 0x01 is FAT12, 0x04 is FAT16 ending within the first 65536
    // sectors, 0x06 is larger FAT16. The change falls between 65 cylinders (65520 sectors) and 66
    // (66528).
    entry[4] = shape.fat_bits == 12 ? 0x01 : (first + count < 65536 ? 0x04 : 0x06);
    cylinder_head_sector(first + count - 1, entry + 5);
    // Start and length are stored low byte first, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<uint8_t>(first >> (8 * i));
        entry[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

ToolRun mtools(const std::vector<std::string>& arguments, const std::function<void()>& while_waiting) {
    return run_tool(arguments, MTOOLS_ENVIRONMENT, while_waiting);
}

// Every name on the drive, upper case, folders with a '/' after them; empty
// with `why` when the drive cannot be read.
std::optional<std::set<std::string>> drive_names(const std::string& image, const std::function<void()>& while_waiting,
                                                 std::string& why) {
    const ToolRun run = mtools({"mdir", "-/", "-b", "-a", "-i", mtools_partition(image), "::/"}, while_waiting);
    // An empty drive lists nothing and ends with status 1, saying nothing
    // or that it found nothing.
    const bool empty = run.status == 1 && run.output.empty() &&
                       (run.errors.empty() || run.errors.find("File \"::/\" not found") != std::string::npos);
    if (run.status != 0 && !empty) {
        why = run.failure();
        return std::nullopt;
    }
    std::set<std::string> names;
    size_t start = 0;
    // Takes the last line even without a newline. "::/SRC/" becomes "SRC/"; the bare root and
    // lines without the prefix are passed over.
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos) end = run.output.size();
        std::string line = run.output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("::/", 0) == 0 && line.size() > 3) names.insert(dos_upper(line.substr(3)));
        start = end + 1;
    }
    return names;
}

// The '/' after folders matches the drive's listing, so a file that turned into a folder counts as
// a difference.
std::set<std::string> tree_names(const FolderTree& tree) {
    std::set<std::string> names;
    for (const FolderEntry& entry : tree.entries) names.insert(entry.dos_path + (entry.folder ? "/" : ""));
    return names;
}

std::string differences(const std::set<std::string>& wanted, const std::set<std::string>& found) {
    std::string text;
    for (const std::string& name : wanted) {
        if (!found.count(name)) text += "\n  missing: " + name;
    }
    for (const std::string& name : found) {
        if (!wanted.count(name)) text += "\n  unexpected: " + name;
    }
    return text;
}

}  // namespace

bool run_mtools(const std::vector<std::string>& arguments, const std::function<void()>& while_waiting,
                std::string& why) {
    const ToolRun run = mtools(arguments, while_waiting);
    if (run.status != 0) why = pending_signal() != 0 ? "interrupted" : run.failure();
    return run.status == 0;
}

// The offset is in bytes: 63 sectors of 512 give "@@32256" after the image's path.
std::string mtools_partition(const std::string& image) {
    return image + "@@" + std::to_string(PARTITION_START_SECTOR * SECTOR_BYTES);
}

std::optional<DriveShape> shape_drive(const FolderTree& tree, uint64_t requested, std::string& why) {
    size_t root_names = 0;
    for (const FolderEntry& entry : tree.entries) root_names += entry.path.find('/') == std::string::npos;
    // Checked before the rounding below, so the cylinder count stays within 1024 and fits its
    // type.
    if (requested > MOST_CYLINDERS * CYLINDER_BYTES) {
        why = "a drive holds at most " + mebibytes(MOST_CYLINDERS * CYLINDER_BYTES);
        return std::nullopt;
    }
    uint32_t cylinders =
        static_cast<uint32_t>(std::max<uint64_t>(1, round_up(requested, CYLINDER_BYTES) / CYLINDER_BYTES));
    if (requested == 0) {
        // Grows until the room left is as much as the files take, and at least the least default.
        for (int round = 0; round < 16; ++round) {
            const DriveShape shape = shape_for(cylinders, root_names);
            const Footprint used = footprint(tree, shape);
            const uint64_t room = std::max(used.data_sectors * SECTOR_BYTES, LEAST_DEFAULT_ROOM);
            const uint64_t wanted =
                (used.data_sectors + used.system_sectors + PARTITION_START_SECTOR) * SECTOR_BYTES + room;
            const uint32_t next = static_cast<uint32_t>(
                std::clamp<uint64_t>(round_up(wanted, CYLINDER_BYTES) / CYLINDER_BYTES, 1, MOST_CYLINDERS));
            if (next <= cylinders) break;
            cylinders = next;
        }
    }
    const DriveShape shape = shape_for(cylinders, root_names);
    // Tests the files without the spare room, so a default drive held at the largest size is still
    // accepted if they just fit.
    if (!fits(tree, shape)) {
        const Footprint used = footprint(tree, shape);
        why = "the folder's files take " + mebibytes((used.data_sectors + used.system_sectors) * SECTOR_BYTES) +
              " on a drive of " + mebibytes(shape.bytes()) +
              (requested ? "; give a larger --disk"
                         : ", more than the largest drive (" + mebibytes(MOST_CYLINDERS * CYLINDER_BYTES) + ") holds");
        return std::nullopt;
    }
    return shape;
}

// Once the image is created, a failure at a later step returns with the file still in place.
bool build_drive(const std::string& image, const DriveShape& shape, const std::string& folder, const FolderTree& tree,
                 const std::function<void()>& while_waiting, std::string& why) {
    const int descriptor = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        why = image + ": " + std::strerror(errno);
        return false;
    }
    const auto table = partition_table(shape);
    // The file gets its full length first, reading as zeros, so that mkfs.fat finds the whole
    // partition there.
    const bool written = ::ftruncate(descriptor, static_cast<off_t>(shape.bytes())) == 0 &&
                         ::pwrite(descriptor, table.data(), table.size(), 0) == static_cast<ssize_t>(table.size());
    // Kept because close may change errno.
    const int saved_errno = errno;
    ::close(descriptor);
    if (!written) {
        why = image + ": " + std::strerror(saved_errno);
        return false;
    }
    // mkfs.fat takes the size in blocks of 1024 bytes, hence the half; a partition's sector count
    // is always odd, so its last sector stays outside the file system. The -h value records the
    // sectors before the partition in the boot sector, where DOS looks for it.
    if (!run_mtools(
            {"mkfs.fat", "-F", std::to_string(shape.fat_bits), "-s", std::to_string(shape.cluster_sectors), "-r",
             std::to_string(shape.root_entries), "-h", std::to_string(PARTITION_START_SECTOR), "-g", "16/63",
             "--offset", std::to_string(PARTITION_START_SECTOR), image, std::to_string(shape.partition_sectors() / 2)},
            while_waiting, why)) {
        return false;
    }
    // One copy of every name at the root, with what is below them; paths
    // that start with '/' can never be read as options or DOS drives.
    std::vector<std::string> copy = {"mcopy", "-s", "-m", "-Q", "-i", mtools_partition(image)};
    std::vector<std::string> read_only = {"mattrib", "+r", "-i", mtools_partition(image)};
    for (const FolderEntry& entry : tree.entries) {
        if (entry.path.find('/') == std::string::npos) copy.push_back(folder + "/" + entry.path);
        if (!entry.folder && !(entry.state.mode & S_IWUSR)) read_only.push_back("::/" + entry.dos_path);
    }
    copy.push_back("::/");
    // Seven words are the command with its target and four below the command without names; either
    // tool is run just when it has something to work on.
    if (copy.size() > 7 && !run_mtools(copy, while_waiting, why)) return false;
    if (read_only.size() > 4 && !run_mtools(read_only, while_waiting, why)) return false;

    // Catches names that mcopy changed, and names that appeared in the host folder after the tree
    // was read, since whole folders are copied.
    const auto found = drive_names(image, while_waiting, why);
    if (!found) return false;
    const std::string unlike = differences(tree_names(tree), *found);
    if (!unlike.empty()) {
        why = "the drive did not take the folder's names as they are:" + unlike;
        return false;
    }
    return true;
}

bool unpack_drive(const std::string& image, const std::string& into, const std::function<void()>& while_waiting,
                  FolderTree& tree, std::string& why) {
    // Listed before copying, both as the measure for what arrives and because an empty drive gives
    // the pattern below nothing to match.
    const auto listed = drive_names(image, while_waiting, why);
    if (!listed) return false;
    tree = FolderTree{};
    if (listed->empty()) return true;
    if (!run_mtools({"mcopy", "-s", "-m", "-n", "-Q", "-i", mtools_partition(image), "::/*", into + "/"}, while_waiting,
                    why)) {
        return false;
    }
    const int folder = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        why = into + ": " + std::strerror(errno);
        return false;
    }
    tree = read_folder_tree(folder, NameRule::HOST);
    ::close(folder);
    // Here the drive is the wanted side: "missing" means a name on it that did not arrive. Trouble
    // in reading the staging folder fails the unpacking too, even when all names agree.
    const std::string unlike = differences(*listed, tree_names(tree));
    if (!unlike.empty() || !tree.problems.empty()) {
        why = "the drive's files could not all be read back:" + unlike;
        for (const std::string& problem : tree.problems) why += "\n  " + problem;
        return false;
    }
    return true;
}

}  // namespace tabula::dos
