# The newcomer's commands:  make run  |  make test   (as root on Debian 12)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
LIBCUSE_BUILD ?= build-libcuse
ARGS ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Set for test and bench (and their prerequisites): the tests' packages are
# then required, so a missing one fails the build instead of dropping tests.
TEST_FLAGS =
# The test command's builds treat warnings as errors; make run does not, so
# that a newer compiler's new warning does not keep a user from the daemon.
WERROR = -DHRW_WERROR=ON
# The clang of the ThreadSanitizer and fuzz builds: the one this Debian
# release has that the tests were checked with (scripts/deps.sh chooses).
CLANG_VERSION ?= $(shell sh scripts/deps.sh clang)
CLANG = clang-$(CLANG_VERSION)
CLANGXX = clang++-$(CLANG_VERSION)

.PHONY: all build run test unit asan tsan libcuse-build bench fuzz fuzz-build robust clean deps-run deps-test \
	install install-files uninstall

# make install [PREFIX=/usr/local] [DESTDIR=]: the daemon, its manual and
# its systemd unit (for PREFIX /usr/local the unit lands where systemd looks
# for local units).  install-files copies what is built, building nothing.
PREFIX ?= /usr/local
SBINDIR ?= $(PREFIX)/sbin
MANDIR ?= $(PREFIX)/share/man
UNITDIR ?= $(PREFIX)/lib/systemd/system

all: build

build:
	@command -v cmake >/dev/null && command -v ninja >/dev/null || scripts/deps.sh run
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(TEST_FLAGS)
	cmake --build $(BUILD)

deps-run:
	scripts/deps.sh run

deps-test:
	scripts/layers.sh
	scripts/deps.sh test
	scripts/trixie-root.sh
	scripts/format.sh --check

# Targets whose steps must follow each other (packages, then the builds,
# then the runs) make them in turn, so that make -j keeps the order; the
# builds within a step still run side by side.
run:
	scripts/deps.sh run
	$(MAKE) --no-print-directory build
	./$(BUILD)/harrowd -F /dev/snd/midiC $(ARGS)

asan:
	@command -v cmake >/dev/null && command -v ninja >/dev/null || scripts/deps.sh test
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DHRW_TESTS=ON -DHRW_SANITIZE=ON -DHRW_UNIT_ONLY=ON $(WERROR)
	cmake --build $(ASAN_BUILD)

# The daemon and the unit tests built with clang (its thread-safety analysis
# included) and ThreadSanitizer.
tsan:
	@command -v $(CLANGXX) >/dev/null || scripts/deps.sh test
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) \
		-DHRW_TESTS=ON -DHRW_SANITIZE=thread -DHRW_UNIT_ONLY=ON $(WERROR)
	cmake --build $(TSAN_BUILD)

# The FreeBSD host (HRW_HOST=libcuse, with device/os.cc's FreeBSD branch)
# built against our stand-in for the platform library, with clang and
# without the Debian 13 root, so that both keep compiling; nothing of it runs.
# It is the whole tree (integration tests, their helpers and the
# benchmarks too), so that with tsan, which has the root, every source
# that the root changes builds under clang -Werror both ways.
libcuse-build:
	@command -v $(CLANGXX) >/dev/null || scripts/deps.sh test
	cmake -S . -B $(LIBCUSE_BUILD) $(CMAKE_FLAGS) -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) \
		-DHRW_HOST=libcuse -DHRW_CUSE_STANDIN=ON -DHRW_TRIXIE_ROOT=/nonexistent -DHRW_TESTS=ON -DHRW_UNIT_ONLY=OFF \
		$(WERROR)
	cmake --build $(LIBCUSE_BUILD)

# The Debian 13 root (made once, kept outside the checkout) must exist
# before the build looks for its headers.  Each step that takes more than
# a moment says so first.
test:
	scripts/layers.sh
	scripts/deps.sh test
	scripts/trixie-root.sh
	scripts/format.sh --check
	@echo "test: building the daemon and the tests five times (g++, g++ with ASan and UBSan, $(CLANG) with TSan, the fuzz targets, $(CLANG) on the FreeBSD host's stand-in, the whole tree; a few minutes)"
	$(MAKE) --no-print-directory build asan tsan fuzz-build libcuse-build TEST_FLAGS="-DHRW_TESTS=ON $(WERROR)"
	rm -rf $(BUILD)/results $(ASAN_BUILD)/results $(TSAN_BUILD)/results
	@echo "test: the unit and integration tests (a few minutes)"
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	@echo "test: the unit tests under ASan and UBSan"
	ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	@echo "test: the unit tests under TSan"
	ctest --test-dir $(TSAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	scripts/test-summary.sh $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

unit: TEST_FLAGS = -DHRW_TESTS=ON
unit: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -L unit

bench:
	scripts/deps.sh test
	$(MAKE) --no-print-directory build TEST_FLAGS=-DHRW_TESTS=ON
	./$(BUILD)/harrowd_bench
	./$(BUILD)/harrowd_microbench

# The libFuzzer targets of tests/fuzz, built with clang and run FUZZ_TIME
# seconds each; their corpora stay in $(FUZZ_BUILD) for the next run.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 30
FUZZ_TARGETS = parser write ioctl
# fuzz-build only builds them; the test command does, so that they keep
# compiling.
fuzz-build:
	@command -v $(CLANGXX) >/dev/null || scripts/deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) \
		-DHRW_FUZZ=ON -DHRW_UNIT_ONLY=ON $(WERROR)
	cmake --build $(FUZZ_BUILD) --target $(addprefix hrw_,$(addsuffix _fuzz,$(FUZZ_TARGETS)))

fuzz:
	scripts/deps.sh fuzz
	$(MAKE) --no-print-directory fuzz-build
	set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD)/corpus-$$t; \
		./$(FUZZ_BUILD)/hrw_$${t}_fuzz -max_total_time=$(FUZZ_TIME) -max_len=4096 $(FUZZ_BUILD)/corpus-$$t; \
	done

# The daemon's robustness tests through the node, under AddressSanitizer
# and UndefinedBehaviorSanitizer, again and again with other seeds for
# ROBUST_TIME seconds; the test command runs them once, unsanitized.
ROBUST_BUILD ?= build-robust
ROBUST_TIME ?= 60
robust:
	scripts/deps.sh test
	cmake -S . -B $(ROBUST_BUILD) $(CMAKE_FLAGS) -DHRW_TESTS=ON -DHRW_SANITIZE=ON
	cmake --build $(ROBUST_BUILD) --target harrowd harrowd_integration
	scripts/robust.sh $(ROBUST_BUILD) $(ROBUST_TIME)

install: build
	$(MAKE) --no-print-directory install-files

install-files:
	install -d $(DESTDIR)$(SBINDIR) $(DESTDIR)$(MANDIR)/man8 $(DESTDIR)$(UNITDIR)
	install -m 755 $(BUILD)/harrowd $(DESTDIR)$(SBINDIR)/harrowd
	install -m 644 dist/harrowd.8 $(DESTDIR)$(MANDIR)/man8/harrowd.8
	sed 's|@SBINDIR@|$(SBINDIR)|g' dist/harrowd.service.in > $(DESTDIR)$(UNITDIR)/harrowd.service
	chmod 644 $(DESTDIR)$(UNITDIR)/harrowd.service

uninstall:
	rm -f $(DESTDIR)$(SBINDIR)/harrowd $(DESTDIR)$(MANDIR)/man8/harrowd.8 \
		$(DESTDIR)$(UNITDIR)/harrowd.service

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(LIBCUSE_BUILD)
