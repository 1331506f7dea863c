# Shared build rules for every component.

find_program(TAMRIX_CCACHE ccache)
if(TAMRIX_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TAMRIX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TAMRIX_CCACHE})
endif()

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
if(TAMRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAMRIX_FUZZ needs clang (libFuzzer), for example -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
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

# tamrix_component(<short-name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Builds the library tamrix-<short-name> (alias tamrix::<short-name>) from this directory's
# include/ and src/. A component with no sources becomes an INTERFACE library.
function(tamrix_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target tamrix-${name})
  if(C_SOURCES)
    add_library(${target} STATIC ${C_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS} tamrix_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  endif()
  add_library(tamrix::${name} ALIAS ${target})
endfunction()

# tamrix_tests(<short-name> SOURCES ... [DEPS ...])
# One GoogleTest binary per component; every test case becomes a CTest test.
function(tamrix_tests name)
  if(NOT TAMRIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  set(target tamrix-${name}-tests)
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE tamrix::${name} ${T_DEPS} GTest::gmock GTest::gtest_main tamrix_warnings)
  target_compile_definitions(${target} PRIVATE TAMRIX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 300)
endfunction()

# tamrix_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary bench-<name>.
function(tamrix_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench-${name} ${B_SOURCES})
  target_link_libraries(bench-${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main tamrix_warnings)
endfunction()
