# The benchmark programs of bench/: not tests, built on demand into the
# build's bench/ folder, each bench's run.sh naming its own.
#   qv_bench(<name> [GOOGLE_BENCHMARK] SOURCES <file>... DEPS <library>...)
# GOOGLE_BENCHMARK: the program is written on Google Benchmark, and is left
# out where that library is not installed.
include_guard(DIRECTORY)
find_package(benchmark QUIET)

function(qv_bench name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GOOGLE_BENCHMARK" "" "SOURCES;DEPS")
  if(arg_GOOGLE_BENCHMARK)
    if(NOT benchmark_FOUND)
      return()
    endif()
    list(APPEND arg_DEPS benchmark::benchmark)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench EXCLUDE_FROM_ALL ON)
endfunction()
