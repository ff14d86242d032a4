// The run loop: Unicorn set up as the board, and the hooks that watch it.
//
// Unicorn runs cache, sync and ehb as no-ops and has no hook for them, and a
// code hook over all code would make a boot crawl. So the lines of every
// block are looked at when it first runs (and again after they are stored
// to): each instruction the board has to see gets a code hook of its own,
// the translations holding it are dropped, and the run restarts at the
// block's first instruction so the new hooks already apply to this
// execution. Stopping from a block hook takes effect before the block's
// first instruction.
#include <unicorn/unicorn.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "board/board.hpp"
#include "board/elf_image.hpp"
#include "board/mips_decode.hpp"
#include "board/tracker.hpp"
#include "board/uart.hpp"

namespace board {

struct ram_free {
    void operator()(uint8_t* p) const { std::free(p); }
};

// Invariants: `ram` holds ram_size bytes mapped at ram_base for the engine's
// whole life; `ended` is set exactly once, together with result.end, and
// nothing is recorded as the run's fault after it.
struct machine_state {
    uc_engine* uc = nullptr;
    std::unique_ptr<uint8_t, ram_free> ram;
    config cfg;
    image_info info{};
    tracker track;
    uart_model uart;
    run_result result;
    bool ran = false;
    bool ended = false;

    bool boot_main_known = false;
    std::unordered_set<uint32_t> hooked;  // addresses that have a code hook
    std::vector<uint32_t> pending;        // addresses that need one before the block may run
    bool restart = false;
    uint32_t restart_pc = 0;
    uint32_t restart_size = 0;

    // The block now running, for finding the pc of a store.
    uint32_t block_start = 0;
    uint32_t block_size = 0;
    uint32_t stores_in_block = 0;

