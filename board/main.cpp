// norvane-board: boot an image on the emulated board, console on stdout,
// a summary of the run on stderr.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.hpp"
#include "image/standard_streams.hpp"

namespace {

constexpr const char* tool = "norvane-board";

// Exit statuses: the boot went where it should, or why it did not. Usage
// errors share norvane-mkimage's status.
constexpr int exit_ok = 0;
// load_file gave no machine, so nothing ran; the reason it gave is printed on stderr.
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;
constexpr int exit_loader_halted = 3;
constexpr int exit_error = 4;
constexpr int exit_limit = 5;

// The first error writing stdout, 0 while there is none. Once it failed,
// nothing more is written there.
int stdout_error = 0;

// Runs once per console character, as cfg.on_console. Flushing each time makes the output appear
// while the board is still running and ties a write failure to the character that hit it. After a
// failure the run goes on and later characters are dropped here.
void to_stdout(uint8_t c) {
    if (stdout_error == 0 && (std::fputc(c, stdout) == EOF || std::fflush(stdout) != 0)) {
        // 0 means "no error" in stdout_error, so EIO stands in when the failed call left errno at
        // 0; otherwise the failure would be forgotten.
        stdout_error = errno ? errno : EIO;
    }
}

// The console and the help text are what the command prints on stdout: if
// they cannot be written, it fails as coreutils' commands do, whatever the
// run did. Returns `status`, or exit_error after saying why.
int with_stdout_checked(bool stdout_closed, int status) {
    // The flush brings out errors on text still buffered, and ferror those of earlier writes whose
    // result was ignored, as help() does with printf. An error already recorded by to_stdout is
    // kept, because it is the first one.
    if (stdout_error == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        stdout_error = errno ? errno : EIO;
    }
    // Overrides whatever the writes reported: a command started with stdout closed ends in
    // exit_error even if the run printed nothing.
    if (stdout_closed) {
        stdout_error = EBADF;
    }
    if (stdout_error == 0) {
        return status;
    }
    std::fprintf(stderr, "%s: write error on stdout: %s\n", tool, std::strerror(stdout_error));
    return exit_error;
}

void usage_line(FILE* to) { std::fprintf(to, "usage: %s [OPTION]... IMAGE\n", tool); }

void help() {
    usage_line(stdout);
    // Write errors are not looked at here, so the caller has to pass its status through
    // with_stdout_checked. The defaults shown are read from a fresh config, which keeps the text
    // in step with the code. ram_end is one past the last byte, hence the - 1.
    std::printf(
        "Boot IMAGE, an ELF boot image, on the emulated MT7621 board as its firmware would:\n"
        "load its one segment and enter it. RAM 0x%08x-0x%08x, UART 0x%08x.\n"
        "The console goes to stdout, how the run ended to stderr.\n"
        "\n"
        "  --a0 V .. --a3 V  a0 to a3 at entry (default 0 each)\n"
        "  --status V        CP0 Status at entry (default 0)\n"
        "  --load-addr A     load the segment at A (default: its p_vaddr)\n"
        "  --entry A         enter at A (default: e_entry, moved with --load-addr)\n"
        "  --fill V          the word RAM holds where nothing was loaded (default 0x%08x)\n"
        "  --busy-reads N    status reads that show the UART busy after each character (default %u)\n"
        "  --stop WHERE      boot_main or kernel (at its entry), or none (default none: run the kernel)\n"
        "  --limit N         stop after exactly N instructions (default %" PRIu64 ")\n"
        "  --trace-cache     list the cache operations and syncs on stderr (default off)\n"
        "  -h, --help        show this text and exit\n"
        "\n"
        "Numbers are decimal or 0x-hexadecimal; a leading 0 is still decimal.\n"
        "\n"
        "Exit status: 0 the stop was reached (without --stop: the kernel was entered and then\n"
        "halted); 1 the image was refused; 2 bad usage; 3 the loader halted; 4 a fault or\n"
        "another error, stdout that cannot be written too; 5 the instruction limit was reached.\n",
        board::ram_base, static_cast<uint32_t>(board::ram_end - 1), board::uart_thr, board::config{}.fill_pattern,
        board::config{}.busy_reads, board::default_instruction_limit);
}

// Says what was wrong, then how to ask for help.
int usage_error(const std::string& what) {
    // Returns the status so that a caller can print and leave in one statement.
    std::fprintf(stderr, "%s: %s\n", tool, what.c_str());
    usage_line(stderr);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", tool);
    return exit_usage;
}

// Decimal, or hexadecimal after 0x: no sign, no octal, nothing after the digits.
bool parse_number(const char* text, uint64_t max, uint64_t& out) {
    // text[1] is read only once text[0] is known to be '0', so an empty string is not read past
    // its end. A bare "0x" leaves p at the terminator and is refused below, as the empty string
    // is.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* p = hex ? text + 2 : text;
    if (*p == '\0') {
        return false;
    }
    const uint64_t base = hex ? 16 : 10;
    uint64_t v = 0;
    for (; *p; ++p) {
        uint64_t d;
        if (*p >= '0' && *p <= '9') {
            d = static_cast<uint64_t>(*p - '0');
        } else if (hex && *p >= 'a' && *p <= 'f') {
            d = static_cast<uint64_t>(*p - 'a' + 10);
        } else if (hex && *p >= 'A' && *p <= 'F') {
            d = static_cast<uint64_t>(*p - 'A' + 10);
        } else {
            return false;
        }
        // Tests for overflow before multiplying, because v * base + d could wrap around and look
        // small. With max 4294967295 and v 429496729, a next digit 5 gives (max - 5) / 10 =
        // 429496729 and passes; a 6 gives 429496728 and is refused. It needs max to be at least d,
        // which the 32-bit and 64-bit maxima passed by main satisfy.
        if (v > (max - d) / base) {
            return false;
        }
        v = v * base + d;
    }
    // Written only when the whole text was accepted; on failure the caller's value is untouched.
    out = v;
    return true;
}

const char* phase_name(board::phase p) {
    switch (p) {
    case board::phase::startup: return "startup";
    case board::phase::boot_main: return "boot_main";
    case board::phase::kernel: return "kernel";
    }
    return "?";
}

// Starts at 256 to stay clear of the character codes getopt_long also returns: 'h', '?' and ':'.
// The order must match the rows of long_options, since main finds an option's name with c -
// opt_a0: opt_fill is 262, so row 6, "fill". A new option goes at the same place in both.
enum option_code { opt_a0 = 256, opt_a1, opt_a2, opt_a3, opt_status, opt_busy_reads, opt_fill, opt_load_addr,
                   opt_entry, opt_stop, opt_limit, opt_trace_cache };

// --help returns 'h' and so shares its case with -h; it stands after the numbered options, where
// it does not shift their rows. The row of nulls ends the table for getopt_long.
const option long_options[] = {
    {"a0", required_argument, nullptr, opt_a0},
    {"a1", required_argument, nullptr, opt_a1},
    {"a2", required_argument, nullptr, opt_a2},
    {"a3", required_argument, nullptr, opt_a3},
    {"status", required_argument, nullptr, opt_status},
    {"busy-reads", required_argument, nullptr, opt_busy_reads},
    {"fill", required_argument, nullptr, opt_fill},
    {"load-addr", required_argument, nullptr, opt_load_addr},
    {"entry", required_argument, nullptr, opt_entry},
    {"stop", required_argument, nullptr, opt_stop},
    {"limit", required_argument, nullptr, opt_limit},
    {"trace-cache", no_argument, nullptr, opt_trace_cache},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

int exit_status(const board::run_result& r) {
    switch (r.end) {
    case board::run_end::boot_main_entered:
    case board::run_end::kernel_entered:
        return exit_ok;
    case board::run_end::halted:
        // A halt counts as success only in the kernel; the same halt in the loader means that the
        // boot never got through.
        return r.halted_in_kernel ? exit_ok : exit_loader_halted;
    case board::run_end::error:
        return exit_error;
    case board::run_end::instruction_limit:
        return exit_limit;
    }
    return exit_error;
}

} // namespace

int main(int argc, char** argv) {
    // Comes before anything is opened or printed: POSIX hands out the lowest free descriptor, so
    // with stdout closed a file opened first could become descriptor 1 and receive the console.
    const bool stdout_closed = hold_closed_standard_streams();
    board::config cfg;
    bool trace_cache = false;

    opterr = 0;  // the messages below name the offending word themselves
    for (;;) {
        const int before = optind;
        // The leading ':' in the short options makes getopt_long return ':' for a missing value,
        // which would otherwise come back as '?' like an unknown option.
        const int c = getopt_long(argc, argv, ":h", long_options, nullptr);
        if (c == -1) {
            break;
        }
        // The word as given: for a missing value or an unknown option, the one just passed.
        const std::string word = argv[optind > before ? optind - 1 : before];
        if (c == '?') {
            return usage_error("unknown option '" + word + "'");
        }
        if (c == ':') {
            return usage_error("option '" + word + "' needs a value");
        }
        uint64_t v = 0;
        // Parses optarg into v, or prints the usage error and returns false, leaving the case to
        // return exit_usage. It may only be called for options that require a value and whose code
        // indexes long_options; 'h' would do neither.
        const auto number = [&](uint64_t max) {
            if (parse_number(optarg, max, v)) {
                return true;
            }
            char limit[32];
            // The largest limit, UINT64_MAX, has 20 digits, so 32 characters hold it and the
            // terminator.
            std::snprintf(limit, sizeof limit, "%" PRIu64, max);
            usage_error(std::string("--") + long_options[c - opt_a0].name + ": '" + optarg +
                        "' is not a number (decimal or 0x-hexadecimal, at most " + limit + ")");
            return false;
        };
        switch (c) {
        case opt_a0: case opt_a1: case opt_a2: case opt_a3:
            if (!number(UINT32_MAX)) return exit_usage;
            // Registers 4 to 7 are a0 to a3: --a2 gives 4 + 2 = 6.
            cfg.gpr[4 + (c - opt_a0)] = static_cast<uint32_t>(v);
            break;
        case opt_status:
            if (!number(UINT32_MAX)) return exit_usage;
            cfg.status = static_cast<uint32_t>(v);
            break;
        case opt_busy_reads:
            if (!number(UINT32_MAX)) return exit_usage;
            cfg.busy_reads = static_cast<uint32_t>(v);
            break;
        case opt_fill:
            if (!number(UINT32_MAX)) return exit_usage;
            cfg.fill_pattern = static_cast<uint32_t>(v);
            break;
        case opt_load_addr:
            if (!number(UINT32_MAX)) return exit_usage;
            cfg.load_addr = static_cast<uint32_t>(v);
            break;
        case opt_entry:
            if (!number(UINT32_MAX)) return exit_usage;
            cfg.entry = static_cast<uint32_t>(v);
            break;
        case opt_limit:
            if (!number(UINT64_MAX)) return exit_usage;
            cfg.instruction_limit = v;
            break;
        case opt_stop:
            if (std::strcmp(optarg, "boot_main") == 0) {
                cfg.stop = board::stop_point::boot_main;
            } else if (std::strcmp(optarg, "kernel") == 0) {
                cfg.stop = board::stop_point::kernel_entry;
            } else if (std::strcmp(optarg, "none") == 0) {
                cfg.stop = board::stop_point::none;
            } else {
                return usage_error(std::string("--stop: '") + optarg + "' is not boot_main, kernel or none");
            }
            break;
        case opt_trace_cache:
            trace_cache = true;
            break;
        case 'h':
            // Takes effect at once: words after it are not examined, while a bad option before it
            // has already ended the command.
            help();
            return with_stdout_checked(stdout_closed, exit_ok);
        default:
            return usage_error("unknown option '" + word + "'");
        }
    }
    if (optind == argc) {
        return usage_error("no boot image given");
    }
    // Exactly one operand may remain. With two, optind is the image and optind + 1 the word named
    // in the message.
    if (optind + 1 < argc) {
        return usage_error(std::string("one boot image only: '") + argv[optind + 1] + "' is one too many");
    }
    const char* image = argv[optind];

    // Has to be set before load_file, which is handed cfg.
    cfg.on_console = to_stdout;
    std::string why;
    auto m = board::load_file(image, cfg, why);
    if (!m) {
        std::fprintf(stderr, "%s: %s: %s\n", tool, image, why.c_str());
        return exit_refused;
    }
    const board::run_result r = m->run();

    // Printed from the logs after the run, all cache operations first and then the syncs. The
    // count on a sync line restores the order: "after 3 cache operations" places it between the
    // third and fourth cache lines.
    if (trace_cache) {
        for (const auto& op : r.cache_ops) {
            std::fprintf(stderr, "cache 0x%02x 0x%08x pc 0x%08x %s\n", op.op, op.address, op.pc, phase_name(op.when));
        }
        for (const auto& s : r.syncs) {
            std::fprintf(stderr, "sync after %llu cache operations, pc 0x%08x %s\n",
                         static_cast<unsigned long long>(s.cache_ops_before), s.pc, phase_name(s.when));
        }
    }
    std::fprintf(stderr, "%s: %s\n", tool, board::describe(r).c_str());
    if (r.end == board::run_end::error) {
        std::fputs(board::describe_registers(r.error.regs).c_str(), stderr);
    }
    // A console that could not be written outranks the result of the run, even a successful one.
    return with_stdout_checked(stdout_closed, exit_status(r));
}
