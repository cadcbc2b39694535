BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)

.PHONY: test fuzz run build configure bootstrap clean

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The fuzz targets, built with clang in a folder of their own, each run a few seconds on its seeds.
fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	ctest --test-dir $(FUZZ_BUILD) -L fuzz_run --output-on-failure -j$(JOBS)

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

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
