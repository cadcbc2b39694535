BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)

.PHONY: test fuzz run build configure bootstrap clean sanitize

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The fuzz targets, built with clang in a folder of their own (line tables only, all the
# sanitizers' reports need), each run a few seconds on its seeds.
fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	ctest --test-dir $(FUZZ_BUILD) -L fuzz_run --output-on-failure -j$(JOBS)

# The desktop program (a display is needed; the page bundle is looked for in web/dist/).
run: configure
	cmake --build $(BUILD) -j$(JOBS) --target quorvanta
	./$(BUILD)/quorvanta

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Line tables only (-g1): a crash still names its file and line, and the build takes 2 GB of
# disk instead of the 7 GB that full debug information needs, more than a CI disk may hold.
configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

bootstrap:
	./scripts/bootstrap

# The whole suite under AddressSanitizer and UBSan, in a build folder of its own. Leaks of the
# system libraries are suppressed by tests/lsan.supp, each with its reason. Unoptimised with line
# tables only (-g1, all the reports need): it compiles in little more than half the time of -O1,
# and full debug information makes each test link several GB.
SANITIZE_BUILD ?= build-sanitize
sanitize: bootstrap
	QV_BUILD_DIR=$(CURDIR)/$(SANITIZE_BUILD) ./scripts/bootstrap
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DNDEBUG"
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD)
