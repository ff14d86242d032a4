// The run loop: blocks counted as they start, the boot's stretches and
// stops, the instruction limit, and the restarts that let new code hooks
// apply; and the machine's registers and RAM as callers read them.
//
// Unicorn runs cache, sync and ehb as no-ops and has no hook for them, and a
// code hook over all code would make a boot crawl. So the lines of every
// block are looked at when it first runs (and again after they are stored
// to): each instruction the board has to see gets a code hook of its own,
// the translations holding it are dropped, and the run restarts at the
// block's first instruction so the new hooks already apply to this
// execution. Stopping from a block hook takes effect before the block's
// first instruction.
//
// Instructions are counted a block at a time, as each block starts. Only
// the block in which the instruction limit falls is run again with every
// instruction counted, so that the run stops after exactly that many.
#include <algorithm>

#include "board/machine_state.hpp"
#include "board/mips_decode.hpp"

namespace board {

namespace {

void take_snapshot(machine_state& s, snapshot& snap, uint32_t pc) {
    snap.reached = true;
    snap.pc = pc;
    read_gprs(s.uc, snap.gpr);
    snap.status = reg(s.uc, UC_MIPS_REG_CP0_STATUS);
    snap.instructions = s.result.instructions;
}

// The loader jumps to the kernel entry; if nothing was unpacked there it
// still holds the boot image's own first copy, which would boot again, the
// same in every byte. A kernel that was unpacked is never taken for it,
// even one that is itself a boot image: that one boots its own kernel.
bool holds_loaded_image(const machine_state& s, uint32_t addr) {
    const std::size_t n = s.loaded_head.size();
    return !s.track.kernel_low && n > 0 && in_ram(addr, n) &&
           std::memcmp(s.ram.get() + (addr - ram_base), s.loaded_head.data(), n) == 0;
}

} // namespace

void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (s.ended) {
        return;
    }
    const auto addr = static_cast<uint32_t>(address);
    if (!s.reentry) {
        s.prev_start = s.block_start;
        s.prev_size = s.block_size;
    }
    s.reentry = false;
    s.block_start = addr;
    s.block_size = size;
    s.block_base = s.result.instructions;
    s.access_count = 0;

    if (!block_may_run(s, addr, size)) {
        return;
    }

    if (s.track.stage == phase::startup && s.boot_main_known && addr == s.result.boot_main_addr) {
        take_snapshot(s, s.result.boot_main, addr);
        tracker_set_phase(s.track, phase::boot_main);
        if (s.cfg.stop == stop_point::boot_main) {
            end_run(s, run_end::boot_main_entered, addr);
            return;
        }
    } else if (s.track.stage == phase::boot_main && addr == memory_map::kernel_load_addr) {
        take_snapshot(s, s.result.kernel, addr);
        s.result.kernel_jump = s.prev_size ? block_exit(s.ram.get(), s.prev_start, s.prev_size) : jump{};
        s.result.kernel_area_low = s.track.kernel_low;
        s.result.kernel_area_high = s.track.kernel_high;
        tracker_set_phase(s.track, phase::kernel);
        if (holds_loaded_image(s, addr)) {
            fault f;
            f.kind = fault_kind::self_boot;
            f.pc = addr;
            fail(s, std::move(f), s.block_base);
            return;
        }
        if (s.cfg.stop == stop_point::kernel_entry) {
            end_run(s, run_end::kernel_entered, addr);
            return;
        }
    }

    if (s.track.stage == phase::kernel) {
        if (const auto at = loader_code_in(s.track, addr, size)) {
            fault f = fetch_fault(fault_kind::loader_reentry, *at);
            // From either entry the loader starts over and boots again.
            f.boots_again = *at == memory_map::link_addr || (s.boot_main_known && *at == s.result.boot_main_addr);
            // The jump that led here ended the block before, unless the kernel ran on into the image.
            f.from = *at != addr ? jump{jump_kind::fall_through, *at - 4}
                     : s.prev_size ? block_exit(s.ram.get(), s.prev_start, s.prev_size)
                                   : jump{};
            fail(s, std::move(f), s.block_base);  // as for a stale fetch, nothing of the block has run
            return;
        }
    }

