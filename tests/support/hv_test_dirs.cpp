// Compiled with HV_TEST_SOURCE_DIR, HV_TEST_BINARY_DIR and HV_TEST_EGG_PREFIX on its compile
// line (CMakeLists.txt).
#include "tests/support/hv_test_dirs.h"

const char* const hv_test_source_dir = HV_TEST_SOURCE_DIR;
const char* const hv_test_binary_dir = HV_TEST_BINARY_DIR;
const char* const hv_test_egg_prefix = HV_TEST_EGG_PREFIX;
