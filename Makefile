BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
# ctest label expression for `make test`, e.g. LABELS='audiocore|vst' (empty: all)
LABELS ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 $(if $(LABELS),-L '^($(LABELS))$$')

run: build
	bash tools/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
