// The link of the loader with a carried stream into the raw loader image.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

struct link_tools {
    std::string lld;                         // ld.lld, as find_linker found it
    std::span<const uint8_t> script;         // the preprocessed loader.ld
    std::span<const uint8_t> loader_object;  // the loader as one relocatable object
};

// ld.lld where users expect it: at the path the build found (built), else
// the first program of that name, then of the name ld.lld, on PATH. False,
// with the reason in plain words and the package that provides it, when
// there is none.
bool find_linker(const std::string& built, std::string& found, std::string& why);

// The linked loader. The addresses are the linked symbols' values and agree
// with memory_map::layout_for(image.size()).
struct linked_loader {
    std::vector<uint8_t> image;  // link address up to the image end
    uint32_t carried_stream_start;
    uint32_t carried_stream_end;
    uint32_t image_end;
    uint32_t loader_globals;
    uint32_t stack_top;
    uint32_t decoder_workspace;
    std::string linker_output;   // whatever ld.lld printed, for the caller to forward;
                                 // empty when why tells the failure alone
};

// Links in a private temporary directory below TMPDIR (else /tmp), which is
// removed again, on an interrupt too (cleanup_on_signal.hpp). False, with
// the reason, when the directory cannot take the linker's files, when
// ld.lld fails or when its result is not the layout expected.
bool link_loader(const link_tools& tools, std::span<const uint8_t> stream, linked_loader& out,
                 std::string& why);
