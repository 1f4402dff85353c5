// A folder tree as tabula-dos sees it: every file and folder under a root,
// with the state each had when it was read (to tell a later change on the
// host) and a digest of each file's contents (to tell what DOS changed).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tabula::dos {

// What identifies one version of a file on the host.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    struct timespec modified {};
    struct timespec changed {};
};
FileState file_state(const struct stat& info);
bool same_version(const FileState& a, const FileState& b);

struct FolderEntry {
    std::string path;      // relative to the root, '/' between names, as on the host
    std::string dos_path;  // the same in upper case: how DOS names it
    bool folder = false;
    FileState state;
    uint64_t digest = 0;  // of a file's contents
};

struct FolderTree {
    std::vector<FolderEntry> entries;   // every folder before what it holds
    std::vector<std::string> problems;  // "path: why", for what cannot be read or (on a DOS drive) held
    uint64_t file_bytes = 0;
    size_t files = 0;
};

enum class NameRule { HOST, DOS_DRIVE };

// Reads the tree under `root` (symbolic links are not followed). With
// NameRule::DOS_DRIVE every name must fit a DOS drive; anything that does
// not is a problem, as is anything that is neither a file nor a folder.
// `progress` is called with the files and bytes read so far.
FolderTree read_folder_tree(int root, NameRule rule,
                            const std::function<void(size_t files, uint64_t bytes)>& progress = {});

// The digest read_folder_tree gives a file's contents; false if unreadable.
bool digest_file(int folder, const std::string& path, uint64_t& digest);

// The names in an open folder, sorted, without . and ..
std::vector<std::string> folder_names(int folder);

// Opens a folder below `root` without following links at any step.
int open_folder(int root, const std::string& path);

// "a/b/c" -> "a/b" (empty for a name at the root) and "c".
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

}  // namespace tabula::dos
