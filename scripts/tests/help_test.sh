#!/usr/bin/env bash
# The scripts the README names answer -h and --help with their usage and do nothing else; a
# folder argument is never taken from it. Run as a user (a stub id) so that a script that did take
# it for a folder stops at its root check instead of building a chroot.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"
for t in bash cat sed grep dirname; do ln -s "$(command -v $t)" "$bin/$t"; done
printf '#!%s\necho 1000\n' "$(command -v bash)" >"$bin/id"
# Anything that would act (build, chroot, install) leaves a mark.
for t in cmake debootstrap apt-get mkdir rm; do
  printf '#!%s\necho "%s $*" >>"%s/calls"\n' "$(command -v bash)" "$t" "$work" >"$bin/$t"
done
chmod +x "$bin"/*

failures=0
# check <script> <flag> <text its usage holds>
check() {
  : >"$work/calls"
  out="$(cd "$work" && env -i PATH="$bin" bash "$top/$1" "$2" </dev/null 2>&1)"
  rc=$?
  calls="$(cat "$work/calls")"
  if [ "$rc" -ne 0 ] || [[ "$out" != *"$3"* ]] || [ -n "$calls" ] || [ -e "$work/$2" ]; then
    echo "FAIL $1 $2: exit $rc, output: $out, calls: $calls"
    failures=$((failures + 1))
  else
    echo "ok   $1 $2"
  fi
}
for flag in -h --help; do
  check scripts/setup.sh "$flag" "usage: bash scripts/setup.sh [LIST...]"
  check scripts/check-fresh.sh "$flag" "sudo bash scripts/check-fresh.sh [DIR] [CPUS]"
  check docs/screenshot.sh "$flag" "bash docs/screenshot.sh [BUILD_DIR]"
done
[ "$failures" -eq 0 ]
