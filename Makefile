# Thin front of the CMake build.
#   make run    build a boot image around the bundled test kernel and boot it on the emulated board
#   make test   run every test
#   make bench  the decoder's figures on real MIPS code: host throughput against liblzma, board instructions, loader size
#   make fuzz   run the decoder's fuzzer until stopped
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/image/norvane-mkimage $(BUILD)/test_kernel/report_kernel.bin -o $(BUILD)/boot.img
	$(BUILD)/board/norvane-board $(BUILD)/boot.img

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash scripts/fetch-bench-payload.sh
	$(BUILD)/bench/lzma-bench bench/payload/mips-code.bin

fuzz: build
	$(BUILD)/fuzz/lzma-fuzz -rss_limit_mb=2048 -timeout=10 -artifact_prefix=$(BUILD)/fuzz/crashes/ $(BUILD)/fuzz/corpus $(BUILD)/fuzz/seeds

clean:
	rm -rf $(BUILD)
