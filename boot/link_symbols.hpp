// Addresses that the linker script fixes from the image end (see image/loader.ld).
#pragma once

#include <stdint.h>

extern "C" {
extern const uint8_t carried_stream_start[];  // the carried stream's first byte
extern const uint8_t carried_stream_end[];    // the image end, one past its last byte
extern uint8_t stack_top[];                   // top of the loader stack
extern uint32_t decoder_workspace[];          // probability array, from the stack top up
}
