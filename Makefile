# make run   installs what is missing, builds, and starts quor (under Xvfb without a display)
# make test  installs what is missing, builds, and runs every test
# SANITIZE=address,undefined (or thread) builds into build-san with those sanitizers.

SANITIZE ?=
BUILD_DIR ?= $(if $(SANITIZE),build-san,build)
JOBS ?= $(shell nproc)

.PHONY: all deps build run test format clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S core -B $(BUILD_DIR) -DQUOR_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -n "$$DISPLAY" ]; then ./$(BUILD_DIR)/quor; \
	else xvfb-run -a -s "-screen 0 1600x1000x24" ./$(BUILD_DIR)/quor; fi

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

format:
	find core/src core/tests core/tools -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-san dist
