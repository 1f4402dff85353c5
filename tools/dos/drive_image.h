// The hard disk image that carries a host folder into DOS and back: a
// partition table and one FAT partition from the second track on, in the
// geometry the firmware gives every hard disk (16 heads, 63 sectors a
// track). mkfs.fat makes the file system and mtools moves the files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/dos/host_folder.h"

namespace tabula::dos {

constexpr uint64_t SECTOR_BYTES = 512;
constexpr uint64_t CYLINDER_SECTORS = 16 * 63;
constexpr uint64_t CYLINDER_BYTES = CYLINDER_SECTORS * SECTOR_BYTES;
// The firmware's hard disk reaches 1024 cylinders (504 MiB).
constexpr uint32_t MOST_CYLINDERS = 1024;
constexpr uint64_t PARTITION_START_SECTOR = 63;

struct DriveShape {
    uint32_t cylinders = 0;
    uint32_t cluster_sectors = 1;
    int fat_bits = 16;
    uint32_t root_entries = 512;
    uint64_t bytes() const { return cylinders * CYLINDER_BYTES; }
    uint64_t partition_sectors() const { return cylinders * CYLINDER_SECTORS - PARTITION_START_SECTOR; }
};

// The drive for a folder tree: `requested` bytes rounded up to whole
// cylinders, or with 0 the default: as much room again as the files take,
// and at least 32 MiB. Empty, with `why`, when the files do not fit.
std::optional<DriveShape> shape_drive(const FolderTree& tree, uint64_t requested, std::string& why);

// Writes the image (which must not exist yet) with the tree under `folder`
// on it, modification times kept and files the host has read-only marked
// read-only, then checks that the drive holds exactly the tree's names.
// `while_waiting` is called about once a second while the tools work.
bool build_drive(const std::string& image, const DriveShape& shape, const std::string& folder, const FolderTree& tree,
                 const std::function<void()>& while_waiting, std::string& why);

// Copies every file and folder on the drive into the empty folder `into`,
// modification times kept, and reads what arrived there into `tree`.
bool unpack_drive(const std::string& image, const std::string& into, const std::function<void()>& while_waiting,
                  FolderTree& tree, std::string& why);

// Runs an mtools or dosfstools program to its end; false with `why` if it
// fails.
bool run_mtools(const std::vector<std::string>& arguments, const std::function<void()>& while_waiting,
                std::string& why);

// How mtools names the partition of an image.
std::string mtools_partition(const std::string& image);

}  // namespace tabula::dos
