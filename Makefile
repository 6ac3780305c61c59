BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
# What `make test` runs: LABELS, ctest labels, e.g. 'audiocore|vst' (empty:
# all); EXCLUDE, a regular expression of test names to leave out.
LABELS ?=
EXCLUDE ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  $(if $(LABELS),-L '^($(LABELS))$$') $(if $(EXCLUDE),-E '$(EXCLUDE)')

run: build
	bash tools/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
