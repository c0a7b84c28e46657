# make run   — set up what is missing, build, start the program
# make test  — the same set-up and build, then every test suite
SHELL := /bin/bash
# Sanitizer builds of the larger sources take over a gigabyte each: one compile per 1.5 GiB of
# memory, at most one per core.
JOBS ?= $(shell awk -v n=$$(nproc) '/MemTotal/ { j = int($$2 / 1572864); if (j < 1) j = 1; print (j < n ? j : n) }' /proc/meminfo)
RELEASE := build/release
TESTBUILD := build/test

.PHONY: command-map setup setup-bench ui build build-test run serve test test-floors test-cpp test-stress test-ui test-e2e test-desktop test-fuzz test-bench-smoke fuzz bench clean

setup:
	@bash scripts/setup

ui: setup
	npm run build

# After a change to a command row: the page's command map printed again from the rows.
command-map:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVI_TESTS=OFF >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target kavi-command-map
	$(RELEASE)/kavi-command-map ui/platform/command-map.ts

build: ui
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVI_TESTS=OFF >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)

build-test: ui
	cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVI_SANITIZE=ON -DKAVI_TESTS=ON >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)

# The desktop window when there is a display and the window build exists, else the browser bridge.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && [ -x $(RELEASE)/kavi-writer ]; then \
	  exec $(RELEASE)/kavi-writer; \
	else \
	  echo "没有图形显示：启动浏览器版后台，请在本机浏览器中打开下面的地址。"; \
	  exec $(RELEASE)/kavi-serve; \
	fi

serve: build
	$(RELEASE)/kavi-serve

test: test-floors build build-test test-cpp test-stress test-ui test-e2e test-desktop test-fuzz test-bench-smoke

# Includes and imports point down the floors; the check's own test runs it on small trees.
test-floors:
	python3 tools/check_floors_test.py
	python3 tools/check_floors.py

test-cpp:
	cd $(TESTBUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

# kavi-serve killed with SIGKILL in the middle of its writes (a bounded number of rounds; the
# project catalogue's cache write among them), and
# flooded with silent connections under a small descriptor limit; the sanitizer build stopped
# while commands still run; and killed in the middle of a writer's work in the page (e2e/stress).
test-stress:
	python3 tests/kill_loops.py $(RELEASE)/kavi-serve 12
	python3 tests/catalogue_kill.py $(RELEASE)/kavi-serve $(RELEASE)/kavi-catalogue-dump 12
	python3 tests/descriptor_flood.py $(RELEASE)/kavi-serve
	python3 tests/held_body_flood.py $(RELEASE)/kavi-serve
	python3 tests/stop_in_flight.py $(TESTBUILD)/kavi-serve 12
	KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c e2e/stress/playwright.config.ts
	KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c tests/import_kill/playwright.config.ts

test-ui:
	npx vitest run

test-e2e:
	KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test

# An installed tree runs on its own; the real window under a virtual X server (skipped when kavi-writer
# was not built), and its update
# check against a loopback feed signed with a key made for the run.
test-desktop:
	bash tests/install_tree.sh $(RELEASE)
	bash e2e/desktop/run.sh $(RELEASE)/kavi-writer
	JOBS=$(JOBS) bash e2e/desktop/update.sh $(RELEASE)/kavi-writer

# libFuzzer targets of the document readers (clang); `make test` gives each a few seconds.
fuzz: setup
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build build/fuzz -j $(JOBS)

test-fuzz: fuzz
	FUZZ_SECONDS=$${FUZZ_SECONDS:-4} bash fuzz/run.sh

setup-bench:
	@bash scripts/setup-bench

# Every benchmark one after another, each under a time limit in a temporary folder of its own: one
# that fails, hangs or leaves files behind is reported and the rest still run; the exit status is the
# number that failed. Save the output and `python3 tools/perf_table.py <it>` writes docs/performance.md.
bench: build setup-bench
	@node bench/suite.mjs $(RELEASE)

# Every benchmark at tiny sizes, so one that no longer runs fails the tests the day it breaks.
test-bench-smoke: build setup-bench
	python3 tools/perf_table_test.py
	@node bench/suite.mjs --smoke $(RELEASE)

clean:
	rm -rf build dist
