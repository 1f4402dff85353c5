// Bringing DOS's changes home after a clean end: the drive's tree, read back
// into a staging folder, against the host folder as it was read before the
// run. Files DOS created or changed are written, files and folders it
// removed are removed, and nothing the host changed in the meantime is
// overwritten. If any change cannot be made, none is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/dos/host_folder.h"

namespace tabula::dos {

struct Change {
    enum class Kind { WRITE_FILE, MAKE_FOLDER, REMOVE_FILE, REMOVE_FOLDER };
    Kind kind;
    std::string path;         // in the host folder
    std::string staged_path;  // the new contents, in the staging folder (WRITE_FILE)
    bool replaces = false;    // WRITE_FILE over the file that was there
    FileState expected;       // what is there now (a replaced or removed file)
};

struct CopyBackPlan {
    std::vector<Change> changes;
    std::vector<std::string> refusals;  // "path: why", changes that would overwrite the host's own
};

// The changes that turn `before` (read from `folder` before the run) into
// `after` (the drive's tree, read back into a staging folder), checked against what the
// folder holds now. Names DOS created take the case of the names in their
// host folder: lower case where every name there is lower case, else DOS's
// upper case.
CopyBackPlan plan_copy_back(int folder, const FolderTree& before, const FolderTree& after);

// Makes the changes: first every file is written beside its place (any
// failure there leaves the folder as it was), then all are put in place and
// the removals made. False with `why` on a failure, and `partly_done` when
// it came after some changes were made.
bool apply_copy_back(int folder, int staged, const std::vector<Change>& changes,
                     const std::function<void(size_t done)>& progress, std::string& why, bool& partly_done);

}  // namespace tabula::dos
