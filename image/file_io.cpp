/*
 * Wraps POSIX descriptors in whole-file operations that resume after EINTR and short transfers.
 * write_file opens the file and hands its descriptor to write_all, which reports through errno;
 * write_file and read_whole_file turn errno into text in why.
 */
#include "image/file_io.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

std::string directory_of(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

bool write_all(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // No progress and no error would loop forever, so it becomes EIO, which also gives callers
        // an errno to report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

read_status read_whole_file(const std::string& path, size_t max_size, std::vector<uint8_t>& data,
                            std::string& why) {
    data.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = strerror(errno);
        return read_status::cannot_open;
    }
    struct stat st;
    // The size only saves reallocations; the loop below finds the real end, so a failed fstat or a
    // changing file does no harm.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_size)
        data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    while (data.size() <= max_size) {
        // Asks for one byte past the limit at most: with max_size 10 and 8 bytes held, it wants 3,
        // and an 11th byte proves the input too large.
        const size_t want = std::min(sizeof buf, max_size + 1 - data.size());
        const ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = strerror(errno);
            close(fd);
            return read_status::cannot_read;
        }
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    return data.size() > max_size ? read_status::too_large : read_status::ok;
}

bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& why) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    const bool ok = write_all(fd, data);
    if (!ok)
        why = strerror(errno);
    // close runs even after a failed write, but its error is reported only if the write succeeded,
    // so the first reason is kept.
    if (close(fd) != 0 && ok) {
        why = strerror(errno);
        return false;
    }
    return ok;
}
