#include "platform/elevatedenvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Of everything a caller may hand over, only the fixed variables and the
// named ones stay; a name that merely begins like a kept one does not.
TEST(ChosenEnvironment, KeepsOnlyTheFixedAndTheNamedVariables) {
  const std::vector<std::string> given = {
      "PATH=/home/ann/bin:/usr/bin",   "HOME=/home/ann",
      "LANG=xx_XX.UTF-8",              "LC_ALL=/home/ann/locale",
      "OPENSSL_CONF=/tmp/theirs.cnf",  "OPENSSL_MODULES=/tmp/theirs",
      "GCONV_PATH=/tmp/gconv",         "CHARSET=THEIRS",
      "GIO_EXTRA_MODULES=/tmp/gio",    "SSL_CERT_FILE=/tmp/ca.pem",
      "PKEXEC_UID=1000",               "CONTROL_READ_SOCKET_PATH=/tmp/s",
      "QUORVANTIDE_PKEXEC=/tmp/p",     "QUORVANTIDE_MACHINE_ROOT_EXTRA=x",
      "QUORVANTIDE_MACHINE_ROOT=/srv/machine", "QUORVANTIDE_MACHINE_ROOT=/srv/second",
  };
  const platform::KeptVariable kept[] = {{"QUORVANTIDE_MACHINE_ROOT", "the test's"}, {"ABSENT", "the test's"}};
  EXPECT_EQ(platform::ChosenEnvironment("/var/lib/svc", kept, given),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/var/lib/svc", "LANG=C.UTF-8",
                                      "QUORVANTIDE_MACHINE_ROOT=/srv/machine"}));
  EXPECT_EQ(platform::ChosenEnvironment("/", {}, given),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/", "LANG=C.UTF-8"}));
}

}  // namespace
