// Where a boot image goes: the path the user named, resolved and checked
// before any work, so that no device, FIFO, socket or directory is ever
// replaced and a refusal comes before the long compression.
#pragma once

#include <sys/types.h>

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
// existing file that is not a regular one (through symbolic links too), or
// when its directory does not let a file be created in it.
bool resolve_output(const std::string& given, output_target& out, std::string& why);

// The existing output is the file of this identity, however either was named.
bool is_same_file(const output_target& out, dev_t dev, ino_t ino);
