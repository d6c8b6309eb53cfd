#!/usr/bin/env bash
# Runs the staging benchmark on a file system that clones: a loop-mounted XFS
# image made with reflink. Needs root (losetup, mount) and xfsprogs; without
# them it says why and stops.
set -euo pipefail
build=${1:-build}
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root to loop-mount an XFS image"; exit 0; fi
if ! command -v mkfs.xfs >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xfsprogs >/dev/null 2>&1 || true
fi
if ! command -v mkfs.xfs >/dev/null; then echo "skipped: mkfs.xfs (xfsprogs) is not available"; exit 0; fi
work=$(mktemp -d)
image="$work/xfs.img"
mnt="$work/mnt"
mkdir -p "$mnt"
cleanup() { umount "$mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
truncate -s 2G "$image"
mkfs.xfs -q -m reflink=1 "$image"
if ! mount -o loop "$image" "$mnt"; then echo "skipped: cannot loop-mount here"; exit 0; fi
ORVIK_BENCH_DIR="$mnt" "$build"/bench/stage_bench --benchmark_min_time=0.2
