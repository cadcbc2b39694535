BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test run build configure bootstrap clean sanitize

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The desktop program (a display is needed; the page bundle is looked for in web/dist/).
run: configure
	cmake --build $(BUILD) -j$(JOBS) --target quorvanta
	./$(BUILD)/quorvanta

build: configure
	cmake --build $(BUILD) -j$(JOBS)

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja

bootstrap:
	./scripts/bootstrap

# The whole suite under AddressSanitizer and UBSan, in a build folder of its own. Leaks of the
# system libraries are suppressed by tests/lsan.supp, each with its reason.
SANITIZE_BUILD ?= build-sanitize
sanitize: bootstrap
	QV_BUILD_DIR=$(CURDIR)/$(SANITIZE_BUILD) ./scripts/bootstrap
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQV_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
