// A desktop app for the runner's tests: an ELF binary (a verb executes the
// held file, so a script could not find itself), which logs its arguments
// to calls.log beside itself and runs the shell script named after its
// verb from the same folder; no script is a usage error (64).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 70;
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  line += "\n";
  int log = ::open((dir + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    (void)!::write(log, line.data(), line.size());
    ::close(log);
  }
  if (argc < 2) return 64;
  std::string script = dir + "/" + argv[1] + ".sh";
  if (::access(script.c_str(), R_OK) != 0) return 64;
  std::vector<char*> args{const_cast<char*>("sh"), script.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::chdir(dir.c_str());
  ::execv("/bin/sh", args.data());
  return 71;
}
