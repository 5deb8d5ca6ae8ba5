# Entry points. `make demo` and `make test` install what is missing first (scripts/bootstrap).
JOBS ?= $(shell nproc)
CMAKE_BUILD = cmake --build
SOURCES = $(shell git ls-files '*.cc' '*.h' 2>/dev/null)

.PHONY: all bootstrap build demo serve test test-default test-asan test-tsan test-fuzz fuzz \
        check-format tidy format bench soak clean

all: build

bootstrap:
	@scripts/bootstrap

# dist/: the folder a host loads (the executable and plugin.json).
build: bootstrap
	@cmake --preset release >/dev/null
	@$(CMAKE_BUILD) build/release -j $(JOBS) --target stridewell-backend devhost
	@mkdir -p dist
	@cp build/release/pkg/main/stridewell-backend dist/stridewell-backend
	@cp plugin.json dist/plugin.json
	@echo "dist/: stridewell-backend and plugin.json are ready"

demo: build
	@build/release/tools/devhost/devhost tour --plugin dist/stridewell-backend
	@echo
	@echo "To try the backend by hand, start the gateway:"
	@echo "  build/release/tools/devhost/devhost serve --plugin dist/stridewell-backend --port 8080"
	@echo "then, in another shell:"
	@echo "  curl -s http://127.0.0.1:8080/api/plugins/norvale-stridewell-app/resources/health"

serve: build
	@build/release/tools/devhost/devhost serve --plugin dist/stridewell-backend

# Every configuration and every test: unit and end-to-end (default build), the sanitizer
# builds, a brief run of the fuzz targets, then the format and tidy checks.
test: bootstrap test-default test-asan test-tsan test-fuzz check-format tidy
	@echo "make test: all configurations passed"

test-default:
	@cmake --preset default >/dev/null
	@$(CMAKE_BUILD) build/default -j $(JOBS)
	@scripts/check-layers build/default
	@ctest --test-dir build/default --output-on-failure -j $(JOBS)

test-asan:
	@cmake --preset asan >/dev/null
	@$(CMAKE_BUILD) build/asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

test-tsan:
	@cmake --preset tsan >/dev/null
	@$(CMAKE_BUILD) build/tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L tsan

# The libFuzzer targets (clang, build/fuzz): a few seconds each in `make test`, longer with
# `make fuzz` (FUZZ_SECONDS each). Skipped with a message when clang is not installed.
FUZZ_SECONDS ?= 300
test-fuzz:
	@JOBS=$(JOBS) scripts/fuzz 5

fuzz: bootstrap
	@JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

check-format:
	@clang-format --dry-run --Werror $(SOURCES)
	@echo "format: clean"

tidy:
	@scripts/tidy build/default $(JOBS)

format:
	@clang-format -i $(SOURCES)

# "Nothing acknowledged is lost": completion and attempt writes from concurrent clients against
# the host emulator injecting faults, then every answer checked against the store.
SOAK_WRITES ?= 10000
SOAK_CLIENTS ?= 16
SOAK_SECONDS ?= 240
soak: build
	@$(CMAKE_BUILD) build/release -j $(JOBS) --target completion_soak
	@build/release/bench/completion_soak --plugin dist/stridewell-backend --writes $(SOAK_WRITES) \
	  --clients $(SOAK_CLIENTS) --max-seconds $(SOAK_SECONDS)

# The benchmarks also need the Go peer's packages (scripts/bootstrap bench).
bench:
	@scripts/bootstrap bench
	@cmake --preset release >/dev/null
	@$(CMAKE_BUILD) build/release -j $(JOBS)
	@scripts/bench build/release

clean:
	rm -rf build dist
