// The board's test programs (built by tests/board/CMakeLists.txt) and a
// one-call way to run one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/board.hpp"

inline std::string program_path(const std::string& name) {
    return std::string(BOARD_PROGRAMS_DIR) + "/" + name + ".elf";
}

struct program_run {
    std::unique_ptr<board::machine> machine;
    board::run_result result;
};

inline program_run run_program(const std::string& name, const board::config& cfg = {}) {
    std::string why;
    program_run r;
    r.machine = board::load_file(program_path(name), cfg, why);
    if (!r.machine) {
        ADD_FAILURE() << name << ": " << why;
        return r;
    }
    r.result = r.machine->run();
    return r;
}
