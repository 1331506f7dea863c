#!/usr/bin/env bash
# Runs the README's test command as a new user would: in a fresh minimal Debian 12 chroot
# (debootstrap --variant=minbase bookworm) with only make, git and ca-certificates added, on a
# clean clone of this checkout's HEAD. A maintainer's check that the set-up lists every package
# the build needs; CI does not run it. Needs root and the network to a Debian mirror.
#
#   sudo bash scripts/check-fresh.sh [DIR] [CPUS]
#
# DIR (default /var/tmp/tamrix-fresh) is made anew; CPUS (e.g. 0-1) pins the run with taskset,
# to see the time on a machine of that many cores. Prints the time of each step.
set -euo pipefail
# The header above is the help, and "--help" is never taken for a folder.
case "${1:-}" in -h | --help) sed -n '2,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;; esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="${1:-/var/tmp/tamrix-fresh}"
cpus="${2:-}"
mirror="${TAMRIX_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

[ "$(id -u)" -eq 0 ] || { echo "check-fresh: run as root (debootstrap and chroot need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y --no-install-recommends debootstrap

cleanup() {
  for m in dev/pts dev/shm dev proc sys; do
    mountpoint -q "$root/$m" && umount -l "$root/$m" || true
  done
}
trap cleanup EXIT

cleanup
rm -rf "$root"
mkdir -p "$root"
start=$(date +%s)
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log" >&2; exit 1; }
echo "check-fresh: debootstrap $(($(date +%s) - start)) s" >&2

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mountpoint -q "$root/dev/shm" || mount -t tmpfs tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The installer writes these; debootstrap does not, and without them "localhost" does not resolve.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

git clone -q "$here" "$root/src/tamrix"

run() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash -c "$1"; }
start=$(date +%s)
run "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make git ca-certificates >/dev/null"
echo "check-fresh: make, git, ca-certificates $(($(date +%s) - start)) s" >&2
# Certificate authorities this host added for itself (a proxy's, say) go along, and so does
# NODE_EXTRA_CA_CERTS, so that the chroot reaches the npm registry the way the host does.
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  run "update-ca-certificates >/dev/null"
fi
extra_env=()
[ -n "${NODE_EXTRA_CA_CERTS:-}" ] && extra_env+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
# The machine's peak memory in use during the run, sampled every two seconds.
( peak=0; while sleep 2; do
    used=$(awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 } END { print int((t - a) / 1024) }' /proc/meminfo)
    [ "$used" -gt "$peak" ] && peak=$used && echo "$peak" >"$root.peak-mb"
  done ) &
sampler=$!
start=$(date +%s)
set +e
"${pin[@]}" chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "${extra_env[@]}" \
  bash -c 'cd /src/tamrix && make test' 2>&1 | while IFS= read -r line; do printf '%s %s\n' "$(date +%T)" "$line"; done \
  >"$root.test.log"
status=${PIPESTATUS[0]}
set -e
kill "$sampler" 2>/dev/null || true
echo "check-fresh: make test $(($(date +%s) - start)) s, exit $status (log: $root.test.log)" >&2
echo "check-fresh: peak memory in use on the machine: $(cat "$root.peak-mb" 2>/dev/null || echo '?') MB" >&2
grep -E 'tests passed|tests failed' "$root.test.log" >&2 || true
du -sh "$root/src/tamrix/build" "$root/src/tamrix/build-tsan" 2>/dev/null >&2 || true
exit $status
