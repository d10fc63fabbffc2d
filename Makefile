# The newcomer's commands:  make run  |  make test   (as root on Debian 12)
BUILD ?= build
ASAN_BUILD ?= build-asan
ARGS ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build run test unit asan bench clean deps-run deps-test

all: build

build:
	@command -v cmake >/dev/null && command -v ninja >/dev/null || scripts/deps.sh run
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD)

deps-run:
	scripts/deps.sh run

deps-test:
	scripts/deps.sh test

run: deps-run build
	./$(BUILD)/harrowd $(ARGS)

asan:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DHRW_SANITIZE=ON -DHRW_UNIT_ONLY=ON
	cmake --build $(ASAN_BUILD)

test: deps-test build asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -L unit

bench: deps-test build
	./$(BUILD)/harrowd_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
