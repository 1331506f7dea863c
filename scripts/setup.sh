#!/usr/bin/env bash
# Installs every Debian package the project needs (listed in scripts/deps/*.txt, and in any
# further lists named as arguments, such as fuzz/deps.txt for `make fuzz`). Quick when
# everything is present: apt-get update runs only when something is missing. Decides whether it
# can install at all before touching anything, so a user without root learns what to do at once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "${1:-}" in
  -h | --help)
    echo "usage: bash scripts/setup.sh [LIST...]"
    echo "Installs the Debian packages listed in scripts/deps/*.txt and in each further LIST (one package a"
    echo "line, such as fuzz/deps.txt), with apt-get as root or through sudo, and npm. Does nothing when"
    echo "they are all present."
    exit 0
    ;;
esac
# Every argument is a list: a mistyped one must not reach apt-get as package names.
for list in "$@"; do
  [ -f "$list" ] && [ -r "$list" ] || { echo "setup: no package list at $list (bash $0 --help)" >&2; exit 2; }
done
extra="$*"
mapfile -t pkgs < <(cat "$here"/deps/*.txt "$@" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)"
  [ "$status" = "installed" ] || missing+=("$p")
done
# npm fetches the ONNX Runtime package at configure time; some Node.js builds bundle it.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

need_root() {
  echo "setup: ${#missing[@]} Debian packages are missing and $1." >&2
  echo "setup: run this once as root (for example after 'su -'), then run make again as yourself:" >&2
  echo "    bash $here/setup.sh${extra:+ $extra}" >&2
  echo "setup: it installs the packages listed in $here/deps/*.txt${extra:+ and $extra} (missing now: ${missing[*]})." >&2
  exit 1
}

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || need_root "you are not root and sudo is not installed"
  if ! sudo -n true 2>/dev/null; then
    # sudo wants a password, or refuses this user: ask once, interactively only.
    [ -t 0 ] || need_root "sudo cannot ask for a password here (no terminal)"
    sudo -v || need_root "sudo refused this user"
  fi
  sudo=(sudo)
fi

echo "setup: installing ${#missing[@]} Debian packages and what they depend on: ${missing[*]}" >&2
# Measured on a minimal Debian 12 with make, git and ca-certificates (2026-12-24): 1,162 packages.
[ -z "$extra" ] && echo "setup: on a fresh Debian 12 that is about 1,160 packages, 530 MB to download and 2.3 GB on disk." >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# The exact figure for this machine, now that the package lists are current.
apt-get install --print-uris -qq --no-install-recommends "${missing[@]}" 2>/dev/null |
  awk '$3 ~ /^[0-9]+$/ { n++; s += $3 } END { if (n) printf "setup: %d packages to download, %.0f MB\n", n, s / 1e6 }' >&2 || true
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
