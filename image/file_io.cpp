/*
 * Reads and writes whole files with POSIX calls, retrying interrupted reads and writes and
 * carrying on after short ones. An operation that fails puts the cause in why and returns false.
 * write_file truncates its target and writes in place, while replace_file fills a temporary file
 * first and renames it; both push their bytes through write_all.
 */
#include "image/file_io.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace {

std::string error_text() { return strerror(errno); }

bool write_all(int fd, std::span<const uint8_t> data, std::string& why) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = error_text();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string directory_of(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& why, size_t max_size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = error_text();
        return false;
    }
    data.clear();
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_size)
        data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    // The bound allows one byte beyond max_size, so success can still mean too large an input:
    // with max_size 100000, full reads take 65536 and then 34465 bytes and stop at 100001.
    // max_size itself must be below SIZE_MAX.
    while (data.size() <= max_size) {
        const size_t want = std::min(sizeof buf, max_size + 1 - data.size());
        const ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = error_text();
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    return true;
}

bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& why) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = error_text();
        return false;
    }
    const bool ok = write_all(fd, data, why);
    // A delayed write error may surface only at close; after a failed write the earlier reason is
    // kept.
    if (close(fd) != 0 && ok) {
        why = error_text();
        return false;
    }
    return ok;
}

bool replace_file(const std::string& path, std::span<const uint8_t> data, std::string& why) {
    // A replaced file keeps its permission bits, as one truncated by cp or a
    // compiler would; a new one gets what an ordinary create gives.
    struct stat old;
    const bool replacing = lstat(path.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) {
        why = "is not a regular file, so it is not replaced";
        return false;
    }
    mode_t mode;
    if (replacing) {
        mode = old.st_mode & 0777;
    } else {
        // umask returns the old mask only while setting a new one, and the mask is process-wide,
        // so no other thread should create files between these two calls. A mask of 022 gives
        // 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // rename works only within one file system, hence the name beside path; mkstemp replaces the
    // X's in temp, so later steps use the real name.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        why = "cannot create a temporary file in the directory " + directory_of(path) + ": " + error_text();
        return false;
    }
    // mkstemp creates the file private.
    bool ok = fchmod(fd, mode) == 0;
    if (!ok)
        why = error_text();
    ok = ok && write_all(fd, data, why);
    if (close(fd) != 0 && ok) {
        why = error_text();
        ok = false;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        why = error_text();
        ok = false;
    }
    if (!ok)
        unlink(temp.c_str());
    return ok;
}
