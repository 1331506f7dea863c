#!/usr/bin/env bash
# setup.sh's decision (nothing to do / root / sudo usable / sudo missing / sudo unusable) in an
# environment of stub tools: PATH holds only the tools the script needs, so nothing is installed.
set -uo pipefail
setup="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/setup.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"
for t in bash cat sed grep sort dirname awk; do ln -s "$(command -v $t)" "$bin/$t"; done

stub() { printf '#!%s\n%s\n' "$(command -v bash)" "$2" >"$bin/$1"; chmod +x "$bin/$1"; }
stub id 'echo "$FAKE_UID"'
stub dpkg-query 'for m in $FAKE_MISSING; do [ "$m" = "${!#}" ] && exit 1; done; printf installed'
stub apt-get 'echo "apt-get $*" >>"$CALLS"
case " $* " in *" --print-uris "*) echo "'\''http://x/a.deb'\'' a.deb 2500000 MD5Sum:0";; esac'
# FAKE_SUDO=ok: the user may run anything without a password; anything else: a password is wanted.
stub sudo 'echo "sudo $*" >>"$CALLS"
[ "$FAKE_SUDO" = ok ] || exit 1
[ "$1" = -n ] && shift
"$@"'
stub npm 'exit 0'

failures=0
# run <name> <uid> <sudo: ok|password|absent> <missing packages> <expected exit> <expected output> <expected calls>
#     [further package lists]
run() {
  local name=$1 uid=$2 sudo=$3 missing=$4 want_rc=$5 want_out=$6 want_calls=$7
  local extra=("${@:8}")
  : >"$work/calls"
  if [ "$sudo" = absent ]; then mv "$bin/sudo" "$bin/sudo.off"; fi
  out="$(env -i PATH="$bin" FAKE_UID="$uid" FAKE_SUDO="$sudo" FAKE_MISSING="$missing" CALLS="$work/calls" \
    bash "$setup" "${extra[@]}" </dev/null 2>&1)"
  rc=$?
  if [ "$sudo" = absent ]; then mv "$bin/sudo.off" "$bin/sudo"; fi
  calls="$(tr '\n' ';' <"$work/calls")"
  if [ "$rc" != "$want_rc" ] || [[ "$out" != *"$want_out"* ]] || [[ "$calls" != $want_calls ]]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    echo "  output: $out"
    echo "  calls:  $calls (want $want_calls)"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run "nothing missing, not root"   1000 absent   ""           0 ""  ""
run "root installs"               0    absent   "cmake sox"  0 "installing 2 Debian packages and what they depend on: cmake sox" \
  "apt-get update -qq;apt-get install --print-uris *cmake sox;apt-get install -y --no-install-recommends cmake sox;"
run "root reports the download"   0    absent   "cmake"      0 "1 packages to download, 2 MB" "*"
run "user with sudo"              1000 ok       "cmake"      0 "installing 1 Debian packages" \
  "sudo -n true;sudo apt-get update -qq;apt-get update -qq;apt-get install --print-uris *;sudo apt-get install -y *;apt-get install -y *"
run "user without sudo"           1000 absent   "cmake"      1 "you are not root and sudo is not installed" ""
run "user without sudo: command"  1000 absent   "cmake"      1 "run this once as root (for example after 'su -'), then run make again as yourself:
    bash $setup" ""
run "user without sudo: list"     1000 absent   "cmake"      1 "$(dirname "$setup")/deps/*.txt (missing now: cmake)" ""
run "user sudo wants a password"  1000 password "cmake"      1 "sudo cannot ask for a password here (no terminal)" "sudo -n true;"
# A further list (the fuzzing compiler) is read only when it is named.
printf '# fuzzing only\nclang-16\n' >"$work/extra.txt"
run "further list not named"      0    absent   "clang-16"   0 ""  ""
run "further list named"          0    absent   "clang-16"   0 "what they depend on: clang-16" \
  "*install -y --no-install-recommends clang-16;" "$work/extra.txt"
run "further list in the command" 1000 absent   "clang-16"   1 "bash $setup $work/extra.txt" "" "$work/extra.txt"
# A list that is not there is said, and nothing is installed.
run "list that is not a file"     0    absent   ""           2 "setup: no package list at $work/none.txt" "" \
  "$work/none.txt"
# npm is checked by command, not by package: without it on PATH it is installed as well.
mv "$bin/npm" "$bin/npm.off"
run "root without npm"            0    absent   ""           0 "what they depend on: npm" "*install -y --no-install-recommends npm;"
mv "$bin/npm.off" "$bin/npm"

[ "$failures" -eq 0 ]
