# Build helpers shared by every package.

set(QV_SANITIZE "" CACHE STRING "Sanitizers to build with: address, thread or empty")
option(QV_BUILD_GUI "Build the GTK window (needs WebKitGTK)" ON)

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Wno-gnu-statement-expression
    -Wno-gnu-zero-variadic-macro-arguments)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QV_WARNINGS -Wall -Wextra)
endif()
# CI builds with QV_WERROR=ON (scripts/test.sh), so that a new warning fails
# the build; a developer build only reports warnings.
option(QV_WERROR "Treat compiler warnings of our own code as errors" OFF)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

# lld links the test programs, each with its debug information and the
# sanitizer runtimes, in a fraction of GNU ld's time.
find_program(QV_LLD ld.lld)
if(QV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Sanitizer builds compile without optimisation: four times faster to build
# (the thread sanitizer's a tenth), and the tests are small; the concurrency
# tests take as long at -O0 as at -O1.
if(QV_SANITIZE STREQUAL "address")
  add_compile_options(-O0 -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Its programs link at fixed addresses: the undefined-behaviour checks
  # leave a pointer in data for every check, which a position-independent
  # program had the linker write out (a third of each program) and the
  # loader apply at every start, a few tens of milliseconds for each test
  # and each helper it starts; linked at fixed addresses a test program is
  # linked in a third of the time.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(QV_SANITIZE STREQUAL "thread")
  add_compile_options(-O0 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(qv_add_package_dirs root)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${root}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Each package library and test program compiles its sources in batches,
# one translation unit a batch (a unity build): its sources include the same
# headers of ours and of the standard library, and parsing those again for
# every source was most of a library's build. So file-local names (anonymous
# namespace, static) must be unique within a target; a source compiled with
# flags of its own is left out of the batches (SKIP_UNITY_BUILD_INCLUSION).
option(QV_UNITY "Compile each package library and test program in batches of sources" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "Sources per batch")

function(qv_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QV_UNITY} UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  # In a batch every source is an included file, and g++ then warns of a
  # class of a source that holds a type of that source's anonymous namespace,
  # a warning meant for headers.
  if(QV_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# qv_package(<name> SOURCES ... DEPS ...): one static library per package,
# its folder's parent on the include path so that code includes
# "<package>/<file>.h" (SDK packages include "seam/<package>/<file>.h").
function(qv_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  get_filename_component(parent "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  get_filename_component(parent_name "${parent}" NAME)
  if(parent_name STREQUAL "seam")
    get_filename_component(parent "${parent}" DIRECTORY)
  endif()
  target_include_directories(${name} PUBLIC "${parent}")
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qv_unity_build(${name})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if("/${folder}/" MATCHES "/testing/")
    qv_test_only(${name}) # cmake/ShippedTargets.cmake
  endif()
endfunction()

# CI runs the unit tests once, in the address-sanitizer tree. Its plain tree
# turns QV_UNIT_TESTS off: a unit test there is still defined (its CMake
# settings apply) but left out of "all" and of CTest, so that tree builds and
# runs only what must run unsanitized: the window, the page, the end-to-end
# tests and the tests marked WINDOW, which the sanitizer tree (built without
# the window) cannot build.
option(QV_UNIT_TESTS "Build and run the unit tests in this tree" ON)

# qv_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [WINDOW]): one
# GoogleTest binary per package, run by CTest.
function(qv_test name)
  cmake_parse_arguments(ARG "WINDOW" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  set(built ON)
  if(NOT QV_UNIT_TESTS AND NOT ARG_WINDOW)
    set(built OFF)
  endif()
  if(built)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  qv_test_only(${name})
  qv_test_precompiled_headers(${name})
  qv_unity_build(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(NOT built)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit;${ARG_LABELS}")
  # Tests labelled "concurrency" also run in the ThreadSanitizer build, which
  # builds only them (target concurrency_tests).
  if("concurrency" IN_LIST ARG_LABELS)
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# Fuzzing: a clang 16 build (-DQV_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16)
# builds the libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer. Every sanitizer report ends the run, so that
# undefined behaviour fails the fuzz test instead of printing and going on.
# clang reports an older concepts level than libstdc++ 12 asks of
# <expected>, though it compiles what we use of it.
option(QV_FUZZ "Build the libFuzzer targets (clang)" OFF)
set(QV_FUZZ_SECONDS 10 CACHE STRING "How long CI runs each fuzz target")
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -U__cpp_concepts -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_custom_target(fuzzers)
  # The runtime of clang 16 symbolises its stack traces with the symboliser
  # of the same release (package llvm-16), which is not on the PATH.
  find_program(QV_LLVM_SYMBOLIZER llvm-symbolizer PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH)
  if(NOT QV_LLVM_SYMBOLIZER)
    message(WARNING "llvm-symbolizer of LLVM 16 not found (package llvm-16): fuzz stack traces stay unsymbolised")
  endif()
endif()

# qv_fuzz(<name> SOURCES ... DEPS ... CORPUS <folder>): one libFuzzer target
# (LLVMFuzzerTestOneInput) with its seed corpus kept in the repository; CTest
# runs it for QV_FUZZ_SECONDS on a scratch copy of the corpus.
function(qv_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  qv_test_only(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  set(scratch ${PROJECT_BINARY_DIR}/fuzz/${name}-corpus)
  add_test(NAME ${name}
           COMMAND sh -c "rm -rf '${scratch}' && mkdir -p '${scratch}' && cp -r '${ARG_CORPUS}/.' '${scratch}/' && exec '$<TARGET_FILE:${name}>' -max_total_time=${QV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${scratch}'")
  set(environment "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  if(QV_LLVM_SYMBOLIZER)
    list(APPEND environment "ASAN_SYMBOLIZER_PATH=${QV_LLVM_SYMBOLIZER}" "UBSAN_SYMBOLIZER_PATH=${QV_LLVM_SYMBOLIZER}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600 ENVIRONMENT "${environment}")
endfunction()
