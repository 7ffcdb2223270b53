# The commands that README names. Every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?= 0
CMAKE_FLAGS ?=

ifeq ($(SANITIZE),1)
  BUILD := $(BUILD)-sanitize
  CMAKE_FLAGS += -DSANITIZE=ON
endif

.PHONY: all deps build run test bench fuzz demo clean

all: build

deps:
	@./scripts/deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/user-server

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	./bench/run-all $(BUILD)

fuzz: deps
	./fuzz/run $(FUZZ_SECONDS)

demo: build
	./contrib/demo $(BUILD)

clean:
	rm -rf build build-*
