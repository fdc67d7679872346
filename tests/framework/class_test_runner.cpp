// Entry of a torvane class-test library: runs the GoogleTest cases that the
// library registered when it was loaded.
#include <gtest/gtest.h>

extern "C" __attribute__((visibility("default"))) int torvane_test_run(int argc, char** argv) {
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
