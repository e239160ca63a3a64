# The README's commands. `make` builds into build/, `make test` builds and runs
# every test, `make run` builds and starts the server on its defaults, `make install`
# builds and installs (PREFIX=/usr/local and DESTDIR= by default; scripts/install.sh).
# SANITIZE=1 builds into build-sanitize/ with ASan and UBSan.

SANITIZE ?= 0
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_FLAGS := -DKELVO_SANITIZE=ON
else
BUILD := build
CMAKE_FLAGS :=
endif

.PHONY: all deps configure build test test-unit test-integration run bench install clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -L unit

test-integration: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -L integration

run: build
	./$(BUILD)/kelvo-server $(ARGS)

bench: build
	@scripts/bench.sh $(BUILD)

PREFIX ?= /usr/local
DESTDIR ?=
INSTALLED := kelvo-server kelvo-cli kelvo-benchmark kelvo-check-aof kelvo-check-rdb
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED)
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/install.sh $(BUILD)

clean:
	rm -rf build build-sanitize
