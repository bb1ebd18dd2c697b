#pragma once
// The checkout's and the build tree's folders for the tests. Every test source sees this header
// first (-include); the two paths come from one small object compiled with them, so no other
// compile line names a checkout and the compiler cache serves a clone in any folder.

extern const char* const hv_test_source_dir;
extern const char* const hv_test_binary_dir;
// The prefix the test installer of this build tree lays the helper's set-user-ID copy in.
extern const char* const hv_test_egg_prefix;

#define HV_SOURCE_DIR hv_test_source_dir
#define HV_BINARY_DIR hv_test_binary_dir
