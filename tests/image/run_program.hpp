// Runs a program of the build (argv, no shell) and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct program_result {
    int status;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Unprivileged: when the tests run as root, the program runs as nobody, so
// that permissions it would override as root take effect.
program_result run_program(const std::vector<std::string>& args, bool unprivileged = false);

// The user an unprivileged program runs as when the tests run as root.
constexpr unsigned nobody_id = 65534;

// A fresh directory for one test, removed with everything in it.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> entries() const;
};
