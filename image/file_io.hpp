// Whole-file reads and writes for the image build; failures come back as the
// reason (the system's error text).
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

// The directory a file of this path lies in: "." for a bare name.
std::string directory_of(const std::string& path);

// Reads at most max_size + 1 bytes, so that a caller can tell an input that is
// too large, also one without end such as a device, without reading it all.
bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& why, size_t max_size);
bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& why);

// Writes the data under a temporary name beside path and renames it over path
// only once it is complete, so that a failure leaves no file behind. Path
// must name a regular file or nothing: anything else, a symbolic link
// included, is refused. A replaced file keeps its permission bits.
bool replace_file(const std::string& path, std::span<const uint8_t> data, std::string& why);
