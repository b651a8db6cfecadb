// For tests that add an account in a mount namespace of their own: the
// shell line that lays the copy of /etc/passwd named by its first argument
// over /etc, in an upper layer of the namespace's own (a tmpfs beside the
// copy, "<copy>.layer"), or exits 9. A bind mount of the file would be
// detached by the next rename over the computer's /etc/passwd (useradd, or
// the run command's test beside this one), and the account would be gone
// in the middle of the test; a rename changes only the layer below.
#pragma once

namespace platform::testing {

inline constexpr const char* kOwnPasswdShell =
    "layer=\"$1.layer\"\n"
    "{ mkdir \"$layer\" && mount -t tmpfs -o mode=0755 tmpfs \"$layer\" && mkdir \"$layer/upper\" \"$layer/work\" &&"
    " cp \"$1\" \"$layer/upper/passwd\" && chmod 0644 \"$layer/upper/passwd\" &&"
    " mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work\" /etc; } || exit 9\n";

}  // namespace platform::testing
