/*
 * Brings what DOS did to a staged copy of a folder back to the host folder. The Planner compares
 * the trees from before and after DOS ran with what the host holds now, and turns differences into
 * changes or refusals without writing anything. apply_copy_back then works in two stages: it
 * writes new contents under temporary names, and only when that has worked for every file does it
 * remove entries, make folders and rename files into place. Versions are checked again just before
 * a file is replaced or removed.
 */
#include "tools/dos/copy_back.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "tools/dos/dos_names.h"

namespace tabula::dos {
namespace {

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

size_t depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

bool has_upper_case(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}
bool has_lower_case(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string lower_case(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// What the host folder holds now, looked up as DOS compares names.
struct HostNow {
    bool exists = false;
    bool folder = false;
    std::string name;  // as the host spells it
    FileState state;
};

// The host folder as planning sees it. A folder is listed once and the list is kept, while at()
// takes an entry's state afresh. A name added after the first listing is therefore not seen here
// and is left to the checks in apply_copy_back.
class HostFolderNow {
public:
    explicit HostFolderNow(int root) : root_(root) {}

    // Finds an entry by its DOS name, whatever its case on the host. Links are not followed, so a
    // link to a folder counts as something other than a folder. A name that has gone since the
    // listing leaves `exists` false.
    HostNow at(const std::string& folder, const std::string& dos_name) {
        HostNow now;
        const auto& names = listing(folder);
        const auto found = names.find(dos_upper(dos_name));
        if (found == names.end()) return now;
        now.name = found->second;
        const int inner = open_folder(root_, folder);
        struct stat info {};
        if (inner >= 0 && ::fstatat(inner, now.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            now.exists = true;
            now.folder = S_ISDIR(info.st_mode);
            now.state = file_state(info);
        }
        if (inner >= 0) ::close(inner);
        return now;
    }

    // Upper-case name -> the host's name, for everything in a folder now.
    const std::map<std::string, std::string>& listing(const std::string& folder) {
        auto [entry, fresh] = listings_.try_emplace(folder);
        if (fresh) {
            const int inner = open_folder(root_, folder);
            if (inner >= 0) {
                // emplace keeps the first of two host names that are the same in upper case, such
                // as Readme and README.
                for (const std::string& name : folder_names(inner)) entry->second.emplace(dos_upper(name), name);
                ::close(inner);
            }
        }
        return entry->second;
    }

private:
    int root_;
    std::map<std::string, std::map<std::string, std::string>> listings_;
};

// Holds pointers into both trees, so they must outlive it. plan() moves the finished plan out, so
// an object is good for one call.
class Planner {
public:
    Planner(int folder, const FolderTree& before, const FolderTree& after) : folder_(folder), host_(folder) {
        for (const FolderEntry& entry : before.entries) {
            before_[entry.dos_path] = &entry;
            before_paths_.insert(entry.path);
            std::string& seen = case_seen_[parent_of(entry.path)];
            if (has_upper_case(name_of(entry.path))) seen += 'U';
            if (has_lower_case(name_of(entry.path))) seen += 'l';
        }
        for (const FolderEntry& entry : after.entries) after_[entry.dos_path] = &entry;
    }

    CopyBackPlan plan() {
        std::set<std::string> dos_paths;
        for (const auto& [path, entry] : before_) dos_paths.insert(path);
        for (const auto& [path, entry] : after_) dos_paths.insert(path);
        // Sorted, every folder comes before what it holds.
        for (const std::string& dos_path : dos_paths) {
            const FolderEntry* was = find(before_, dos_path);
            const FolderEntry* is = find(after_, dos_path);
            // A folder missing from the map gives an empty string, which joined() reads as the
            // root. Entries below a removed folder get that too, but they take their path from
            // `was`.
            const std::string host_folder = host_of_folder_[parent_of(dos_path)];
            const std::string path = was ? was->path : joined(host_folder, host_case(host_folder, name_of(dos_path)));
            if (was && is && was->folder == is->folder) {
                if (was->folder) {
                    host_of_folder_[dos_path] = path;
                } else {
                    changed_file(*was, *is);
                }
                continue;
            }
            // A file that became a folder, or the reverse, passes through both calls with the same
            // host path. apply_copy_back does removals first, so the name is free when the new
            // entry is made.
            if (was) removed(*was);
            if (is) created(*is, host_folder, path, was);
        }
        return std::move(plan_);
    }

private:
    static const FolderEntry* find(const std::map<std::string, const FolderEntry*>& entries, const std::string& path) {
        const auto found = entries.find(path);
        return found == entries.end() ? nullptr : found->second;
    }

    void refuse(const std::string& path, const std::string& why) { plan_.refusals.push_back(path + ": " + why); }

    // A new name follows the case of the names in its host folder; a new
    // folder's names follow its parent's.
    std::string host_case(const std::string& host_folder, const std::string& name) {
        // With readme.txt and src in the folder only 'l' is seen, so NEW.TXT becomes new.txt; a
        // Makefile beside them adds 'U' and the name stays in upper case. A folder without
        // recorded names asks its parent, up to the root.
        std::string folder = host_folder;
        while (!case_seen_.count(folder) && !folder.empty()) folder = parent_of(folder);
        const std::string& seen = case_seen_[folder];
        const bool lower = seen.find('l') != std::string::npos && seen.find('U') == std::string::npos;
        return lower ? lower_case(dos_upper(name)) : dos_upper(name);
    }

    // A file that cannot be read counts as different, so doubt ends in a refusal.
    bool same_contents(const FolderEntry& staged_file, const std::string& host_path) {
        uint64_t digest = 0;
        return digest_file(folder_, host_path, digest) && digest == staged_file.digest;
    }

    void changed_file(const FolderEntry& was, const FolderEntry& is) {
        // Only contents count: a new time or mode alone is not carried back.
        if (is.digest == was.digest && is.state.size == was.state.size) return;
        const HostNow now = host_.at(parent_of(was.path), name_of(was.path));
        // A plain overwrite needs the file to be there, still a file, spelled the same and in the
        // version DOS started from. Failing that, nothing is planned if the host already has the
        // contents DOS wrote, and the change is refused if not.
        if (now.exists && !now.folder && now.name == name_of(was.path) && same_version(now.state, was.state)) {
            if (!(was.state.mode & S_IWUSR)) {
                refuse(was.path, "DOS changed it, but it is read-only on the host");
                return;
            }
            plan_.changes.push_back({Change::Kind::WRITE_FILE, was.path, is.path, true, now.state});
        } else if (!(now.exists && !now.folder && same_contents(is, was.path))) {
            refuse(was.path, now.exists ? "changed on the host while DOS ran, and DOS changed it too"
                                        : "removed on the host while DOS ran, and DOS changed it");
        }
    }

    void removed(const FolderEntry& was) {
        const HostNow now = host_.at(parent_of(was.path), name_of(was.path));
        // A name the host now spells in another case counts as gone too and is left alone.
        if (!now.exists || now.name != name_of(was.path)) return;  // gone on the host as well
        if (was.folder) {
            if (!now.folder) {
                refuse(was.path, "DOS removed this folder, but the host has put a file there");
                return;
            }
            // Names that were there before DOS ran are dealt with as entries of their own; only a
            // name absent from that tree stops the folder's removal.
            for (const auto& [upper, name] : host_.listing(was.path)) {
                if (!before_paths_.count(joined(was.path, name))) {
                    refuse(joined(was.path, name), "added on the host while DOS ran, in a folder DOS removed");
                    return;
                }
            }
            plan_.changes.push_back({Change::Kind::REMOVE_FOLDER, was.path, "", false, now.state});
            return;
        }
        if (now.folder || !same_version(now.state, was.state)) {
            refuse(was.path, "changed on the host while DOS ran, and DOS removed it");
        } else if (!(was.state.mode & S_IWUSR)) {
            refuse(was.path, "DOS removed it, but it is read-only on the host");
        } else {
            plan_.changes.push_back({Change::Kind::REMOVE_FILE, was.path, "", false, now.state});
        }
    }

    void created(const FolderEntry& is, const std::string& host_folder, const std::string& path,
                 const FolderEntry* replaced) {
        const HostNow now = host_.at(host_folder, name_of(path));
        // What stands there is the entry DOS replaced, which goes first.
        const bool taken = now.exists && !(replaced && now.name == name_of(replaced->path));
        if (is.folder) {
            if (taken && now.folder) {
                // Both sides made the folder, so the two are merged: what DOS put in it goes under
                // the host's spelling.
                host_of_folder_[is.dos_path] = joined(host_folder, now.name);
                return;
            }
            // Recorded even when the folder is refused, because the entries below it come later
            // and look up their host path here.
            host_of_folder_[is.dos_path] = path;
            if (taken) {
                refuse(joined(host_folder, now.name), "created on the host while DOS ran, and DOS made a folder of it");
            } else {
                plan_.changes.push_back({Change::Kind::MAKE_FOLDER, path, "", false, {}});
            }
            return;
        }
        if (taken) {
            if (!now.folder && same_contents(is, joined(host_folder, now.name))) return;
            refuse(joined(host_folder, now.name), "created on the host while DOS ran, and DOS wrote it too");
            return;
        }
        // With `replaces` false the final rename will not overwrite, which covers a file that
        // turns up on the host after planning.
        plan_.changes.push_back({Change::Kind::WRITE_FILE, path, is.path, false, {}});
    }

    int folder_;
    HostFolderNow host_;
    std::map<std::string, const FolderEntry*> before_, after_;
    std::set<std::string> before_paths_;
    std::map<std::string, std::string> case_seen_;       // host folder -> 'U' and 'l' for the cases its names use
    std::map<std::string, std::string> host_of_folder_;  // DOS path -> host path, of folders
    CopyBackPlan plan_;
};

std::string temporary_name() {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) random = static_cast<uint64_t>(::getpid()) << 20;
    char name[48];
    std::snprintf(name, sizeof name, ".tabula-dos-%016llx", static_cast<unsigned long long>(random));
    return name;
}

// A file's new contents, written under a temporary name in the nearest
// folder that exists now (its own, or where its new folder will be made).
struct Prepared {
    // Points into the caller's list of changes; apply_copy_back finds the prepared file again by
    // this address.
    const Change* change;
    std::string folder;
    // Empty once there is no temporary file left to delete; discard skips such an entry.
    std::string name;
};

bool copy_contents(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(to, buffer + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return false;
            done += wrote;
        }
    }
}

std::string failure(const std::string& path, int error) { return path + ": " + std::strerror(error); }

bool prepare(int root, int staged, const Change& change, Prepared& prepared, std::string& why) {
    std::string folder = parent_of(change.path);
    int inner = open_folder(root, folder);
    // For a new file A/B/C.TXT with only A on the host, the temporary file goes into A, as B is
    // made only in the second stage. Keeping it near its goal matters because a rename cannot
    // cross file systems.
    while (inner < 0 && !folder.empty()) {
        folder = parent_of(folder);
        inner = open_folder(root, folder);
    }
    if (inner < 0) {
        why = failure(folder.empty() ? "." : folder, errno);
        return false;
    }
    const int staged_folder = open_folder(staged, parent_of(change.staged_path));
    const int source =
        staged_folder >= 0 ? ::openat(staged_folder, name_of(change.staged_path).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (staged_folder >= 0) ::close(staged_folder);
    if (source < 0) {
        why = failure(change.staged_path, errno);
        ::close(inner);
        return false;
    }
    prepared = {&change, folder, temporary_name()};
    // A replacement keeps the permission bits of the file it replaces; a new file gets 0666 less
    // the umask.
    const mode_t mode = change.replaces ? (change.expected.mode & 07777) : 0666;
    // O_EXCL makes this fail when the name is taken, so an existing file or link is never written
    // through.
    const int target =
        ::openat(inner, prepared.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    bool written = target >= 0 && copy_contents(source, target);
    // Saved at once, as the calls below may overwrite errno.
    int error = errno;
    struct stat staged_info {};
    // Gives the file the staged copy's modification time. This has to follow the last write, which
    // would change the time again.
    if (written && ::fstat(source, &staged_info) == 0) {
        const struct timespec times[2] = {staged_info.st_mtim, staged_info.st_mtim};
        ::futimens(target, times);
    }
    if (written && change.replaces) {
        // The mode exactly (not through the umask), and the owner when we may.
        ::fchmod(target, mode);
        if (::geteuid() == 0 && ::fchown(target, change.expected.owner, change.expected.group) != 0) {
            // the file stays ours, as a copy we make would
        }
    }
    // Some file systems report a failed write only at close, so an error here still makes the
    // whole file count as unwritten.
    if (target >= 0 && ::close(target) != 0 && written) {
        written = false;
        error = errno;
    }
    ::close(source);
    if (!written) {
        why = "cannot write " + (target < 0 ? failure(folder.empty() ? "in the folder" : "in " + folder, error)
                                            : failure(change.path, error));
        // The caller discards only files that were prepared in full, so a failed one must remove
        // its own temporary file.
        if (target >= 0) ::unlinkat(inner, prepared.name.c_str(), 0);
        prepared.name.clear();
    }
    ::close(inner);
    return written;
}

void discard(int root, const std::vector<Prepared>& prepared) {
    for (const Prepared& file : prepared) {
        if (file.name.empty()) continue;
        const int inner = open_folder(root, file.folder);
        if (inner >= 0) {
            ::unlinkat(inner, file.name.c_str(), 0);
            ::close(inner);
        }
    }
}

// Puts a prepared file in place: over the file it replaces, if that is
// still the version the plan saw, or where nothing is.
int put_in_place(int root, const Prepared& file) {
    const Change& change = *file.change;
    const int from = open_folder(root, file.folder);
    const int to = open_folder(root, parent_of(change.path));
    int error = 0;
    const std::string name = name_of(change.path);
    if (from < 0 || to < 0) {
        error = errno;
    } else if (change.replaces) {
        struct stat info {};
        if (::fstatat(to, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_version(file_state(info), change.expected)) {
            // EEXIST stands for any mismatch, a vanished file included; apply_copy_back words it
            // as a change on the host.
            error = EEXIST;
        } else if (::renameat(from, file.name.c_str(), to, name.c_str()) != 0) {
            error = errno;
        }
    } else if (::renameat2(from, file.name.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        // A file system without the no-replace rename: a link cannot replace either.
        if (error == EINVAL && ::linkat(from, file.name.c_str(), to, name.c_str(), 0) == 0) {
            ::unlinkat(from, file.name.c_str(), 0);
            error = 0;
        }
    }
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    return error;
}

}  // namespace

CopyBackPlan plan_copy_back(int folder, const FolderTree& before, const FolderTree& after) {
    return Planner(folder, before, after).plan();
}

bool apply_copy_back(int folder, int staged, const std::vector<Change>& changes,
                     const std::function<void(size_t done)>& progress, std::string& why, bool& partly_done) {
    partly_done = false;
    std::vector<Prepared> prepared;
    // First stage: a full disk or an unreadable staged file shows up here, while the host's own
    // entries are still untouched, and discard clears the temporary files.
    for (const Change& change : changes) {
        if (change.kind != Change::Kind::WRITE_FILE) continue;
        Prepared file{};
        if (!prepare(folder, staged, change, file, why)) {
            discard(folder, prepared);
            return false;
        }
        prepared.push_back(file);
        // Counts files written, not changes, so removals and new folders do not move it.
        if (progress) progress(prepared.size());
    }

    std::vector<const Change*> ordered;
    for (const Change& change : changes) ordered.push_back(&change);
    // Removals first, the deepest folders before those that held them; then
    // new folders, the outermost first; then the files.
    auto rank = [](const Change* change) {
        switch (change->kind) {
        case Change::Kind::REMOVE_FILE: return 0;
        case Change::Kind::REMOVE_FOLDER: return 1;
        case Change::Kind::MAKE_FOLDER: return 2;
        case Change::Kind::WRITE_FILE: return 3;
        }
        return 3;
    };
    // Removing a folder needs it empty, so A/B (depth 1) goes before A (depth 0); making one needs
    // its parent, so that order is turned round. Files come last, when their folders stand.
    // Otherwise the plan's order is kept.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Change* a, const Change* b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        if (a->kind == Change::Kind::REMOVE_FOLDER) return depth(a->path) > depth(b->path);
        if (a->kind == Change::Kind::MAKE_FOLDER) return depth(a->path) < depth(b->path);
        return false;
    });
    size_t made = 0;
    for (const Change* change : ordered) {
        int error = 0;
        if (change->kind == Change::Kind::WRITE_FILE) {
            const auto file =
                std::find_if(prepared.begin(), prepared.end(), [&](const Prepared& p) { return p.change == change; });
            error = put_in_place(folder, *file);
            // The temporary name no longer exists, and clearing it keeps a later discard from
            // looking for it.
            if (error == 0) file->name.clear();
        } else {
            const int inner = open_folder(folder, parent_of(change->path));
            const std::string name = name_of(change->path);
            struct stat info {};
            if (inner < 0) {
                error = errno;
            } else if (change->kind == Change::Kind::MAKE_FOLDER) {
                // Fails with EEXIST if something has taken the name since planning, which gives
                // the same message as a changed file.
                if (::mkdirat(inner, name.c_str(), 0777) != 0) error = errno;
            } else if (change->kind == Change::Kind::REMOVE_FILE &&
                       (::fstatat(inner, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !same_version(file_state(info), change->expected))) {
                error = EEXIST;
            } else if (::unlinkat(inner, name.c_str(),
                                  change->kind == Change::Kind::REMOVE_FOLDER ? AT_REMOVEDIR : 0) != 0) {
                // A folder that is not empty ends here, since AT_REMOVEDIR removes only empty
                // ones; a file added meanwhile is not lost with it.
                error = errno;
            }
            if (inner >= 0) ::close(inner);
        }
        // Stops at the first failure and does not undo the changes before it; `partly_done` tells
        // the caller that some are in place.
        if (error != 0) {
            discard(folder, prepared);
            partly_done = made > 0;
            // If the third of five changes fails, the text ends with "(2 of 5 changes were made
            // before it)".
            why = (error == EEXIST ? change->path + ": changed on the host meanwhile" : failure(change->path, error)) +
                  (made > 0 ? " (" + std::to_string(made) + " of " + std::to_string(changes.size()) +
                                  " changes were made before it)"
                            : "");
            return false;
        }
        ++made;
    }
    return true;
}

}  // namespace tabula::dos
