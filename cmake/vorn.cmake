# Shared build settings: warnings as errors, asio in standalone mode, and
# small helpers so that each subsystem's CMakeLists stays a few lines long.

# Headers are included by package: "util/error.h", "msg/frame.h",
# "config/config.h", "client/service.h".
set(VORN_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/tools/shared ${PROJECT_SOURCE_DIR}/tools/client/internal
    ${PROJECT_SOURCE_DIR}/tools/server/internal)

add_library(vorn_options INTERFACE)
target_compile_options(vorn_options INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O3 reports impossible overlaps inside std::string (GCC bug
  # 105329), and with the sanitizers it pairs asio's coroutine-frame
  # allocation with the wrong delete. Neither warning has a true positive
  # here to lose.
  target_compile_options(vorn_options INTERFACE -Wno-restrict -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 14 with libstdc++ does not detect coroutine support in asio by itself.
  target_compile_definitions(vorn_options INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  target_compile_options(vorn_options INTERFACE -Wno-gnu-zero-variadic-macro-arguments)
endif()

add_library(vorn_asio INTERFACE)
target_include_directories(vorn_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vorn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vorn_asio INTERFACE Threads::Threads)

# vorn_library(name SOURCES ... DEPS ...): a static library of one subsystem.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${VORN_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC vorn_options ${ARG_DEPS})
endfunction()

# vorn_test(name SOURCES ... DEPS ... [LABELS label]): a GoogleTest binary
# beside the code it tests; every test case becomes a ctest entry with the
# label (one: gtest_discover_tests cannot pass a list), which ctest -L selects.
function(vorn_test name)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE vorn_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VORN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata"
    VORN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# vorn_bench(name SOURCES ... DEPS ...): a Google Benchmark binary.
function(vorn_bench name)
  if(NOT VORN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE vorn_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

# vorn_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target (clang only).
function(vorn_fuzzer name)
  if(NOT VORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE vorn_options ${ARG_DEPS})
endfunction()

# vorn_subsystem(name DEPS ... [TEST_DEPS ...]): the library of
# one subsystem folder. By convention foo.cpp is library code, foo_test.cpp
# its tests (one test binary per folder, name_test), foo_bench.cpp a
# micro-benchmark (name_bench) and foo_fuzz.cpp a libFuzzer target
# (name_foo_fuzz), so that adding a file needs no CMake change.
function(vorn_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;BENCH_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    vorn_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  else()  # header-only so far
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${VORN_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE vorn_options ${ARG_DEPS})
  endif()
  if(test_sources)
    vorn_test(${name}_test SOURCES ${test_sources} DEPS ${name} ${ARG_TEST_DEPS} LABELS ${name})
  endif()
  if(bench_sources)
    vorn_bench(${name}_bench SOURCES ${bench_sources} DEPS ${name} ${ARG_BENCH_DEPS})
  endif()
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(stem ${src} NAME_WE)
    vorn_fuzzer(${name}_${stem} SOURCES ${src} DEPS ${name})
  endforeach()
endfunction()
