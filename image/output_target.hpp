// Where a boot image goes: the path the user named, resolved and checked
// before any work, so that no device, FIFO, socket or directory is ever
// replaced and a refusal comes before the long compression.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <span>
#include <string>

// Invariant: path names a regular file (exists) or nothing yet, never a
// symbolic link, and dir is its directory, which the user may create files in.
struct output_target {
    std::string path;  // symbolic links followed, as cp and compilers do
    std::string dir;   // where the temporary file is written before the rename
    bool exists;
    dev_t dev;         // the existing file's identity, when it exists
    ino_t ino;
};

// False, with the reason in the user's words, when the path names an
// existing file that is not a regular one (through symbolic links too), when
// its directory does not let a file be created in it, or when the existing
// file cannot be replaced by a rename: it is immutable or append-only, or
// it belongs to another user in a sticky directory.
bool resolve_output(const std::string& given, output_target& out, std::string& why);

// The existing output is the file of this identity, however either was named.
bool is_same_file(const output_target& out, dev_t dev, ino_t ino);

// The boot image on its way: a temporary file beside the output, created
// before any long work so that a directory that will not take it is told at
// once, and renamed over the output once the image is complete. Until then
// the output is as it was; the temporary file goes when this does, and on an
// interrupt (cleanup_on_signal.hpp).
// Invariant: temp names an existing file exactly while fd is open or the
// commit has not yet renamed it.
struct pending_output {
    std::string path;  // the output
    std::string dir;
    std::string temp;  // empty once renamed or removed
    int fd = -1;
    int slot = -1;
    pending_output() = default;
    pending_output(const pending_output&) = delete;
    pending_output& operator=(const pending_output&) = delete;
    ~pending_output();
};

// A replaced file keeps its permission bits but setuid, setgid and sticky;
// a new one gets 0666 less the umask.
bool begin_output(const output_target& target, pending_output& out, std::string& why);

// Writes the image into the temporary file and renames it over the output.
bool commit_output(pending_output& out, std::span<const uint8_t> data, std::string& why);
