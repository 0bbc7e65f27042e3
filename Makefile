# Developer shortcuts; the README's two commands are scripts/run-demo and scripts/test.
BUILD ?= build
.PHONY: build test demo clean sanitize
build:
	scripts/build
test:
	scripts/test
demo:
	scripts/run-demo
sanitize:
	BUILD=build-asan CMAKE_EXTRA="-DVESKAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" scripts/build
clean:
	rm -rf $(BUILD)
