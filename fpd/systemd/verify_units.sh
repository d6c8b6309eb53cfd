#!/usr/bin/env bash
# Checks the user units with systemd's own parser, as the user's service
# manager would load them: every key known, every value well formed, the
# program there. The program is the build's fpd in place of the installed
# one, so that the check needs nothing installed. A warning fails it, and a
# unit with a key systemd does not know must fail it too (or the check
# checks nothing). Exit status 77: no systemd-analyze here.
# Usage: verify_units.sh UNIT_DIR FPD
set -euo pipefail
units=$1 fpd=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze" >&2; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/run" "$scratch/units"
for unit in orvik-fpd.socket orvik-fpd.service; do
  sed "s#^ExecStart=/usr/local/libexec/orvik/fpd#ExecStart=$fpd#" "$units/$unit" >"$scratch/units/$unit"
done
grep -q "^ExecStart=$fpd\$" "$scratch/units/orvik-fpd.service" || { echo "ExecStart is not the installed fpd" >&2; exit 1; }

verify() {
  (cd "$scratch/units" && XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch" \
    systemd-analyze --user verify ./orvik-fpd.socket ./orvik-fpd.service 2>&1)
}

if ! said=$(verify) || [ -n "$said" ]; then
  echo "systemd-analyze finds fault with the units:" >&2
  echo "$said" >&2
  exit 1
fi
echo "NoSuchKey=1" >>"$scratch/units/orvik-fpd.service"
if said=$(verify) && [ -z "$said" ]; then
  echo "a unit with an unknown key passed: the check sees nothing" >&2
  exit 1
fi
echo "the units parse"
