// norvane-mkimage: assembles a boot image from a kernel (or a ready-made
// carried stream), the loader object and the link layout. It writes an image
// only once it knows that the image boots: every check comes before the
// output is touched, and the carried stream is unpacked with the loader's
// own decoder first.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "boot/memory_map.hpp"
#include "image/boot_image.hpp"
#include "image/file_io.hpp"
#include "image/input_format.hpp"
#include "image/loader_link.hpp"
#include "image/lzma_pack.hpp"
#include "image/mkimage_args.hpp"
#include "image/output_target.hpp"
#include "image/stream_check.hpp"
#include "image/stream_header.hpp"

namespace {

constexpr const char* tool = "norvane-mkimage";

// Exit statuses: 0 the image was written, 1 refused, 2 usage error.
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

int refuse(const std::string& what, const std::string& why) {
    fprintf(stderr, "%s: %s: %s\n", tool, what.c_str(), why.c_str());
    return exit_refused;
}

void warn(const std::string& what, const std::string& why) {
    fprintf(stderr, "%s: warning: %s: %s\n", tool, what.c_str(), why.c_str());
}

// What a raw kernel must not be, and what to give instead; empty when the
// input may be taken for a raw kernel (perhaps with a warning).
std::string kernel_refusal(std::span<const uint8_t> input, input_format format) {
    if (format == input_format::elf)
        return "is an ELF file (such as vmlinux), not a raw kernel image: give the raw memory image instead, "
               "e.g. `llvm-objcopy -O binary vmlinux vmlinux.bin`";
    if (format != input_format::uimage)
        return {};
    std::string why = "is a U-Boot uImage, not a raw kernel image: strip its 64-byte header, e.g. "
                      "`dd if=uImage of=kernel.bin bs=64 skip=1`; the payload may itself be compressed";
    if (const char* comp = uimage_payload_compression(input))
        why += std::string(" (this header records: ") + comp + ")";
    return why;
}

std::string already_compressed(input_format format) {
    std::string why = std::string("looks already compressed (it starts like ") + input_format_name(format) +
                      "): the loader unpacks only the stream it carries and would start the compressed bytes; "
                      "give the uncompressed kernel";
    if (format == input_format::lzma_alone)
        why += ", or carry a ready-made stream with --stream";
    return why;
}

// With --stream, formats that plainly are not LZMA-alone.
std::string stream_refusal(input_format format) {
    if (format == input_format::other || format == input_format::lzma_alone)
        return {};
    return std::string("is ") + input_format_name(format) +
           ", not an LZMA-alone stream: give the raw kernel without --stream and it is compressed for you";
}

// Percent of the kernel consumed, on one line that rewrites itself.
struct progress_line {
    int shown = -1;
    void operator()(uint64_t consumed, uint64_t total) {
        const int percent = total ? static_cast<int>(consumed * 100 / total) : 100;
        if (percent == shown)
            return;
        shown = percent;
        fprintf(stderr, "\r%s: compressing the kernel: %3d%%", tool, percent);
        fflush(stderr);
    }
};

bool compress(const std::vector<uint8_t>& kernel, std::vector<uint8_t>& stream, std::string& why) {
    const bool show_progress = isatty(STDERR_FILENO);
    pack_progress progress;
    if (show_progress)
        progress = progress_line{};
    const bool packed = lzma_pack(kernel, carried_lc, carried_lp, carried_pb, stream, why, progress);
    if (show_progress)
        fprintf(stderr, "\n");
    return packed;
}

void print_summary(const std::string& output, const stream_header& header, size_t stream_size, bool from_stream,
                   const linked_loader& linked) {
    const memory_map::layout map = memory_map::layout_for(linked.image.size());
    const uint32_t code_size = linked.carried_stream_start - memory_map::link_addr;
    printf("%s: %s\n", tool, output.c_str());
    printf("  kernel:            %llu bytes%s\n", static_cast<unsigned long long>(header.declared_size),
           from_stream ? " (as the stream declares)" : "");
    printf("  carried stream:    %zu bytes, %.1f%% of the kernel\n", stream_size,
           100.0 * static_cast<double>(stream_size) / static_cast<double>(header.declared_size));
    if (from_stream)
        printf("  checked:           unpacks to all %llu bytes with the loader's own decoder\n",
               static_cast<unsigned long long>(header.declared_size));
    else
        printf("  checked:           unpacks to the kernel with the loader's own decoder\n");
    printf("  code and strings:  %u bytes (the stream starts at offset 0x%x)\n", code_size, code_size);
    printf("  memory map:\n");
    printf("    0x%08x-0x%08x  kernel load area\n", memory_map::kernel_load_addr, memory_map::link_addr);
    printf("    0x%08x-0x%08llx  raw loader image (image end)\n", memory_map::link_addr,
           static_cast<unsigned long long>(map.image_end));
    printf("    0x%08llx-0x%08llx  reserved region\n", static_cast<unsigned long long>(map.reserved_start),
           static_cast<unsigned long long>(map.relocation_end));
    printf("    0x%08llx-0x%08llx  loader globals\n", static_cast<unsigned long long>(map.loader_globals),
           static_cast<unsigned long long>(map.loader_globals_end));
    printf("    0x%08llx-0x%08llx  loader stack, initial sp 0x%08llx\n",
           static_cast<unsigned long long>(map.loader_globals_end), static_cast<unsigned long long>(map.stack_top),
           static_cast<unsigned long long>(map.initial_sp));
    printf("    0x%08llx-0x%08llx  decoder workspace (lc %u, lp %u)\n",
           static_cast<unsigned long long>(map.decoder_workspace),
           static_cast<unsigned long long>(map.decoder_workspace + memory_map::workspace_bytes(header.lc, header.lp)),
           header.lc, header.lp);
}

} // namespace

