// The link of the loader with a carried stream into the raw loader image.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

struct link_tools {
    std::string lld;            // ld.lld
    std::string script;         // the preprocessed loader.ld
    std::string loader_object;  // the loader as one relocatable object
};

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
    std::string linker_output;   // whatever ld.lld printed, for the caller to forward
};

// Links in a private temporary directory that is removed again. False, with
// the reason, when ld.lld fails or its result is not the layout expected.
bool link_loader(const link_tools& tools, std::span<const uint8_t> stream, linked_loader& out,
                 std::string& why);
