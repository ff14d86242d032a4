// Loading: the boot image file read, RAM filled with the pattern and the
// segment placed as the firmware would, and Unicorn set up as the board
// with its RAM, its UART page and the hooks that watch it.
#include "board/elf_image.hpp"
#include "board/machine_state.hpp"
#include "image/file_io.hpp"

namespace board {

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
        why = std::string("emulator set-up failed (") + step + "): " + emulator_error_words(e);
        return nullptr;
    };
    uc_err e = uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &m.uc);
    if (e != UC_ERR_OK) {
        m.uc = nullptr;
        return fail_setup("open", e);
    }
    // The run has no end address: with the list of exits in use and left
    // empty, uc_emu_start's own (which would stop at that address, 0 among
    // them) is ignored, and address 0 is a kuseg address like every other.
    if ((e = uc_ctl_exits_enable(m.uc)) != UC_ERR_OK) {
        return fail_setup("exits", e);
    }
    if ((e = uc_mem_map_ptr(m.uc, ram_base, ram_size, UC_PROT_ALL, ram)) != UC_ERR_OK) {
        return fail_setup("RAM", e);
    }
    if ((e = uc_mmio_map(m.uc, device_page, device_page_size, on_device_read, &m, on_device_write, &m)) != UC_ERR_OK) {
        return fail_setup("UART", e);
    }
    // Hooks over the whole address space: begin > end.
    if (!add_hook(m, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_read), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write), 1, 0) ||
        !add_hook(m, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void*>(on_unmapped), 1, 0) ||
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
    // A device or a pipe without end is refused once it has given one byte
    // more than any boot image holds, rather than read until memory runs out.
    std::vector<uint8_t> bytes;
    switch (read_whole_file(path, max_image_file, bytes, why)) {
    case read_status::ok:
        return load_image(bytes, cfg, why);
    case read_status::cannot_open:
        why = "cannot open: " + why;
        return nullptr;
    case read_status::cannot_read:
        why = "cannot read: " + why;
        return nullptr;
    case read_status::too_large:
        why = "larger than any boot image (at most " + std::to_string(max_image_file) + " bytes)";
        return nullptr;
    }
    return nullptr;
}

} // namespace board