int main(int argc, char** argv) {
    mkimage_options opt;
    switch (parse_mkimage_args(argc, argv, opt)) {
    case mkimage_args::help_shown: return 0;
    case mkimage_args::usage_error: return exit_usage;
    case mkimage_args::run: break;
    }

    // Everything that can be told without reading the input comes first.
    struct stat input_st;
    if (stat(opt.input.c_str(), &input_st) != 0)
        return refuse(opt.input, strerror(errno));
    output_target target;
    std::string why;
    if (!resolve_output(opt.output, target, why))
        return refuse(opt.output, why);
    if (is_same_file(target, input_st.st_dev, input_st.st_ino))
        return refuse(opt.output, "is the input file " + opt.input +
                                      " itself: the boot image would replace the kernel; name another output");

    std::vector<uint8_t> input;
    if (!read_file(opt.input, input, why, memory_map::kernel_area_size))
        return refuse(opt.input, why);
    // The read stops one byte past the limit, so that an input of any size,
    // a device without end included, is refused here, before compressing.
    if (input.size() > memory_map::kernel_area_size)
        return refuse(opt.input, std::string(opt.stream ? "the stream" : "the kernel") +
                                     " is larger than the kernel load area (" +
                                     std::to_string(memory_map::kernel_area_size) + " bytes)");
    const input_format format = recognise_input(input);
    if (opt.stream) {
        if (const std::string refusal = stream_refusal(format); !refusal.empty())
            return refuse(opt.input, refusal);
    } else {
        // With nothing unpacked, the loader would start whatever the firmware
        // left at the load address: its own first copy, which boots again.
        if (input.empty())
            return refuse(opt.input, "the kernel is empty");
        if (const std::string refusal = kernel_refusal(input, format); !refusal.empty())
            return refuse(opt.input, refusal);
        if (format != input_format::other)
            warn(opt.input, already_compressed(format));
    }

    stream_header header;
    if (opt.stream) {
        if (!read_stream_header(input, header, why))
            return refuse(opt.input, why);
        const std::vector<std::string> faults = stream_header_faults(header);
        for (const std::string& fault : faults)
            refuse(opt.input, fault);
        if (!faults.empty())
            return exit_refused;
    }

    const link_tools tools = {NORVANE_LLD, NORVANE_LOADER_SCRIPT, NORVANE_LOADER_OBJECT};
    // A link without the stream tells the size of the code and strings, and
    // so the largest stream whose image the loader can still move past itself.
    linked_loader probe;
    if (!link_loader(tools, {}, probe, why)) {
        fputs(probe.linker_output.c_str(), stderr);
        return refuse("linking the loader", why);
    }
    const uint64_t largest_stream = memory_map::max_image_size - probe.image.size();
    const std::string limit = ", the largest the image can carry is " + std::to_string(largest_stream) +
                              " bytes (the loader's copy of itself to the link address must not overlap its source)";

    std::vector<uint8_t> stream;
    if (opt.stream) {
        if (input.size() > largest_stream)
            return refuse(opt.input, "the stream is " + std::to_string(input.size()) + " bytes" + limit);
        if (!stream_unpacks_whole(input, header, why))
            return refuse(opt.input, why);
        stream = std::move(input);
    } else {
        if (!compress(input, stream, why))
            return refuse("compressing " + opt.input, why);
        if (stream.size() > largest_stream)
            return refuse(opt.input, "the compressed kernel is " + std::to_string(stream.size()) + " bytes" + limit);
        if (!read_stream_header(stream, header, why) || !stream_unpacks_to(stream, header, input, why))
            return refuse("checking the compressed " + opt.input, why);
    }

    const memory_map::layout map = memory_map::layout_for(probe.image.size() + stream.size());
    if (!memory_map::inside_kseg0(map, header.lc, header.lp))
        return refuse(opt.input, "the loader's stack and decoder workspace would run past the end of kseg0");

    linked_loader linked;
    const bool link_ok = link_loader(tools, stream, linked, why);
    fputs(linked.linker_output.c_str(), stderr);
    if (!link_ok)
        return refuse("linking the loader", why);

    const std::vector<uint8_t> boot_image = wrap_boot_image(linked.image);
    if (!replace_file(target.path, boot_image, why))
        return refuse(opt.output, why);
    print_summary(opt.output, header, stream.size(), opt.stream, linked);
    return 0;
}
