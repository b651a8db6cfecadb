// What the benchmark programs that time rounds by hand share: the clock
// they time with, failing the run, a standard tool that must succeed, a
// file read whole and the incompressible bytes of a package's payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// The seconds since start.
inline double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the run: the reason on standard error, exit status 1.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Runs a standard tool, which must succeed (else the run fails, naming
// it); gives its output.
inline std::string Tool(const std::string& program, const std::vector<std::string>& args) {
  auto run = platform::RunProcess(context::Context::Background(), program, args);
  if (!run || run->exitCode != 0) Fail(program + " failed: " + (run ? run->output : run.error().Message()));
  return run->output;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The arguments of a benchmark program: a path, then a size (MiB, or a
// count), the rounds and the target, each of the last three with its
// default when left out.
struct Arguments {
  std::filesystem::path path;
  int size;
  int rounds;
  double target;
};

// The arguments `<pathName> [<sizeName>] [ROUNDS] [TARGET]`, the last
// three by default size, rounds and target; without the path, none, after
// the usage line on standard error.
inline std::optional<Arguments> ParseArguments(int argc, char** argv, const char* pathName, const char* sizeName,
                                               int size, int rounds, double target) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s %s [%s] [ROUNDS] [TARGET]\n", argv[0], pathName, sizeName);
    return std::nullopt;
  }
  return Arguments{.path = argv[1],
                   .size = argc > 2 ? std::atoi(argv[2]) : size,
                   .rounds = argc > 3 ? std::atoi(argv[3]) : rounds,
                   .target = argc > 4 ? std::atof(argv[4]) : target};
}

// mib MiB of bytes no compression shrinks, the same in every run.
inline std::string IncompressibleBytes(int mib) {
  std::string bytes(static_cast<std::size_t>(mib) << 20, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

}  // namespace bench
