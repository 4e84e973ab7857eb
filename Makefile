# make run   installs what building and running need if missing, builds the application, and
#            starts quor (under Xvfb without a display); the build folder is configured without
#            the tests
# make test  installs what building, running and testing need if missing, builds everything
#            (the tests too), and runs every test
# SANITIZE=address,undefined (or thread) builds into build-san with those sanitizers.

SANITIZE ?=
BUILD_DIR ?= $(if $(SANITIZE),build-san,build)
JOBS ?= $(shell nproc)
# What deps installs and whether the build folder holds the tests: everything but for `make run`.
DEPS_FLAGS = --test
TESTING = ON
run: DEPS_FLAGS =
run: TESTING = OFF

.PHONY: all deps configure build run test format clean

all: build

deps:
	./scripts/install-deps.sh $(DEPS_FLAGS)

# The build directory is a Ninja one. A directory configured earlier with another generator
# is configured afresh (its cache and CMakeFiles/ are replaced); one without a cache is new.
configure: deps
	@if [ -f $(BUILD_DIR)/CMakeCache.txt ] && \
	    ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' $(BUILD_DIR)/CMakeCache.txt; then \
	  echo "$(BUILD_DIR) was configured with another generator: configuring it afresh for Ninja"; \
	  cmake --fresh -G Ninja -S core -B $(BUILD_DIR) -DQUOR_SANITIZE=$(SANITIZE) -DBUILD_TESTING=$(TESTING); \
	else \
	  cmake -G Ninja -S core -B $(BUILD_DIR) -DQUOR_SANITIZE=$(SANITIZE) -DBUILD_TESTING=$(TESTING); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the application and what it links: the test programs are not built for a run.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quor
	@if [ -n "$$DISPLAY" ]; then ./$(BUILD_DIR)/quor; \
	else xvfb-run -a -s "-screen 0 1600x1000x24" ./$(BUILD_DIR)/quor; fi

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

format:
	./scripts/format.sh

clean:
	rm -rf build build-san dist
