# Precompiled headers for the test programs. Every test source includes the
# same heavy headers (GoogleTest, GoogleMock, nlohmann-json, the standard
# library); parsing them again in each of the test sources was a fifth of
# their compile time. They are compiled once, into qv_test_pch, and every
# test program reuses that header. Only system headers go in
# (cmake/pch/test_headers.h), so a change to our own code never rebuilds it.
# The libraries do without: their sources spend nearly all their time in code
# generation, and there the gain was a few per cent.
option(QV_PCH "Reuse one precompiled header across the test programs" ON)

# GCC 12 forgets, for code inlined from a header it loaded precompiled, that
# the code is the standard library's, and reports libstdc++'s known false
# positives of its flow-based warnings on std::string (for
# `std::string(a) + "b"`: -Warray-bounds, -Wstringop-overflow, and their
# kin) as warnings of the test's own; parsed normally the same header keeps
# them quiet. Test programs only: the program's libraries keep every warning,
# and the address sanitizer checks each access of the tests at run time.
set(QV_PCH_WARNINGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QV_PCH_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()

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
  target_precompile_headers(qv_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test_headers.h)
endfunction()

function(qv_test_precompiled_headers target)
  if(QV_PCH)
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
    target_compile_options(${target} PRIVATE ${QV_PCH_WARNINGS})
  endif()
endfunction()
