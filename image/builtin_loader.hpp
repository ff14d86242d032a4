// The loader object and the preprocessed link layout of this build, carried
// inside the program that links boot images, so that a copy of the program
// works wherever it is put, whatever became of the build tree.
#pragma once

#include <stdint.h>

#include <span>

std::span<const uint8_t> builtin_loader_object();
std::span<const uint8_t> builtin_loader_script();
