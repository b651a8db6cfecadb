// A module that records who loaded it: on load it leaves a file beside
// itself named for the loading process's effective user and program. It
// stands for the module or configuration a caller names in a variable
// (OPENSSL_CONF, GCONV_PATH, GIO_EXTRA_MODULES) that a library loads; it
// is built without sanitizers, since the programs that load it have none.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

__attribute__((constructor)) void RecordTheLoad() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&RecordTheLoad), &self) == 0 || self.dli_fname == nullptr) return;
  char program[64] = {};
  if (int comm = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); comm >= 0) {
    ssize_t n = ::read(comm, program, sizeof program - 1);
    ::close(comm);
    if (n > 0 && program[n - 1] == '\n') program[n - 1] = '\0';
  }
  char record[4096];
  const char* slash = std::strrchr(self.dli_fname, '/');
  const int folder = slash == nullptr ? 1 : static_cast<int>(slash - self.dli_fname);
  std::snprintf(record, sizeof record, "%.*s/loaded-by-%u-%s", folder, slash == nullptr ? "." : self.dli_fname,
                static_cast<unsigned>(::geteuid()), program);
  if (int fd = ::open(record, O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
}

}  // namespace

// The entry points a gconv module, a GIO module and an OpenSSL provider are
// looked up by, so that each loader gets as far as it would with a real one.
extern "C" {
int gconv_init(void*) { return 1; }
int gconv(void*, const unsigned char**, const unsigned char*, unsigned char**, size_t*, int, int) { return 1; }
void g_io_module_load(void*) {}
void g_io_module_unload(void*) {}
char** g_io_module_query() { return nullptr; }
int OSSL_provider_init(const void*, const void*, const void**, void**) { return 0; }
}
