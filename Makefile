# Two entry points for a fresh Debian machine: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build demo test test-slurm install sanitize tsan fuzz bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	mkdir -p $(BUILD)/demo
	$(BUILD)/talvo examples/demo.hits $(BUILD)/demo/demo
	@echo
	@head -n 20 $(BUILD)/demo/demo.talvo $(BUILD)/demo/demo.amalgamated.talvo $(BUILD)/demo/demo.gene.talvo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The workflow on a real one-node Slurm cluster that the test starts (as root); in CI this
# runs within `make test`, elsewhere only here.
test-slurm: build
	TALVO_TEST_SLURM=1 ctest --test-dir $(BUILD) -R '^workflow_slurm$$' --output-on-failure

# Installs talvo, talvo-hits and talvo-export into PREFIX/bin, the workflow into
# PREFIX/share/talvo/workflow and the README into PREFIX/share/doc/talvo.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, without recovery.
sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_SANITIZE=ON -DTALVO_BUILD_BENCH=OFF
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# The thread team's tests under ThreadSanitizer (see scripts/tsan.sh).
tsan: deps
	JOBS=$(JOBS) bash scripts/tsan.sh

# The fuzz target of the reader under clang's libFuzzer, for FUZZ_SECONDS (see scripts/fuzz.sh).
FUZZ_SECONDS ?= 60
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

bench: build
	bash bench/run.sh

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-fuzz
