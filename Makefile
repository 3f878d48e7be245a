# Two entry points for a fresh Debian machine: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# The set-up step every build target runs first; `make ... DEPS=` skips it (CI runs it once).
DEPS ?= deps

.PHONY: deps build demo test test-slurm install sanitize sanitize-build tsan fuzz bench clean

deps:
	bash scripts/install-deps.sh

build: $(DEPS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	mkdir -p $(BUILD)/demo
	$(BUILD)/talvo examples/demo.hits $(BUILD)/demo/demo
	@echo
	@head -n 20 $(BUILD)/demo/demo.talvo $(BUILD)/demo/demo.amalgamated.talvo $(BUILD)/demo/demo.gene.talvo

# Every test; scripts/run-tests.sh then lists the slowest and the suite's time. A subset by
# label (unit, cli, workflow, r, slurm; see docs/development.md): make test LABELS='unit|cli'.
LABELS ?=
test: build
	bash scripts/run-tests.sh $(BUILD) -j $(JOBS) $(if $(LABELS),-L '^($(LABELS))$$')

# The workflow on a real one-node Slurm cluster that the test starts (as root), with the Slurm
# packages installed first; in CI this runs within `make test`, elsewhere only here.
test-slurm: build
	bash scripts/install-deps.sh --slurm
	TALVO_TEST_SLURM=1 bash scripts/run-tests.sh $(BUILD) -L '^slurm$$'

# Installs talvo, talvo-hits and talvo-export into PREFIX/bin, the workflow into
# PREFIX/share/talvo/workflow and the README into PREFIX/share/doc/talvo.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The unit and cli tests under AddressSanitizer and UndefinedBehaviorSanitizer, without
# recovery: the code of the three programs. The workflow, R and Slurm tests add nothing there
# but the time of Snakemake, the mappers and R, and run in `make test`.
sanitize: sanitize-build
	bash scripts/run-tests.sh build-sanitize -j $(JOBS) -L '^(unit|cli)$$'

sanitize-build: $(DEPS)
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_SANITIZE=ON -DTALVO_BUILD_BENCH=OFF
	cmake --build build-sanitize -j $(JOBS)

# The thread team's tests under ThreadSanitizer (see scripts/tsan.sh).
tsan: $(DEPS)
	JOBS=$(JOBS) bash scripts/tsan.sh

# The fuzz target of the reader under clang's libFuzzer, for FUZZ_SECONDS (see scripts/fuzz.sh).
FUZZ_SECONDS ?= 60
fuzz: $(DEPS)
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

bench: build
	bash bench/run.sh

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-fuzz
