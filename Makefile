# make run   — set up what is missing, build, start the program
# make test  — the same set-up and build, then every test suite
SHELL := /bin/bash
# Sanitizer builds of the larger sources take over a gigabyte each: one compile per 1.5 GiB of
# memory, at most one per core.
JOBS ?= $(shell awk -v n=$$(nproc) '/MemTotal/ { j = int($$2 / 1572864); if (j < 1) j = 1; print (j < n ? j : n) }' /proc/meminfo)
RELEASE := build/release
TESTBUILD := build/test

.PHONY: command-map setup setup-bench ui build build-test run serve test test-floors test-cpp test-stress test-ui test-e2e test-desktop test-fuzz fuzz bench clean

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

test: test-floors build build-test test-cpp test-stress test-ui test-e2e test-desktop test-fuzz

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

bench: build setup-bench
	@for b in $(RELEASE)/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/character_aura_context.mjs"; node bench/character_aura_context.mjs
	@echo "== bench/style_metrics.mjs"; node bench/style_metrics.mjs
	@echo "== bench/agent_tools.ts"; node bench/agent_tools.mjs
	@echo "== bench/memory_center.ts"; node bench/memory_center.mjs
	@echo "== bench/chapter-workflow.ts"; node bench/chapter_workflow.mjs
	@echo "== bench/knowledge_lint.ts"; node bench/knowledge_lint.mjs
	@echo "== bench/book_analysis_search.ts"; node bench/book_analysis_search.mjs
	@echo "== bench/book_analysis"; node bench/book_analysis/run.mjs $(RELEASE)/kavi-serve
	@echo "== bench/outline"; node bench/outline/run.mjs
	@echo "== bench/outline_documents.ts"; node bench/outline_documents.mjs
	@echo "== bench/simulation"; node --expose-gc bench/simulation/run.mjs
	@echo "== bench/simulation view"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/simulation/playwright.config.ts
	@if [ -x $(RELEASE)/kavi-writer ]; then echo "== bench/writer_startup.py"; python3 bench/writer_startup.py $(RELEASE); fi
	@echo "== bench/backend_memory.py"; python3 bench/backend_memory.py $(RELEASE)/kavi-serve
	@echo "== bench/editor_keystroke.mjs"; node bench/editor_keystroke.mjs $(RELEASE)/kavi-serve
	@echo "== bench/export_center.mjs"; node bench/export_center.mjs $(RELEASE)/kavi-serve
	@echo "== bench/chat_turn.ts"; node bench/chat_turn.mjs $(RELEASE)/kavi-serve
	@echo "== bench/search"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/search/playwright.config.ts
	@echo "== bench/memory"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/memory/playwright.config.ts
	@echo "== bench/context"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/context/playwright.config.ts
	@echo "== bench/chat"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/chat/playwright.config.ts
	@echo "== bench/book_analysis_view"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/book_analysis_view/playwright.config.ts
	@echo "== bench/outline frames"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/outline/frames/playwright.config.ts
	@echo "== bench/review"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/review/playwright.config.ts
	@echo "== bench/graph"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/graph/playwright.config.ts
	@echo "== bench/rewrite"; npx playwright test -c bench/rewrite/playwright.config.ts
	@echo "== bench/retrieval"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/retrieval/playwright.config.ts
	@echo "== bench/large_novel"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/large_novel/playwright.config.ts
	@echo "== bench/import"; node bench/import/run.mjs $(RELEASE)/kavi-serve
	@echo "== bench/import page"; KAVI_SERVE=$(RELEASE)/kavi-serve npx playwright test -c bench/import/playwright.config.ts

clean:
	rm -rf build dist
