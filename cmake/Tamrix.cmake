# Shared build rules for every component.

find_program(TAMRIX_CCACHE ccache)
if(TAMRIX_CCACHE)
  # ccache caches files built with a precompiled header only with these sloppiness settings.
  set(CMAKE_C_COMPILER_LAUNCHER ${TAMRIX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER /usr/bin/env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${TAMRIX_CCACHE})
endif()

# The standard library, fmt and GoogleTest headers are most of what a file takes to compile:
# parse them once. Off for clang (the fuzz build), which refuses a header built with other -D
# options; -DTAMRIX_PCH=OFF shows a file that leans on the shared header for its includes.
option(TAMRIX_PCH "Precompile the headers every file includes" ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TAMRIX_PCH OFF)
endif()

# lld links the large test binaries several times faster than ld.bfd, in a fraction of its memory.
find_program(TAMRIX_LLD ld.lld)
if(TAMRIX_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Debug sections compressed in objects and binaries: a third of the build folder's size.
add_compile_options(-gz)
add_link_options(-Wl,--compress-debug-sections=zlib)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(tamrix_warnings INTERFACE)
target_compile_options(tamrix_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

if(TAMRIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # g++ 12 reports false maybe-uninitialized warnings inside libstdc++ under ASan.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
elseif(TAMRIX_SANITIZE STREQUAL "thread")
  # -Wno-tsan: asio's reference counts use a fence TSan cannot model; its fenced handler blocks
  # are redundant with the scheduler's locks and are turned off (ASIO_DISABLE_FENCED_BLOCK).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(NOT TAMRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAMRIX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# libFuzzer builds (`make fuzz`): every component gets the fuzzer's coverage hooks; the targets
# under fuzz/ link its driver.
option(TAMRIX_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)
# Off for the test run's build check of the targets: they only replay saved inputs there, and
# the hooks make every unit half again as slow to compile.
option(TAMRIX_FUZZ_COVERAGE "Give every component the fuzzer's coverage hooks (with TAMRIX_FUZZ)" ON)
if(TAMRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAMRIX_FUZZ needs clang (libFuzzer), for example -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  if(TAMRIX_FUZZ_COVERAGE)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# Standalone asio ships no CMake package. Include it only from .cpp files: it is slow to parse.
if(NOT TARGET tamrix_asio)
  add_library(tamrix_asio INTERFACE)
  # ASIO_DISABLE_STD_ALIGNED_ALLOC: asio picks aligned_alloc only when a libstdc++ header came
  # before <asio.hpp>, so translation units disagreed on how handler memory is freed.
  target_compile_definitions(tamrix_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
    $<$<STREQUAL:${TAMRIX_SANITIZE},thread>:ASIO_DISABLE_FENCED_BLOCK>)
  target_link_libraries(tamrix_asio INTERFACE Threads::Threads)
endif()

# tamrix_component(<short-name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...]
#                  [TESTSUPPORT <files in tests/support> ...] [TESTSUPPORT_DEPS ...])
# Builds the library tamrix-<short-name> (alias tamrix::<short-name>) from this directory's
# include/ and src/. A component with no sources becomes an INTERFACE library.
# TESTSUPPORT: the fakes and simulators other components' tests use, as the library
# tamrix-<short-name>-testsupport (alias tamrix::<short-name>-testsupport; INTERFACE when it is
# headers only) whose users include them by name ("fake_udp.hpp"); the component's own tests link it.
# tamrix_pull_components(<dir> ...): a partial build (TAMRIX_ONLY) that names the calling component
# also gets these component directories, which it links. "tarsel" is the directory of tamrix-tarsel.
# A pulled component is there to be linked: only what the named components link is built, and its
# own tests are not made (they run in builds that name it), so naming one component does not build
# or run its whole stack. Each component pulls every directory it links, its tests' included.
function(tamrix_pull_components)
  if(TAMRIX_ONLY STREQUAL "")
    return()
  endif()
  foreach(_pull_dir IN LISTS ARGN)
    set(_pull_target ${_pull_dir})
    if(NOT _pull_dir MATCHES "^tamrix-")
      set(_pull_target tamrix-${_pull_dir})
    endif()
    if(NOT _pull_dir IN_LIST TAMRIX_ONLY AND NOT TARGET ${_pull_target})
      set(TAMRIX_PULLED ON)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${_pull_dir} ${PROJECT_BINARY_DIR}/${_pull_dir} EXCLUDE_FROM_ALL)
    endif()
  endforeach()
endfunction()

# tamrix_pch_targets(): the two targets the shared precompiled headers are built in, once. Call it
# at the top level after GoogleTest is found, so that every user sees the same flags.
function(tamrix_pch_targets)
  if(NOT TAMRIX_PCH)
    return()
  endif()
  add_library(tamrix_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/lib.cpp)
  target_link_libraries(tamrix_pch_lib PRIVATE fmt::fmt tamrix_warnings)
  target_precompile_headers(tamrix_pch_lib PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/lib.hpp)
  if(TAMRIX_TESTS)
    # An executable, so that it is built position-independent the way the test binaries are.
    add_executable(tamrix_pch_tests ${PROJECT_SOURCE_DIR}/cmake/pch/tests.cpp)
    target_link_libraries(tamrix_pch_tests PRIVATE fmt::fmt GTest::gmock GTest::gtest tamrix_warnings)
    target_precompile_headers(tamrix_pch_tests PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/tests.hpp)
  endif()
endfunction()

function(tamrix_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTSUPPORT;TESTSUPPORT_DEPS" ${ARGN})
  set(target tamrix-${name})
  if(C_SOURCES)
    add_library(${target} STATIC ${C_SOURCES})
    if(TARGET tamrix_pch_lib)
      target_precompile_headers(${target} REUSE_FROM tamrix_pch_lib)
    endif()
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS} tamrix_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  endif()
  add_library(tamrix::${name} ALIAS ${target})
  # Made in every build (benchmarks use some), built only where something links it.
  if(C_TESTSUPPORT)
    list(TRANSFORM C_TESTSUPPORT PREPEND tests/support/)
    set(_support_sources ${C_TESTSUPPORT})
    list(FILTER _support_sources INCLUDE REGEX "\\.cpp$")
    if(_support_sources)
      add_library(${target}-testsupport STATIC EXCLUDE_FROM_ALL ${C_TESTSUPPORT})
      target_include_directories(${target}-testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
      target_link_libraries(${target}-testsupport PUBLIC tamrix::${name} ${C_TESTSUPPORT_DEPS} PRIVATE tamrix_warnings)
    else()
      add_library(${target}-testsupport INTERFACE ${C_TESTSUPPORT})
      target_include_directories(${target}-testsupport INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
      target_link_libraries(${target}-testsupport INTERFACE tamrix::${name} ${C_TESTSUPPORT_DEPS})
    endif()
    add_library(tamrix::${name}-testsupport ALIAS ${target}-testsupport)
  endif()
endfunction()

# tamrix_tests(<short-name> SOURCES ... [DEPS ...])
# One GoogleTest binary per component; every test case becomes a CTest test.
function(tamrix_tests name)
  if(NOT TAMRIX_TESTS)
    return()
  endif()
  if(TAMRIX_PULLED)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  set(target tamrix-${name}-tests)
  add_executable(${target} ${T_SOURCES})
  if(TARGET tamrix_pch_tests)
    target_precompile_headers(${target} REUSE_FROM tamrix_pch_tests)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE tamrix::${name} ${T_DEPS} GTest::gmock GTest::gtest_main tamrix_warnings)
  if(TARGET tamrix::${name}-testsupport)
    target_link_libraries(${target} PRIVATE tamrix::${name}-testsupport)
  endif()
  target_compile_definitions(${target} PRIVATE TAMRIX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 300)
endfunction()

# tamrix_label_discovered_tests(<target> <label>...): the labels of a target's discovered tests.
# gtest_discover_tests flattens its PROPERTIES, so LABELS "a;b" there shifts every pair after it
# (TIMEOUT and RUN_SERIAL were lost that way); these are set once ctest has listed the tests.
function(tamrix_label_discovered_tests target)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${file}" "foreach(t IN LISTS ${target}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARGN}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# tamrix_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary bench-<name>.
function(tamrix_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench-${name} ${B_SOURCES})
  target_link_libraries(bench-${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main tamrix_warnings)
  if(TARGET benchmarks)
    add_dependencies(benchmarks bench-${name})
  endif()
endfunction()
