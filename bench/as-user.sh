#!/usr/bin/env bash
# as-user.sh <program> [argument...]: runs the program as an account that
# a user has. Run as root, it runs as the account "qvbench" (made for the
# benchmarks when missing: a system account without a home or a login), so
# that what a user's start pays is measured, not what only root pays; as
# any other account, as that account.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
account=qvbench
if ! id -u "$account" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$account" ||
    id -u "$account" >/dev/null
fi
# The account's own temporary folder and a home of nothing: the program
# finds no root's folder on the way.
work=$(mktemp -d)
chown "$account:" "$work"
trap 'rm -rf "$work"' EXIT
setpriv --reuid="$account" --regid="$account" --init-groups --inh-caps=-all \
  env HOME="$work" TMPDIR="$work" XDG_RUNTIME_DIR="$work" USER="$account" LOGNAME="$account" "$@"
