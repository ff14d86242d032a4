// Runs a program of the build (argv, no shell) and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct program_result {
    int status;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

program_result run_program(const std::vector<std::string>& args);

// A fresh directory for one test, removed with everything in it.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> entries() const;
};
