/*
 * Resolves the output name to the path that will really be replaced, and only looks: nothing is
 * created or changed here. stat splits the work: an existing file must be regular and gets its
 * real path and identity, while an absent name is traced through dangling links. Both ways meet at
 * the directory check. The recorded identity later lets the caller recognise its own input under
 * another name.
 */
#include "image/output_target.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
        if (lstat(path.c_str(), &st) != 0) {
            // ENOENT also covers a missing parent directory; that case passes here and fails at
            // the directory check in resolve_output.
            if (errno != ENOENT) {
                why = strerror(errno);
                return false;
            }
            end = path;
            return true;
        }
        // stat has just found nothing behind this chain, so a name that exists and is no link must
        // have appeared since.
        if (!S_ISLNK(st.st_mode)) {
            why = "changed while it was looked at";
            return false;
        }
        char target[PATH_MAX];
        // readlink writes no terminator, so one byte is kept back for it.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            why = strerror(errno);
            return false;
        }
        target[n] = '\0';
        // A relative target counts from the link's own directory: /a/b pointing to c leads to
        // /a/c.
        path = target[0] == '/' ? std::string(target) : directory_of(path) + "/" + target;
    }
    why = strerror(ELOOP);
    return false;
}

} // namespace

bool resolve_output(const std::string& given, output_target& out, std::string& why) {
    // Clears exists, which stays false for an absent output and keeps is_same_file from comparing
    // identities.
    out = {};
    struct stat st;
    if (stat(given.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            why = std::string("is ") + kind_of(st.st_mode) +
                  ", not a regular file: name a regular file or a new file for the boot image";
            return false;
        }
        // A rename over a symbolic link would replace the link itself, so the path of the file
        // behind it is needed. With a null buffer realpath allocates the result, freed below.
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
    // Creating and renaming need write and search permission on the directory, even when the
    // output exists. AT_EACCESS tests the effective user, as the later file calls do.
    if (faccessat(AT_FDCWD, out.dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        why = "cannot create the boot image's temporary file in the directory " + out.dir + ": " +
              strerror(errno) + " (the image is written there, then renamed over the output)";
        return false;
    }
    return true;
}

bool is_same_file(const output_target& out, dev_t dev, ino_t ino) {
    // Device and inode together also match hard links, which a comparison of paths would miss.
    return out.exists && out.dev == dev && out.ino == ino;
}
