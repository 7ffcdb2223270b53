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

.PHONY: all deps build build-all run test lint bench fuzz demo clean

all: build

# Each target installs the packages of its own roles (scripts/deps) and no
# more: `make run` the compiler and libraries, `make test` the test peers too.
deps:
	@./scripts/deps build

configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(BUILD)/CMakeCache.txt: | deps
	$(configure)

# The service and what installing it takes (its manual page, changelog):
# `sudo cmake --install` and cpack then build nothing.
build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target user-server docs

run: build
	./$(BUILD)/user-server

# Everything: the service, unit tests, test tools and fuzz replays. Configured
# again so that a build folder made by `make run` finds GoogleTest now.
build-all:
	@./scripts/deps build $(ROLES)
	$(configure)
	cmake --build $(BUILD) -j $(JOBS)

# After the run, every test that was skipped is listed with its reason (the
# system tests write them to $(BUILD)/test-skips), and under SANITIZE=1 any
# sanitizer report fails the run.
test: ROLES = test
test: build-all
	rm -rf $(BUILD)/test-skips $(SANITIZER_REPORTS)
ifeq ($(SANITIZE),1)
	mkdir -p $(SANITIZER_REPORTS)
endif
	@echo "cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900; status=$$?; \
	if [ -n "$$(cat test-skips/*.txt 2>/dev/null)" ]; then \
	  echo; echo "Skipped: $$(cat test-skips/*.txt | wc -l) tests, each with the reason:"; \
	  sed 's/^/  /' test-skips/*.txt; fi; \
	if [ -n "$(SANITIZER_REPORTS)" ] && [ -n "$$(ls $(SANITIZER_REPORTS))" ]; then \
	  echo "sanitizer reports in $(SANITIZER_REPORTS):"; head -n 60 $(SANITIZER_REPORTS)/*; exit 1; fi; \
	exit $$status

# Formatting and clang-tidy (scripts/lint); needs a configured build folder.
lint:
	@./scripts/deps build lint
	$(configure)
	./scripts/lint $(BUILD)

bench: ROLES = bench
bench: build-all
	./bench/run-all $(BUILD)

fuzz:
	@./scripts/deps build fuzz
	./fuzz/run $(FUZZ_SECONDS)

demo: build
	@./scripts/deps demo
	./contrib/demo $(BUILD)

clean:
	rm -rf build build-*
