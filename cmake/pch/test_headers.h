// The headers every test source includes: the libraries' set and
// GoogleTest with GoogleMock, compiled once and reused
// (cmake/PrecompiledHeaders.cmake).

#include "library_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
