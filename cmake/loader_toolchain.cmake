# The loader's own world: freestanding C++ and assembly for the board's
# MIPS32r2 little-endian cores, compiled by clang and linked by ld.lld.

find_program(LOADER_CLANG NAMES clang-14 clang REQUIRED)
find_program(LOADER_LLD NAMES ld.lld-14 ld.lld REQUIRED)
find_program(LOADER_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)

set(LOADER_TARGET_FLAGS
    --target=mipsel-unknown-elf -march=mips32r2 -mabi=32 -mno-abicalls -fno-pic -G0)
set(LOADER_CXX_FLAGS
    ${LOADER_TARGET_FLAGS}
    -std=c++20 -ffreestanding -fno-builtin -nostdlib -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -fno-unwind-tables -ffunction-sections -fdata-sections -fomit-frame-pointer
    -mno-check-zero-division
    -Oz -Wall -Wextra -Werror
    -I${CMAKE_SOURCE_DIR})
set(LOADER_ASM_FLAGS ${LOADER_TARGET_FLAGS} -nostdlibinc -I${CMAKE_SOURCE_DIR})

# loader_compile(<out-var> <source>...): one object per source, in
# ${CMAKE_BINARY_DIR}/loader/obj, with header dependencies tracked.
function(loader_compile out_var)
    set(objects)
    foreach(src IN LISTS ARGN)
        get_filename_component(abs ${src} ABSOLUTE)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
        string(REPLACE "/" "_" stem ${rel})
        set(obj ${CMAKE_BINARY_DIR}/loader/obj/${stem}.o)
        if(abs MATCHES "\\.S$")
            set(flags ${LOADER_ASM_FLAGS})
        else()
            set(flags ${LOADER_CXX_FLAGS})
        endif()
        add_custom_command(
            OUTPUT ${obj}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/loader/obj
            COMMAND ${LOADER_CLANG} ${flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
            DEPENDS ${abs}
            DEPFILE ${obj}.d
            COMMENT "Compiling ${rel} for the board"
            VERBATIM)
        list(APPEND objects ${obj})
    endforeach()
    set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# loader_preprocess(<out> <source>): a linker script run through the C preprocessor.
function(loader_preprocess out src)
    get_filename_component(abs ${src} ABSOLUTE)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${LOADER_CLANG} -E -P -x c -nostdinc -I${CMAKE_SOURCE_DIR} -MD -MF ${out}.d ${abs} -o ${out}
        DEPENDS ${abs}
        DEPFILE ${out}.d
        COMMENT "Preprocessing ${src}"
        VERBATIM)
endfunction()
