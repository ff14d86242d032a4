/*
 * Takes an output name from the user's argument to a finished file on disk. resolve_output turns
 * it into a link-free path, its directory and the existing file's device and inode, and refuses
 * what a rename could not replace. begin_output uses that result to create the temporary file
 * beside the output, then commit_output fills it and renames it. These two share one
 * pending_output, whose fd and temp record what its destructor must still close and unlink.
 */
#include "image/output_target.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "image/cleanup_on_signal.hpp"
#include "image/file_io.hpp"

namespace {

// As the kernel allows when it follows links itself.
constexpr int max_link_hops = 40;

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// The name a chain of symbolic links ends in when its last target does not
// exist yet: that name is created, as a compiler writing through the link would.
bool follow_to_absent(const std::string& given, std::string& end, std::string& why) {
    std::string path = given;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat st;
        // lstat looks at the link itself, so ENOENT means that this name does not exist. A missing
        // directory on the way gives ENOENT too; the faccessat in resolve_output then refuses it.
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                why = strerror(errno);
                return false;
            }
            end = path;
            return true;
        }
        // The caller's stat found nothing at the chain's end, so a name here that is no link has
        // appeared since.
        if (!S_ISLNK(st.st_mode)) {
            why = "changed while it was looked at";
            return false;
        }
        char target[PATH_MAX];
        // readlink adds no terminator, so one byte is kept back for it.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            why = strerror(errno);
            return false;
        }
        target[n] = '\0';
        // A relative target counts from the link's own directory: /a/out linking to img.bin gives
        // /a/img.bin.
        path = target[0] == '/' ? std::string(target) : directory_of(path) + "/" + target;
    }
    why = strerror(ELOOP);
    return false;
}

// Why the rename that ends the run could not replace the existing file, as
// rename(2) decides it: empty when it can.
std::string rename_refusal(const std::string& path, const struct stat& st, const std::string& dir) {
    // Opened only to read the inode flags. If the open or the ioctl fails, the flags bring no
    // refusal, and the rename in commit_output decides.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        close(fd);
        if (known && (flags & FS_IMMUTABLE_FL))
            return "is immutable (chattr +i), so it cannot be replaced: clear the flag with `chattr -i` or name "
                   "another output";
        if (known && (flags & FS_APPEND_FL))
            return "is append-only (chattr +a), so it cannot be replaced: clear the flag with `chattr -a` or name "
                   "another output";
    }
    struct stat dir_st;
    const uid_t me = geteuid();
    if (stat(dir.c_str(), &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) && me != 0 && st.st_uid != me &&
        dir_st.st_uid != me)
        return "belongs to another user and its directory " + dir +
               " is sticky (as /tmp is), so only its owner may replace it: name another output";
    return {};
}

} // namespace

bool resolve_output(const std::string& given, output_target& out, std::string& why) {
    out = {};
    struct stat st;
    if (stat(given.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            why = std::string("is ") + kind_of(st.st_mode) +
                  ", not a regular file: name a regular file or a new file for the boot image";
            return false;
        }
        // rename replaces a symbolic link instead of following it, so the path kept for
        // commit_output must have its links resolved.
        char* real = realpath(given.c_str(), nullptr);
        if (!real) {
            why = strerror(errno);
            return false;
        }
        out.path = real;
        free(real);
        out.exists = true;
        out.dev = st.st_dev;
        out.ino = st.st_ino;
    } else if (errno == ENOENT) {
        if (!follow_to_absent(given, out.path, why))
            return false;
    } else {
        why = strerror(errno);
        return false;
    }
    out.dir = directory_of(out.path);
    // AT_EACCESS asks for the effective ids, which file creation uses; the default would test the
    // real ones.
    if (faccessat(AT_FDCWD, out.dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        why = "cannot create the boot image's temporary file in the directory " + out.dir + ": " +
              strerror(errno) + " (the image is written there, then renamed over the output)";
        return false;
    }
    if (out.exists) {
        why = rename_refusal(out.path, st, out.dir);
        if (!why.empty())
            return false;
    }
    return true;
}

bool is_same_file(const output_target& out, dev_t dev, ino_t ino) {
    return out.exists && out.dev == dev && out.ino == ino;
}

// Unregistering comes last, so the temporary file stays registered until it is unlinked. After a
// commit temp is empty and nothing is unlinked.
pending_output::~pending_output() {
    if (fd >= 0)
        close(fd);
    if (!temp.empty())
        unlink(temp.c_str());
    unregister_for_cleanup(slot);
}

bool begin_output(const output_target& target, pending_output& out, std::string& why) {
    out.path = target.path;
    out.dir = target.dir;
    mode_t mode;
    struct stat old;
    if (target.exists && stat(target.path.c_str(), &old) == 0) {
        // Mode 04755 gives 0755 here; a new file under umask 022 gets 0644.
        mode = old.st_mode & 0777;
    } else {
        // umask can only be read by setting it, so the old value is put back at once.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::string temp = target.path + ".XXXXXX";
    {
        // Creation and registration share one signals_held scope: a signal between them would
        // leave a file that no cleanup knows of.
        signals_held held;
        out.fd = mkstemp(temp.data());
        if (out.fd >= 0) {
            out.temp = temp;
            out.slot = register_for_cleanup(temp, cleanup_kind::file);
        }
    }
    if (out.fd < 0) {
        why = "cannot create the boot image's temporary file " + std::filesystem::path(temp).filename().string() +
              " in the directory " + target.dir + ": " + strerror(errno);
        if (errno == ENAMETOOLONG)
            why += " (the temporary name is the output's with 7 characters more: name a shorter output)";
        return false;
    }
    // mkstemp creates the file private.
    if (fchmod(out.fd, mode) != 0) {
        why = "cannot set the permissions of the temporary file " + out.temp + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool commit_output(pending_output& out, std::span<const uint8_t> data, std::string& why) {
    bool ok = write_all(out.fd, data);
    int err = errno;
    // A write error may surface only at close, so its result counts too, but an earlier error from
    // write_all keeps its errno.
    if (close(out.fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The descriptor is gone even if close failed; -1 keeps the destructor from closing it again.
    out.fd = -1;
    if (!ok) {
        why = err == ENOSPC || err == EDQUOT ? "no space left in " + out.dir + " for the boot image"
                                             : "cannot write the boot image: " + std::string(strerror(err));
        return false;
    }
    if (rename(out.temp.c_str(), out.path.c_str()) != 0) {
        why = "cannot rename the finished image over the output: " + std::string(strerror(errno));
        return false;
    }
    // The temporary name no longer exists, so the destructor must not unlink it. On the failures
    // above it stays set and the file is removed.
    out.temp.clear();
    return true;
}
