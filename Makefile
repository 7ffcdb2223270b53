# The commands that README names. Every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?= 0
WERROR ?= 0
CMAKE_FLAGS ?=

ifeq ($(WERROR),1)
  override CMAKE_FLAGS += -DWERROR=ON
endif

ifeq ($(SANITIZE),1)
  # override: BUILD=... given on the command line still gets its own folder.
  override BUILD := $(BUILD)-sanitize
  override CMAKE_FLAGS += -DSANITIZE=ON
  # Every sanitizer report, from a test binary or from a service that a system
  # test started, goes to a file here instead of to a stderr nobody reads; any
  # such file fails the run.
  SANITIZER_REPORTS = $(CURDIR)/$(BUILD)/sanitizer-reports
  export ASAN_OPTIONS = detect_leaks=1:abort_on_error=1:log_path=$(SANITIZER_REPORTS)/asan
  export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1:log_path=$(SANITIZER_REPORTS)/ubsan
endif

.PHONY: all deps build run test lint bench fuzz demo clean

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
ifeq ($(SANITIZE),1)
	rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900; status=$$?; \
	if [ -n "$$(ls $(SANITIZER_REPORTS))" ]; then \
	  echo "sanitizer reports in $(SANITIZER_REPORTS):"; head -n 60 $(SANITIZER_REPORTS)/*; exit 1; fi; \
	exit $$status
else
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
endif

# Formatting and clang-tidy (scripts/lint); needs a configured build folder.
lint: deps $(BUILD)/CMakeCache.txt
	./scripts/lint $(BUILD)

bench: build
	./bench/run-all $(BUILD)

fuzz: deps
	./fuzz/run $(FUZZ_SECONDS)

demo: build
	./contrib/demo $(BUILD)

clean:
	rm -rf build build-*
