#!/bin/sh
# A spoken call from espeak-ng as the capture would deliver it: 48 kHz mono, signed 16-bit
# little-endian raw samples, peak at -6 dBFS.
# Run in this folder: sh make_voice_fixture.sh
set -e
tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT
espeak-ng -s 190 -w "$tmp" "CQ, this is two alpha bravo"
sox -D "$tmp" -r 48000 -b 16 -e signed-integer -L -c 1 -t raw voice_48k_s16.raw gain -n -6
