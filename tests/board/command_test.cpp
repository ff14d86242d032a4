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

// Each test spawns the real program through run_board, which sends the child's two output streams
// to files in a fresh temporary directory, waits for it to end and returns exit status and texts
// by value. The tests then compare these with tables of argument lists and expected texts, so a
// new case is usually one more table row. Runs share no state, since each one has its own
// directory and removes it afterwards. The expected messages are matched literally, so rewording
// the program's output means changing them here too.
extern char** environ;

namespace {

// A status of -1 means there was no normal exit: the directory or the child could not be created,
// or a signal ended the child. An exit status lies in 0-255, so the two can't be confused.
struct command_result {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that can't be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the command's stdout goes: a file that is read back, a full
// device, or nowhere (closed).
enum class stdout_to { file, full_device, closed };

// Runs norvane-board with `args` (argv, no shell), output captured in files.
command_result run_board(const std::vector<std::string>& args, stdout_to out = stdout_to::file) {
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
    switch (out) {
    case stdout_to::file:
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    case stdout_to::full_device:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    case stdout_to::closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    }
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
    // Both spellings of --limit are covered. Instructions are 4 bytes long, so 5 of them from
    // 0x80001000 end at 0x80001014, and 1 ends at 0x80001004.
    const command_case cases[] = {
        {{program_path("mini_boot")}, 0, "",
         "kernel entered at 0x80001000 a0=0xa0a0a0a0 a1=0xa1a1a1a1 a2=0xa2a2a2a2 a3=0xa3a3a3a3 sp=0x00000000; "
         "kernel halted at 0x80001000"},
        {{"--stop", "kernel", program_path("mini_boot")}, 0, "", "kernel entered at 0x80001000"},
        {{"--stop", "boot_main", program_path("mini_boot")}, 0, "", "boot_main entered at 0x80001040"},
        {{program_path("hello")}, 3, "hi\n", "loader halted at 0x8000101c"},
        {{program_path("bad_access_1")}, 4, "", "error: 1-byte device store to 0xbe000c00 at pc 0x80001004"},
        {{"--limit", "5", program_path("observe")}, 5, "", "instruction limit reached at 0x80001014; 5 instructions"},
        {{"--limit=1", program_path("observe")}, 5, "", "instruction limit reached at 0x80001004; 1 instructions"},
        {{program_path("faults_7")}, 4, "", "error: reserved instruction (RI) at pc 0x80001010; 4 instructions"},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const command_result r = run_board(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // The prefix is joined to the expected text, so the summary must start with it directly;
        // whatever follows is free.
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
        // rfind with position 0 can match only at the very start, which makes this a "begins with"
        // test; the reason after the path is left open.
        EXPECT_EQ(r.err.rfind(std::string("norvane-board: ") + odd + ": ", 0), 0u) << r.err;
    }

    // The first element names its type because the loop can't deduce one from nested braces alone.
    // It is also the run with no arguments.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--a0", "zero", program_path("hello")},
                                                 {"--stop", "later", program_path("hello")},
                                                 {"--frobnicate", program_path("hello")}}) {
        r = run_board(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("norvane-board"), std::string::npos) << r.err;
    }
}

// Numbers are decimal or 0x-hexadecimal, never octal; options take
// --opt=value and --opt value, and -- ends them. The register dump of a
// fault shows what arrived.
TEST(Command, OptionValuesReachTheRegisters) {
    // "010" tells decimal from octal: it must arrive as 10, shown as 0000000a, where octal would
    // give 8.
    const command_result r = run_board({"--a0=010", "--a1", "0x10", "--a2=0X2a", "--status", "0x1000ff00", "--",
                                        program_path("bad_access_1")});
    EXPECT_EQ(r.status, 4) << r.err;
    // The newlines at both ends pin the whole dump line, column spacing included.
    EXPECT_NE(r.err.find("\n    pc 80001004      hi 00000000      lo 00000000  status 1000ff00\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n    a0 0000000a      a1 00000010      a2 0000002a      a3 00000000\n"), std::string::npos)
        << r.err;
}

TEST(Command, UsageErrorsSayWhatWasWrongThenTheUsage) {
    const std::string image = program_path("hello");
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    // This wording is for 32-bit values, so 4294967296 (2^32) is the first one refused; --limit
    // takes 64 bits and has its own text with a larger maximum.
    const std::string number = "is not a number (decimal or 0x-hexadecimal, at most 4294967295)";
    const usage_case cases[] = {
        {{"--a0", "010x", image}, "--a0: '010x' " + number},
        {{"--a3=-1", image}, "--a3: '-1' " + number},
        {{"--fill", "0x", image}, "--fill: '0x' " + number},
        {{"--entry", "4294967296", image}, "--entry: '4294967296' " + number},
        {{"--limit", "18446744073709551616", image},
         "--limit: '18446744073709551616' is not a number (decimal or 0x-hexadecimal, at most 18446744073709551615)"},
        {{"--stop", "later", image}, "--stop: 'later' is not boot_main, kernel or none"},
        {{"--frobnicate", image}, "unknown option '--frobnicate'"},
        {{"-x", image}, "unknown option '-x'"},
        {{image, "--busy-reads"}, "option '--busy-reads' needs a value"},
        {{}, "no boot image given"},
        {{image, image}, "one boot image only: '" + image + "' is one too many"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.message);
        const command_result r = run_board(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The whole of stderr is compared, so any extra line fails the case.
        EXPECT_EQ(r.err, "norvane-board: " + c.message +
                             "\nusage: norvane-board [OPTION]... IMAGE\nTry 'norvane-board --help' for more "
                             "information.\n");
    }
}

// The console (and the help text) are the command's output: when stdout
// cannot take them, the command says so and fails, whatever the run did,
// after the summary that stderr still shows.
TEST(Command, StdoutThatCannotBeWrittenIsAnError) {
    const std::string full = "norvane-board: write error on stdout: No space left on device\n";
    const std::string closed = "norvane-board: write error on stdout: Bad file descriptor\n";
    struct stdout_case {
        std::vector<std::string> args;
        stdout_to out;
        std::string last_line;
    };
    const stdout_case cases[] = {
        {{program_path("hello")}, stdout_to::full_device, full},
        {{program_path("hello")}, stdout_to::closed, closed},
        {{"--help"}, stdout_to::full_device, full},
        {{"--help"}, stdout_to::closed, closed},
    };
    for (const stdout_case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.out == stdout_to::closed ? " closed" : " full"));
        const command_result r = run_board(c.args, c.out);
        EXPECT_EQ(r.status, 4);
        ASSERT_GE(r.err.size(), c.last_line.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.last_line.size()), c.last_line) << r.err;
        if (c.args[0] != "--help") {
            EXPECT_NE(r.err.find("norvane-board: loader halted at "), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.last_line);
        }
    }
}

