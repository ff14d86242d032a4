// norvane-board as a command: console on stdout, the summary and refusals on
// stderr, and an exit status that tells how the run ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "programs.hpp"

extern char** environ;

namespace {

struct command_result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs norvane-board with `args` (argv, no shell), output captured in files.
command_result run_board(const std::vector<std::string>& args) {
    char dir_template[] = "/tmp/board-command-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    EXPECT_NE(dir, nullptr);
    if (!dir) {
        return {};
    }
    const std::string out_path = std::string(dir) + "/out";
    const std::string err_path = std::string(dir) + "/err";

    std::vector<std::string> all{NORVANE_BOARD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    command_result r;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir);
    return r;
}

TEST(Command, ExitStatusAndSummaryTellHowTheRunEnded) {
    struct command_case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* summary;  // a part of the summary line
    };
    const command_case cases[] = {
        {{program_path("mini_boot")}, 0, "",
         "kernel entered at 0x80001000 a0=0xa0a0a0a0 a1=0xa1a1a1a1 a2=0xa2a2a2a2 a3=0xa3a3a3a3 sp=0x00000000; "
         "kernel halted at 0x80001000"},
        {{"--stop", "kernel", program_path("mini_boot")}, 0, "", "kernel entered at 0x80001000"},
        {{"--stop", "boot_main", program_path("mini_boot")}, 0, "", "boot_main entered at 0x80001040"},
        {{program_path("hello")}, 2, "hi\n", "loader halted at 0x8000101c"},
        {{program_path("bad_access_1")}, 3, "", "error: 1-byte device store to 0xbe000c00 at pc 0x80001004"},
        {{"--limit", "5", program_path("observe")}, 4, "", "instruction limit reached"},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const command_result r = run_board(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(std::string("norvane-board: ") + c.summary), std::string::npos) << r.err;
    }
}

TEST(Command, RefusedImageAndBadUsageFailWithAMessage) {
    char not_elf_template[] = "/tmp/board-not-elf-XXXXXX";
    const int fd = mkstemp(not_elf_template);
    ASSERT_GE(fd, 0);
    const std::string not_elf = not_elf_template;
    ASSERT_EQ(write(fd, "not an image\n", 13), 13);
    close(fd);
    command_result r = run_board({not_elf});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "norvane-board: " + not_elf + ": not an ELF file\n");
    EXPECT_TRUE(r.out.empty());
    unlink(not_elf.c_str());

    // Not a file the board could read as an image: refused, not a crash.
    for (const char* odd : {"/tmp", "/dev/zero"}) {
        r = run_board({odd});
        EXPECT_EQ(r.status, 1) << odd;
        EXPECT_EQ(r.err.rfind(std::string("norvane-board: ") + odd + ": ", 0), 0u) << r.err;
    }

    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--a0", "zero", program_path("hello")},
                                                 {"--stop", "later", program_path("hello")},
                                                 {"--frobnicate", program_path("hello")}}) {
        r = run_board(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("norvane-board"), std::string::npos) << r.err;
    }
}

} // namespace
