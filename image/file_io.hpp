// Whole-file reads and writes for the host tools; failures come back as the
// reason (the system's error text).
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

// The directory a file of this path lies in: "." for a bare name.
std::string directory_of(const std::string& path);

enum class read_status {
    ok,           // data holds the whole file, at most max_size bytes
    cannot_open,  // why: the system's error text
    cannot_read,  // why: the system's error text
    too_large,    // more than max_size bytes: data holds the first max_size + 1
};

// Reads at most max_size + 1 bytes, so that a caller can tell an input that
// is too large, also one without end such as a device, without reading it all.
read_status read_whole_file(const std::string& path, size_t max_size, std::vector<uint8_t>& data,
                            std::string& why);

// Creates or truncates the file (mode 0644 less the umask) and writes it
// whole; false with the reason when any write or the close fails.
bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& why);

// Writes all of data to fd, retrying short writes; false with errno set.
bool write_all(int fd, std::span<const uint8_t> data);
