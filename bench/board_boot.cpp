#include "bench/board_boot.hpp"

#include <vector>

#include "board/board.hpp"
#include "boot/memory_map.hpp"
#include "image/boot_image.hpp"
#include "image/builtin_loader.hpp"
#include "image/loader_link.hpp"

bool boot_on_board(std::span<const uint8_t> stream, std::span<const uint8_t> kernel, board_boot_figures& out,
                   std::string& why) {
    const link_tools tools = {NORVANE_LLD, builtin_loader_script(), builtin_loader_object()};
    linked_loader linked;
    if (!link_loader(tools, stream, linked, why))
        return false;
    const std::vector<uint8_t> image = wrap_boot_image(linked.image);

    board::config cfg;
    cfg.stop = board::stop_point::kernel_entry;
    auto m = board::load_image(image, cfg, why);
    if (!m)
        return false;
    const board::run_result r = m->run();
    if (r.end != board::run_end::kernel_entered) {
        why = "the boot did not reach the kernel: " + board::describe(r);
        return false;
    }
    if (m->read(memory_map::kernel_load_addr, kernel.size()) != std::vector<uint8_t>(kernel.begin(), kernel.end())) {
        why = "the kernel load area does not hold the payload at the kernel entry";
        return false;
    }
    out.instructions = r.instructions;
    out.code_and_strings = linked.carried_stream_start - memory_map::link_addr;
    return true;
}
