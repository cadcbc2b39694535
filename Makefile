BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test build configure bootstrap clean

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja

bootstrap:
	./scripts/bootstrap

clean:
	rm -rf $(BUILD)
