# Precompiled headers. Nearly every source includes the same heavy headers
# (the standard library, nlohmann-json and, in tests, GoogleTest and
# GoogleMock); parsing them again in each of several hundred translation
# units was most of the build. One header is compiled once per kind of target
# and reused by all of that kind: qv_test_pch for the test programs (position
# independent executables), qv_library_pch for the package libraries
# (position independent code). The headers are listed in cmake/pch/; only
# system headers go in, so a change to our own code never rebuilds them. A
# source compiled with other code-generation flags (SKIP_PRECOMPILE_HEADERS)
# parses the headers as usual. They are C++ only: a package with C sources
# would need them per language.
option(QV_PCH "Reuse precompiled headers across targets" ON)

# GCC 12 forgets, for code inlined from a header it loaded precompiled, that
# the code is the standard library's, and reports libstdc++'s known false
# -Warray-bounds on std::string (for `std::string(a) + "b"`) as a warning of
# ours; parsed normally the same header keeps it quiet. The address sanitizer
# tree checks every access at run time.
set(QV_PCH_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds>)

function(qv_precompiled_header_owners)
  if(NOT QV_PCH)
    return()
  endif()
  # A header is reused only where the predefined macros match; -pthread
  # defines _REENTRANT, and most targets have it through the threads library,
  # so every target has it.
  add_compile_options(-pthread)
  add_executable(qv_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch/owner.cpp)
  target_compile_options(qv_test_pch PRIVATE ${QV_WARNINGS} ${QV_PCH_WARNINGS})
  target_link_libraries(qv_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(qv_test_pch PRIVATE
    ${PROJECT_SOURCE_DIR}/cmake/pch/test_headers.h)

  add_library(qv_library_pch STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch/owner.cpp)
  target_compile_options(qv_library_pch PRIVATE ${QV_WARNINGS} ${QV_PCH_WARNINGS})
  target_link_libraries(qv_library_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(qv_library_pch PRIVATE
    ${PROJECT_SOURCE_DIR}/cmake/pch/library_headers.h)
endfunction()

function(qv_test_precompiled_headers target)
  if(QV_PCH)
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
    target_compile_options(${target} PRIVATE ${QV_PCH_WARNINGS})
  endif()
endfunction()

function(qv_library_precompiled_headers target)
  if(QV_PCH)
    target_precompile_headers(${target} REUSE_FROM qv_library_pch)
    target_compile_options(${target} PRIVATE ${QV_PCH_WARNINGS})
  endif()
endfunction()
