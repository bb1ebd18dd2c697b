# hv_library(<target> [DEPS <targets...>] [EXCLUDE <subfolders...>])
# One library per folder; every .cpp below the folder belongs to it, so adding a file needs no
# edit here. EXCLUDE leaves out subfolders that form a library of their own.
function(hv_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    hv_library_precompile(${target} ${srcs})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# gcc's precompiled header cannot be shared: one the compiler cache hands over from another
# checkout is refused ("not used because `__UINTPTR_TYPE__' defined as ...") or stops the
# compiler ("PCH allocation failure"). A gcc tree (the Release one) parses the headers in every
# file instead, and the cache serves it in any checkout.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(hv_pch_cacheable TRUE)
else()
  set(hv_pch_cacheable FALSE)
endif()

# hv_library_precompile(<library> <its sources...>)
# The JSON library's header (under hv_json.h, which most files reach) costs about 4 CPU s to parse
# in every file; a library of a few C++ files parses it once, into its own precompiled header
# (see hv_test_precompile for why not one shared header). The cache reuses what uses such a header
# only when it may ignore __DATE__ and __TIME__, so a library that prints them keeps none.
function(hv_library_precompile target)
  if(NOT hv_pch_cacheable)
    return()
  endif()
  set(cxx ${ARGN})
  list(FILTER cxx INCLUDE REGEX "\\.cpp$")
  list(LENGTH cxx count)
  if(count LESS 3)
    return()
  endif()
  foreach(src ${cxx})
    file(STRINGS ${src} stamps REGEX "__DATE__|__TIME__" LIMIT_COUNT 1)
    if(stamps)
      return()
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<nlohmann/json.hpp$<ANGLE-R>>")
  hv_precompile_cache(${target})
endfunction()

# hv_precompile_cache(<target>): what the compiler and its cache need to reuse a precompiled
# header.
function(hv_precompile_cache target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without it clang stores the header's time in it, and the cache cannot reuse what uses it.
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
  if(HV_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${HV_PCH_LAUNCHER}")
  endif()
endfunction()

# hv_test(<folder under tests/> <library> [DEPS <more targets...>])
# One test executable per library. Suites named *Integration run under the label
# "integration" (*IntegrationSerial too, but alone), *Root under "root" (they skip themselves
# when not root), *Gui under "gui"; every other suite is "unit".
function(hv_test folder lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} hv_test_main)
  hv_test_precompile(${exe} ${ARG_DEPS})
  set(props ENVIRONMENT "HV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" TIMEOUT 300)
  # Suites ending in "IntegrationSerial" need fixed ports that the ephemeral source ports of
  # parallel tests could take: they run alone, under the integration label.
  gtest_discover_tests(${exe} TEST_FILTER "-*Integration.*:*IntegrationSerial.*:*Root.*:*Gui.*"
                       DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit ${props})
  gtest_discover_tests(${exe} TEST_FILTER "*Integration.*" DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration ${props})
  gtest_discover_tests(${exe} TEST_FILTER "*IntegrationSerial.*" DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration RUN_SERIAL TRUE ${props})
  # Root suites take turns among themselves (other tests run beside them): some add and remove
  # accounts and groups on the system, and replacing /etc/group or /etc/passwd also takes away
  # the private copies that other root tests bind over them.
  gtest_discover_tests(${exe} TEST_FILTER "*Root.*:-*SerialRoot.*" DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS root RESOURCE_LOCK hv_system_accounts ${props})
  # Root suites that also need the fixed ports ("...SerialRoot") run alone as well.
  gtest_discover_tests(${exe} TEST_FILTER "*SerialRoot.*" DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 PROPERTIES LABELS root RUN_SERIAL TRUE ${props})
  gtest_discover_tests(${exe} TEST_FILTER "*Gui.*" DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 PROPERTIES LABELS gui ${props})
endfunction()

# hv_test_precompile(<test target> [<its DEPS>...])
# Parsing GoogleTest and GoogleMock costs about 5 CPU s in every test file, the JSON library 4 s
# more, and Qt's widget and test headers as much again in every GUI test file (those whose
# program links hv_test_qt): each test program parses them once, into its own precompiled header. One header is not shared
# across programs because they differ in definitions and flags (Qt's, -pthread, -fPIC), which
# clang refuses in a precompiled header.
function(hv_test_precompile exe)
  if(NOT hv_pch_cacheable)
    return()
  endif()
  set(headers <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  if(hv_test_qt IN_LIST ARGN)
    list(APPEND headers <QApplication> <QWidget> <QTest>)
  endif()
  target_precompile_headers(${exe} PRIVATE ${headers})
  hv_precompile_cache(${exe})
endfunction()

# hv_fuzzer(<name> <source> <libraries...>): a libFuzzer target plus a bounded smoke run.
function(hv_fuzzer name source)
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