    ~machine_state() {
        if (uc) {
            uc_close(uc);
        }
    }
};

namespace {

uint32_t reg(uc_engine* uc, int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

uint32_t gpr_of(uc_engine* uc, unsigned n) { return n == 0 ? 0 : reg(uc, UC_MIPS_REG_0 + static_cast<int>(n)); }

uint32_t ram_word(const machine_state& s, uint32_t addr) {
    uint32_t w;
    std::memcpy(&w, s.ram.get() + (addr - ram_base), 4);
    return w;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void end_run(machine_state& s, run_end how) {
    if (s.ended) {
        return;
    }
    s.ended = true;
    s.result.end = how;
    s.result.end_pc = how == run_end::error ? s.result.error.pc : s.block_start;
    uc_emu_stop(s.uc);
}

void fail(machine_state& s, fault_kind kind, uint32_t address, uint32_t pc, uint32_t size, std::string what) {
    if (s.ended) {
        return;
    }
    s.result.error = {kind, address, pc, size, std::move(what)};
    end_run(s, run_end::error);
}

// A block runs straight through, so the n-th store seen since it began is
// its n-th store instruction. swl/swr may reach memory as several byte
// stores; then the block's start is the best that can be said.
uint32_t store_pc(const machine_state& s) {
    uint32_t seen = 0;
    for (uint32_t a = s.block_start; a < s.block_start + s.block_size; a += 4) {
        if (mips::is_store(ram_word(s, a)) && ++seen == s.stores_in_block) {
            return a;
        }
    }
    return s.block_start;
}

void take_snapshot(machine_state& s, snapshot& snap, uint32_t pc) {
    snap.reached = true;
    snap.pc = pc;
    for (unsigned i = 0; i < 32; ++i) {
        snap.gpr[i] = gpr_of(s.uc, i);
    }
    snap.status = reg(s.uc, UC_MIPS_REG_CP0_STATUS);
    snap.instructions = s.result.instructions;
}

bool wants_hook(const machine_state& s, uint32_t w) {
    return mips::is_cache(w) || mips::is_sync(w) || mips::is_mtc0(w) ||
           (mips::is_jr(w) && !s.boot_main_known);
}

void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (s.ended) {
        return;
    }
    const auto addr = static_cast<uint32_t>(address);
    s.block_start = addr;
    s.block_size = size;
    s.stores_in_block = 0;

    if (!in_ram(address, size < 4 ? 4 : size)) {
        fail(s, fault_kind::unmapped, addr, addr, size, "execution outside RAM at " + hex(addr));
        return;
    }
    if (!block_clean(s.track, addr, size)) {
        uint32_t stale;
        if (!fetch_coherent(s.track, addr, size, stale)) {
            fail(s, fault_kind::stale_fetch, stale, addr, size,
                 "stale instruction fetch from line " + hex(stale) + " (block at " + hex(addr) +
                     "): stored to since it was last written back and invalidated");
            return;
        }
        scan_block(s.track, addr, size, [&s](uint32_t a, uint32_t w) {
            if (wants_hook(s, w) && !s.hooked.count(a)) {
                s.pending.push_back(a);
            }
        });
        if (!s.pending.empty()) {
            s.restart = true;
            s.restart_pc = addr;
            s.restart_size = size;
            uc_emu_stop(s.uc);
            return;
        }
    }

    if (s.track.stage == phase::startup && s.boot_main_known && addr == s.result.boot_main_addr) {
        take_snapshot(s, s.result.boot_main, addr);
        tracker_set_phase(s.track, phase::boot_main);
        if (s.cfg.stop == stop_point::boot_main) {
            end_run(s, run_end::boot_main_entered);
            return;
        }
    } else if (s.track.stage == phase::boot_main && addr == memory_map::kernel_load_addr) {
        take_snapshot(s, s.result.kernel, addr);
        s.result.kernel_area_low = s.track.kernel_low;
        s.result.kernel_area_high = s.track.kernel_high;
        tracker_set_phase(s.track, phase::kernel);
        if (s.cfg.stop == stop_point::kernel_entry) {
            end_run(s, run_end::kernel_entered);
            return;
        }
    }

    if (mips::is_self_branch(ram_word(s, addr), addr)) {
        s.result.halt_pc = addr;
        s.result.halted_in_kernel = s.track.stage == phase::kernel;
        end_run(s, run_end::halted);
        return;
    }
    if (s.result.instructions + size / 4 > s.cfg.instruction_limit) {
        end_run(s, run_end::instruction_limit);
        return;
    }
    s.result.instructions += size / 4;
}

void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    const auto addr = static_cast<uint32_t>(address);
    if (s.ended || !in_ram(address, 4)) {
        return;
    }
    // The word is decoded as it is now: the hook may outlive what it was added for.
    const uint32_t w = ram_word(s, addr);
    const phase when = s.track.stage;
    // The logs hold every event of a loader run (a kernel of the largest size
    // gives about four million cache operations), but stop at a fixed size so
    // that a kernel looping over cache operations cannot exhaust memory.
    constexpr std::size_t max_log = std::size_t{1} << 23;
    auto room = [&s](std::size_t used) {
        if (used < max_log) {
            return true;
        }
        s.result.logs_truncated = true;
        return false;
    };
    if (mips::is_cache(w)) {
        const uint32_t ea = gpr_of(uc, mips::rs(w)) + static_cast<uint32_t>(mips::imm16(w));
        const uint32_t op = mips::cache_op_code(w);
        note_cache_op(s.track, op, ea);
        if (room(s.result.cache_ops.size())) {
            s.result.cache_ops.push_back({op, ea, addr, when, s.result.console.size()});
        }
    } else if (mips::is_sync(w)) {
        if (room(s.result.syncs.size())) {
            s.result.syncs.push_back({addr, s.result.cache_ops.size(), when});
        }
    } else if (mips::is_mtc0(w)) {
        if (room(s.result.cp0_writes.size())) {
            s.result.cp0_writes.push_back({mips::rd(w), mips::mtc0_sel(w), gpr_of(uc, mips::rt(w)), addr, when});
        }
    } else if (mips::is_jr(w) && !s.boot_main_known && when == phase::startup) {
        s.boot_main_known = true;
        s.result.boot_main_addr = gpr_of(uc, mips::rs(w));
    }
}

void on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    ++s.stores_in_block;
    if (!in_ram(address, static_cast<uint64_t>(size))) {
        return;  // the device page has its own callbacks; unmapped stores their own hook
    }
    const auto addr = static_cast<uint32_t>(address);
    note_store(s.track, addr, static_cast<uint32_t>(size));
    if (!store_allowed(s.track, addr, static_cast<uint32_t>(size), static_cast<uint64_t>(value))) {
        const uint32_t pc = store_pc(s);
        fail(s, fault_kind::write_outside, addr, pc, static_cast<uint32_t>(size),
             std::to_string(size) + "-byte store to " + hex(addr) + " at pc " + hex(pc) +
                 ", outside what the loader may write now");
    }
}

uint64_t on_device_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    uint32_t value = 0;
    if (!uart_read(s.uart, static_cast<uint32_t>(offset), size, value)) {
        const uint32_t addr = device_page + static_cast<uint32_t>(offset);
        fail(s, fault_kind::device_access, addr, s.block_start, size,
             std::to_string(size) + "-byte device load from " + hex(addr) + " (block at " + hex(s.block_start) +
                 ")");
    }
    return value;
}

void on_device_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (!uart_write(s.uart, static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value))) {
        const uint32_t addr = device_page + static_cast<uint32_t>(offset);
        const uint32_t pc = store_pc(s);
        fail(s, fault_kind::device_access, addr, pc, size,
             std::to_string(size) + "-byte device store to " + hex(addr) + " at pc " + hex(pc));
    }
}

bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "fetch from" :
                       type == UC_MEM_WRITE_UNMAPPED ? "store to" : "load from";
    const auto addr = static_cast<uint32_t>(address);
    const uint32_t pc = type == UC_MEM_WRITE_UNMAPPED ? store_pc(s) : s.block_start;
    fail(s, fault_kind::unmapped, addr, pc, static_cast<uint32_t>(size),
         std::string(what) + " unmapped address " + hex(addr) + " (block at " + hex(s.block_start) + ")");
    return false;
}

void on_exception(uc_engine* uc, uint32_t intno, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    const uint32_t pc = reg(uc, UC_MIPS_REG_PC);
    fail(s, fault_kind::exception, pc, pc, intno,
         "processor exception " + std::to_string(intno) + " (block at " + hex(s.block_start) + ")");
}

bool add_hook(machine_state& s, int type, void* cb, uint64_t begin, uint64_t end) {
    uc_hook h;
    return uc_hook_add(s.uc, &h, type, cb, &s, begin, end) == UC_ERR_OK;
}

} // namespace

machine::machine(std::unique_ptr<machine_state> s) : state_(std::move(s)) {}
machine::~machine() = default;

const image_info& machine::image() const { return state_->info; }

bool machine::poke(uint32_t addr, std::span<const uint8_t> bytes) {
    if (state_->ran || !in_ram(addr, bytes.size())) {
        return false;
    }
    std::memcpy(state_->ram.get() + (addr - ram_base), bytes.data(), bytes.size());
    return true;
}

bool machine::read(uint32_t addr, void* out, std::size_t len) const {
    if (!in_ram(addr, len)) {
        return false;
    }
    std::memcpy(out, state_->ram.get() + (addr - ram_base), len);
    return true;
}

std::vector<uint8_t> machine::read(uint32_t addr, std::size_t len) const {
    std::vector<uint8_t> out(len);
    if (!read(addr, out.data(), len)) {
        out.clear();
    }
    return out;
}

uint32_t machine::read_word(uint32_t addr) const {
    uint32_t w = 0;
    read(addr, &w, 4);
    return w;
}

uint32_t machine::gpr(unsigned n) const { return n < 32 ? gpr_of(state_->uc, n) : 0; }
uint32_t machine::pc() const { return reg(state_->uc, UC_MIPS_REG_PC); }
uint32_t machine::cp0_status() const { return reg(state_->uc, UC_MIPS_REG_CP0_STATUS); }

run_result machine::run() {
    machine_state& s = *state_;
    if (s.ran) {
        run_result r;
        r.error = {fault_kind::emulator, 0, 0, 0, "the board runs an image once"};
        return r;
    }
    s.ran = true;
    s.uart.console = &s.result.console;
    s.uart.thr_words = &s.result.thr_words;
    s.uart.events = &s.result.uart_events;
    s.uart.events_truncated = &s.result.uart_events_truncated;
    s.uart.on_console = s.cfg.on_console;

    uint64_t pc = s.info.entry;
    for (;;) {
        // Nothing is ever placed at address 0, so it serves as "no end address".
        const uc_err err = uc_emu_start(s.uc, pc, 0, 0, 0);
        if (s.restart && !s.ended) {
            // A hooked word may lie outside this block (lines are scanned
            // whole), so every translation holding one is dropped too.
            for (uint32_t a : s.pending) {
                if (s.hooked.insert(a).second && !add_hook(s, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), a, a)) {
                    fail(s, fault_kind::emulator, a, a, 0, "could not add a code hook at " + hex(a));
                }
                uc_ctl_remove_cache(s.uc, uint64_t{a}, uint64_t{a} + 4);
            }
            s.pending.clear();
            uc_ctl_remove_cache(s.uc, uint64_t{s.restart_pc}, uint64_t{s.restart_pc} + s.restart_size);
            s.restart = false;
            pc = s.restart_pc;
            if (!s.ended) {
                continue;
            }
        }
        if (!s.ended) {
            fail(s, fault_kind::emulator, reg(s.uc, UC_MIPS_REG_PC), reg(s.uc, UC_MIPS_REG_PC), 0,
                 err != UC_ERR_OK ? std::string("emulator error: ") + uc_strerror(err)
                                  : std::string("emulation ended without a reason"));
        }
        break;
    }
    if (s.track.stage != phase::kernel) {
        s.result.kernel_area_low = s.track.kernel_low;
        s.result.kernel_area_high = s.track.kernel_high;
    }
    return std::move(s.result);
}

