# The two commands of the README: `make demo` and `make test`.
SHELL := /bin/bash
.DEFAULT_GOAL := build
JOBS ?= $(shell nproc)

.PHONY: bootstrap build native win32 fuzz test test-unit test-posix test-win32 test-fuzz test-lab test-dissector bench bench-net demo clean

bootstrap:
	@scripts/bootstrap

native:
	cmake --preset native >/dev/null
	cmake --build --preset native -j $(JOBS)

win32:
	cmake --preset win32 >/dev/null
	cmake --build --preset win32 -j $(JOBS)

fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

build: bootstrap
	$(MAKE) native win32

# The core on the simulated platform, under AddressSanitizer and UBSan.
test-unit: native
	ctest --test-dir build/native -L unit --output-on-failure -j $(JOBS)

# Real processes, real shared memory and real sockets on Linux.
test-posix: native
	ctest --test-dir build/native -L posix --output-on-failure

# The Windows build's tests under Wine.
test-win32: win32
	tests/win32/run build/win32

# The receive path under libFuzzer for a bounded time.
test-fuzz: fuzz
	tests/fuzz/run build/fuzz

# End to end through the tool, in a network-namespace lab.
test-lab: native win32
	tests/lab/e2e build

# The Wireshark dissector against traffic of the real send path; the systemd unit.
test-dissector: native
	tests/dissector/run build/native
	tests/systemd/verify

test: bootstrap
	$(MAKE) native win32 fuzz
	$(MAKE) test-unit test-posix test-win32 test-fuzz test-lab test-dissector

bench: native
	build/native/bench/veltram_bench

# Delay and loss-free rate between two namespaced stations, beside raw UDP (root).
bench-net: native win32
	bench/net/run --native build/native --win32 build/win32

demo: build
	scripts/demo

clean:
	rm -rf build