    if (mips::is_self_branch(ram_word(s, addr), addr)) {
        s.result.halt_pc = addr;
        s.result.halted_in_kernel = s.track.stage == phase::kernel;
        end_run(s, run_end::halted, addr);
        return;
    }
    const uint64_t n = size / 4;
    // The part of the block that on_count counts as it runs. A translation
    // made since the count hook was added may start or end elsewhere than
    // the block it was added for.
    uint64_t one_by_one = 0;
    if (s.counting) {
        const uint32_t begin = std::max(addr, s.count_begin);
        const uint32_t end = std::min(addr + size, s.count_end);
        one_by_one = begin < end ? (end - begin) / 4 : 0;
    }
    if (one_by_one == n) {
        return;
    }
    if (s.result.instructions + n > s.cfg.instruction_limit) {
        if (s.result.instructions == s.cfg.instruction_limit) {
            end_run(s, run_end::instruction_limit, addr);
        } else {
            s.count_next = true;
            request_restart(s, addr, size);
        }
        return;
    }
    // The whole block stays within the limit, so its counted part may come first.
    s.result.instructions += n - one_by_one;
}

void on_count(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto& s = *static_cast<machine_state*>(user);
    if (s.ended) {
        return;
    }
    const auto addr = static_cast<uint32_t>(address);
    if (s.result.instructions >= s.cfg.instruction_limit) {
        end_run(s, run_end::instruction_limit, addr);
        return;
    }
    ++s.result.instructions;
    if (s.hooked.count(addr)) {
        observe(s, addr);
    }
}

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
        r.error.kind = fault_kind::emulator;
        r.error.what = "the board runs an image once";
        return r;
    }
    s.ran = true;
    s.uart.console = &s.result.console;
    s.uart.thr_words = &s.result.thr_words;
    s.uart.events = &s.result.uart_events;
    s.uart.events_truncated = &s.result.uart_events_truncated;
    s.uart.on_console = s.cfg.on_console;
    const uint8_t* head = s.ram.get() + (s.info.load_addr - ram_base);
    s.loaded_head.assign(head, head + std::min<uint32_t>(s.info.file_size, memory_map::cache_line_size));

    uint64_t pc = s.info.entry;
    for (;;) {
        // The end address is ignored (see load_image): the run ends only by the hooks.
        const uc_err err = uc_emu_start(s.uc, pc, 0, 0, 0);
        if (s.restart && !s.ended) {
            // A hooked word may lie outside this block (lines are scanned
            // whole), so every translation holding one is dropped too.
            for (uint32_t a : s.pending) {
                if (s.hooked.insert(a).second && !add_hook(s, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), a, a)) {
                    fail_emulator(s, a, "could not add a code hook at " + hex(a));
                }
                uc_ctl_remove_cache(s.uc, uint64_t{a}, uint64_t{a} + 4);
            }
            s.pending.clear();
            if (s.count_next) {
                // Only this block is counted one by one: a hook over all code,
                // or dropping every translation, would cost the emulator far
                // more memory than the run itself. The block's translations
                // are dropped below, so none of it runs without the hook.
                s.count_next = false;
                if (s.count_hook) {
                    uc_hook_del(s.uc, s.count_hook);
                    s.count_hook = 0;
                }
                s.counting = true;
                s.count_begin = s.restart_pc;
                s.count_end = s.restart_pc + s.restart_size;
                if (!add_hook(s, UC_HOOK_CODE, reinterpret_cast<void*>(on_count), s.count_begin, s.count_end - 1,
                              &s.count_hook)) {
                    fail_emulator(s, s.restart_pc, "could not count single instructions");
                }
            }
            uc_ctl_remove_cache(s.uc, uint64_t{s.restart_pc}, uint64_t{s.restart_pc} + s.restart_size);
            s.restart = false;
            s.reentry = true;
            pc = s.restart_pc;
            if (!s.ended) {
                continue;
            }
        }
        if (!s.ended) {
            const uint32_t at = reg(s.uc, UC_MIPS_REG_PC);
            if (err == UC_ERR_OK && in_ram(uint64_t{at} - 4, 4) && mips::is_wait(ram_word(s, at - 4))) {
                // wait with no interrupt ever to come: the processor stops there for good.
                s.result.halt_pc = at - 4;
                s.result.halted_in_kernel = s.track.stage == phase::kernel;
                end_run(s, run_end::halted, at - 4);
            } else {
                fail_emulator(s, at, err != UC_ERR_OK ? "the emulator stopped at " + hex(at) + " on " +
                                                            emulator_error_words(err)
                                                      : std::string("emulation ended without a reason"));
            }
        }
        break;
    }
    if (s.track.stage != phase::kernel) {
        s.result.kernel_area_low = s.track.kernel_low;
        s.result.kernel_area_high = s.track.kernel_high;
    }
    return std::move(s.result);
}

} // namespace board
