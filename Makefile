# The two commands of the README: `make demo` and `make test`. Both first
# set up a fresh machine with the test and demo tools (scripts/bootstrap
# --test); `make bootstrap` adds only what the build needs, and `make build`
# and the single levels only build and run.
SHELL := /bin/bash
.DEFAULT_GOAL := build
JOBS ?= $(shell nproc)

.PHONY: bootstrap bootstrap-test build native unit tsan win32 fuzz package test test-unit test-tsan test-posix test-win32 test-fuzz test-lab test-plant test-dissector test-systemd test-install test-integrations test-alerts test-bootstrap bench bench-bridge bench-exporter bench-net bench-plant soak demo clean

bootstrap:
	@scripts/bootstrap

bootstrap-test:
	@scripts/bootstrap --test

native unit tsan win32 fuzz:
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

build: native win32

# Debian packages (build/native/packages) and the Windows zip (build/win32/packages).
package: native win32
	JOBS=$(JOBS) scripts/debs build/native/packages
	cmake --build build/win32 --target package

# The core on the simulated platform, under AddressSanitizer and UBSan.
test-unit: unit
	ctest --preset unit -j $(JOBS)

# The unit tests and the in-process Linux tests under ThreadSanitizer.
test-tsan: tsan
	ctest --preset tsan -j $(JOBS)

# Real processes, real shared memory and real sockets on Linux; side by
# side, since each runs on a computer of its own (tests/isolated). Most of
# their time is waiting (ticks, timeouts, a process's end), so four run
# per core (at most 16): on two cores 25 s instead of 73 s.
POSIX_JOBS ?= $(shell j=$$(( $(JOBS) * 4 )); echo $$(( j > 16 ? 16 : j )))
test-posix: native
	ctest --preset posix -j $(POSIX_JOBS)

# The Windows build's tests under Wine; the tool as a Windows service.
test-win32: win32
	tests/win32/run build/win32
	tests/win32/service build/win32

# The receive path under libFuzzer for a bounded time.
test-fuzz: fuzz
	tests/fuzz/run build/fuzz

# End to end through the tool, in a network-namespace lab.
test-lab: native win32
	tests/lab/e2e build
	tests/lab/auth build

# A small plant: 16 stations streaming to each other for 30 s through a cut,
# a drop burst and a killed owner; every survivable packet filed once (root).
test-plant: native win32
	VTL_ID=pt tests/lab/plant soak build --stations 16 --windows 1 --seconds 30 --seed 13 --gap 3 \
	  --must cut,drop,owner

# The Wireshark dissector against traffic of the real send path.
test-dissector: native
	tests/dissector/run build/native

# The systemd unit: verified, then the packages in a Debian root booted with
# systemd-nspawn, systemd as PID 1 (root; the root is cached in /var/cache).
test-systemd: native win32
	tests/systemd/verify
	VTL_ID=sd JOBS=$(JOBS) tests/systemd/boot build/native

# The MQTT bridge on a real mosquitto, the Prometheus metrics under promtool,
# the Python package's tests; two lab stations (root).
test-integrations: native
	VTL_ID=it tests/integrations/run build

# The Prometheus alert rules under promtool test rules.
test-alerts:
	tests/alerts/run

# scripts/bootstrap's install path against fake package tools and a
# folder as its root (no mirror, nothing of this computer changed).
test-bootstrap:
	tests/bootstrap/run

# Install into a temporary prefix, consumers against it, the packages.
test-install: native win32
	tests/install/run build/native build/win32

# Every level, on past a failed one, then a summary of each (passed, failed
# or skipped, and why) and the closing line "levels: N passed, N failed,
# N skipped"; the exit status is 1 when a level failed.
TEST_LEVELS := test-unit test-tsan test-posix test-win32 test-fuzz test-lab test-plant test-dissector \
  test-systemd test-install test-integrations test-alerts test-bootstrap
test: bootstrap-test
	$(MAKE) native unit tsan win32 fuzz
	+@tests/levels $(TEST_LEVELS)

bench: native
	build/native/bench/veltram_bench

# Delay and loss-free rate between two namespaced stations, beside raw UDP (root).
bench-net: native win32
	bench/net/run --native build/native --win32 build/win32

# The MQTT bridge beside a plain libmosquitto publisher on one broker: rate
# and delay (root).
bench-bridge: native
	bench/bridge/run build --out build/bench-bridge

# A scrape of the exporter under 500 idle connections and 20 clients that
# never read, beside a scrape without them (root).
bench-exporter: native
	bench/exporter/run build

# Stations x packets/s on both nets, no faults: rate, CPU, delay (root).
PLANT_STATIONS ?= 32,64,127
PLANT_RATES ?= 10,50,200
bench-plant: native
	tests/lab/plant bench build --stations $(PLANT_STATIONS) --rates $(PLANT_RATES) --out build/plant

# The plant under a seeded random schedule of faults (root; not in test):
# SOAK_MINUTES (10), SOAK_STATIONS (64), SOAK_SEED (random, printed).
SOAK_MINUTES ?= 10
SOAK_STATIONS ?= 64
soak: native win32
	tests/lab/plant soak build --stations $(SOAK_STATIONS) --seconds $$(( $(SOAK_MINUTES) * 60 )) \
	  $(if $(SOAK_SEED),--seed $(SOAK_SEED))

demo: bootstrap-test
	$(MAKE) build
	scripts/demo

clean:
	rm -rf build
