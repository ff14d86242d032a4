# Thin front of the CMake build.
#   make run    build a boot image around the bundled test kernel and boot it on the emulated board
#   make test   run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test clean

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

clean:
	rm -rf $(BUILD)