TEST(Command, HelpDescribesEveryOptionWithItsDefault) {
    for (const char* ask : {"--help", "-h"}) {
        SCOPED_TRACE(ask);
        const command_result r = run_board({ask});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: norvane-board [OPTION]... IMAGE\n", 0), 0u) << r.out;
        // One line for each option, with its default.
        for (const char* option : {"--a0 ", "--status ", "--load-addr ", "--entry ", "--fill ", "--busy-reads ",
                                   "--stop ", "--limit ", "--trace-cache "}) {
            // The leading newline and two spaces find the option's own line, not a mention
            // elsewhere, and the trailing space rules out longer names. ASSERT stops here because
            // npos + 1 wraps to 0 and the next step would examine the first line instead.
            const std::size_t at = r.out.find(std::string("\n  ") + option);
            ASSERT_NE(at, std::string::npos) << option;
            // `at` is the newline before the option's line: with at = 10 and the next newline at
            // 50, this takes 39 characters, 11 to 49.
            const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
            EXPECT_NE(line.find("(default"), std::string::npos) << line;
        }
        EXPECT_NE(r.out.find("(default 20000000000)"), std::string::npos);
        EXPECT_NE(r.out.find("RAM 0x80000000-0x84c02fff"), std::string::npos);
        EXPECT_NE(r.out.find("5 the instruction limit was reached"), std::string::npos);
    }
}

} // namespace