std::unique_ptr<machine> load_image(std::span<const uint8_t> elf, const config& cfg, std::string& why) {
    elf_segment seg;
    if (!parse_elf(elf, seg, why)) {
        return nullptr;
    }
    const uint32_t load = cfg.load_addr.value_or(seg.vaddr);
    if (!in_ram(load, seg.mem_size)) {
        why = "the segment at " + hex(load) + " (" + std::to_string(seg.mem_size) + " bytes) does not fit in RAM " +
              hex(ram_base) + ".." + hex(static_cast<uint32_t>(ram_end - 1));
        return nullptr;
    }

    auto s = std::make_unique<machine_state>();
    s->cfg = cfg;
    s->info.load_addr = load;
    s->info.entry = cfg.entry ? *cfg.entry : (cfg.load_addr ? seg.entry - seg.vaddr + load : seg.entry);
    s->info.file_size = seg.file_size;
    s->info.mem_size = seg.mem_size;
    s->info.layout = memory_map::layout_for(seg.file_size);

    s->ram.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, ram_size)));
    if (!s->ram) {
        why = "out of memory for the board's RAM";
        return nullptr;
    }
    uint8_t* ram = s->ram.get();
    for (uint32_t off = 0; off < ram_size; off += 4) {
        std::memcpy(ram + off, &cfg.fill_pattern, 4);
    }
    std::memcpy(ram + (load - ram_base), elf.data() + seg.file_offset, seg.file_size);
    std::memset(ram + (load - ram_base) + seg.file_size, 0, seg.mem_size - seg.file_size);

    tracker_init(s->track, ram, s->info.layout);
    uart_reset(s->uart, cfg.busy_reads);

    machine_state& m = *s;
    const auto fail_setup = [&why](const char* step, uc_err e) {
        why = std::string("emulator set-up failed (") + step + "): " + uc_strerror(e);
        return nullptr;
    };
    uc_err e = uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &m.uc);
    if (e != UC_ERR_OK) {
        m.uc = nullptr;
        return fail_setup("open", e);
    }
    if ((e = uc_mem_map_ptr(m.uc, ram_base, ram_size, UC_PROT_ALL, ram)) != UC_ERR_OK) {
        return fail_setup("RAM", e);
    }
    if ((e = uc_mmio_map(m.uc, device_page, 0x1000, on_device_read, &m, on_device_write, &m)) != UC_ERR_OK) {
        return fail_setup("UART", e);
    }
    // Hooks over the whole address space: begin > end.
    if (!add_hook(m, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), 1, 0) ||
        !add_hook(m, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), 1, 0)) {
        return fail_setup("hooks", UC_ERR_HOOK);
    }
    for (int i = 1; i < 32; ++i) {
        uc_reg_write(m.uc, UC_MIPS_REG_0 + i, &cfg.gpr[i]);
    }
    uc_reg_write(m.uc, UC_MIPS_REG_CP0_STATUS, &cfg.status);

    return std::unique_ptr<machine>(new machine(std::move(s)));
}

std::unique_ptr<machine> load_file(const std::string& path, const config& cfg, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    // No boot image that fits the RAM is anywhere near this large; a device
    // or a pipe without end is refused rather than read until memory runs out.
    constexpr std::size_t max_file = std::size_t{2} * ram_size;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = std::string("cannot read: ") + std::strerror(errno);
            close(fd);
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > max_file) {
            why = "larger than any boot image that fits the board's RAM";
            close(fd);
            return nullptr;
        }
    }
    close(fd);
    return load_image(bytes, cfg, why);
}

std::string describe(const run_result& r) {
    std::string s;
    if (r.kernel.reached) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "kernel entered at 0x%08x a0=0x%08x a1=0x%08x a2=0x%08x a3=0x%08x sp=0x%08x",
                      r.kernel.pc, r.kernel.gpr[4], r.kernel.gpr[5], r.kernel.gpr[6], r.kernel.gpr[7],
                      r.kernel.gpr[29]);
        s = buf;
    }
    const auto then = [&s](const std::string& more) { s += s.empty() ? more : "; " + more; };
    switch (r.end) {
    case run_end::boot_main_entered:
        then("boot_main entered at " + hex(r.boot_main.pc) + " sp=" + hex(r.boot_main.gpr[29]));
        break;
    case run_end::kernel_entered:
        break;
    case run_end::halted:
        then(std::string(r.halted_in_kernel ? "kernel" : "loader") + " halted at " + hex(r.halt_pc));
        break;
    case run_end::error:
        then("error: " + r.error.what);
        break;
    case run_end::instruction_limit:
        then("instruction limit reached at " + hex(r.end_pc));
        break;
    }
    s += "; " + std::to_string(r.instructions) + " instructions, " + std::to_string(r.cache_ops.size()) +
         " cache operations" + (r.logs_truncated ? std::string(" (log full)") : std::string());
    return s;
}

} // namespace board
