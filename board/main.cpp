// norvane-board: boot an image on the emulated board, console on stdout,
// a summary of the run on stderr.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.hpp"

namespace {

// Exit statuses: the boot went where it should, or why it did not.
constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_loader_halted = 2;
constexpr int exit_error = 3;
constexpr int exit_limit = 4;

void usage() {
    std::fprintf(stderr,
                 "usage: norvane-board [--a0 V] [--a1 V] [--a2 V] [--a3 V] [--status V] [--busy-reads N]\n"
                 "                     [--fill V] [--load-addr A] [--entry A] [--stop boot_main|kernel|none]\n"
                 "                     [--limit N] [--trace-cache] IMAGE\n");
}

bool parse_number(const char* text, uint64_t max, uint64_t& out) {
    if (*text == '\0' || *text == '-') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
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

} // namespace

int main(int argc, char** argv) {
    board::config cfg;
    bool trace_cache = false;
    const char* image = nullptr;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](uint64_t max, uint64_t& out) {
            if (i + 1 >= argc || !parse_number(argv[i + 1], max, out)) {
                std::fprintf(stderr, "norvane-board: %s: expects a number up to %llu\n", arg.c_str(),
                             static_cast<unsigned long long>(max));
                return false;
            }
            ++i;
            return true;
        };
        uint64_t v = 0;
        if (arg == "--a0" || arg == "--a1" || arg == "--a2" || arg == "--a3") {
            if (!value(UINT32_MAX, v)) return exit_usage;
            cfg.gpr[4 + (arg[3] - '0')] = static_cast<uint32_t>(v);
        } else if (arg == "--status") {
            if (!value(UINT32_MAX, v)) return exit_usage;
            cfg.status = static_cast<uint32_t>(v);
        } else if (arg == "--busy-reads") {
            if (!value(UINT32_MAX, v)) return exit_usage;
            cfg.busy_reads = static_cast<uint32_t>(v);
        } else if (arg == "--fill") {
            if (!value(UINT32_MAX, v)) return exit_usage;
            cfg.fill_pattern = static_cast<uint32_t>(v);
        } else if (arg == "--load-addr") {
            if (!value(UINT32_MAX, v)) return exit_usage;
            cfg.load_addr = static_cast<uint32_t>(v);
        } else if (arg == "--entry") {
            if (!value(UINT32_MAX, v)) return exit_usage;
            cfg.entry = static_cast<uint32_t>(v);
        } else if (arg == "--limit") {
            if (!value(UINT64_MAX, v)) return exit_usage;
            cfg.instruction_limit = v;
        } else if (arg == "--stop") {
            const std::string what = i + 1 < argc ? argv[++i] : "";
            if (what == "boot_main") cfg.stop = board::stop_point::boot_main;
            else if (what == "kernel") cfg.stop = board::stop_point::kernel_entry;
            else if (what == "none") cfg.stop = board::stop_point::none;
            else {
                std::fprintf(stderr, "norvane-board: --stop: expects boot_main, kernel or none\n");
                return exit_usage;
            }
        } else if (arg == "--trace-cache") {
            trace_cache = true;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return exit_ok;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "norvane-board: unknown option %s\n", arg.c_str());
            usage();
            return exit_usage;
        } else if (image) {
            usage();
            return exit_usage;
        } else {
            image = argv[i];
        }
    }
    if (!image) {
        usage();
        return exit_usage;
    }

    cfg.on_console = [](uint8_t c) {
        std::fputc(c, stdout);
        std::fflush(stdout);
    };
    std::string why;
    auto m = board::load_file(image, cfg, why);
    if (!m) {
        std::fprintf(stderr, "norvane-board: %s: %s\n", image, why.c_str());
        return exit_usage;
    }
    const board::run_result r = m->run();
    std::fflush(stdout);

    if (trace_cache) {
        for (const auto& op : r.cache_ops) {
            std::fprintf(stderr, "cache 0x%02x 0x%08x pc 0x%08x %s\n", op.op, op.address, op.pc, phase_name(op.when));
        }
        for (const auto& s : r.syncs) {
            std::fprintf(stderr, "sync after %llu cache operations, pc 0x%08x %s\n",
                         static_cast<unsigned long long>(s.cache_ops_before), s.pc, phase_name(s.when));
        }
    }
    std::fprintf(stderr, "norvane-board: %s\n", board::describe(r).c_str());

    switch (r.end) {
    case board::run_end::boot_main_entered:
    case board::run_end::kernel_entered:
        return exit_ok;
    case board::run_end::halted:
        return r.halted_in_kernel ? exit_ok : exit_loader_halted;
    case board::run_end::error:
        return exit_error;
    case board::run_end::instruction_limit:
        return exit_limit;
    }
    return exit_error;
}
