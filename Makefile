BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test run build configure bootstrap clean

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

clean:
	rm -rf $(BUILD)
