#!/usr/bin/env bash
# Builds vandrel, makes sample packets with the project's packet tool, runs vandrel on them with
# the sample toss_cfg.ini, and shows the messages it wrote with vandrel-dump.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
work="$root/build/example"
rm -rf "$work"
mkdir -p "$work/in" "$work/out"
cp build/release/vandrel "$work/"
cp examples/toss_cfg.ini "$work/"
build/release/tools/vandrel-pktgen sample --dir "$work/in"
echo "== Sample packets in $work/in:"
ls -l "$work/in"
echo "== vandrel:"
(cd "$work" && TZ=${TZ:-UTC} ./vandrel) || echo "(exit code $?)"
echo "== Log ($work/vandrel.log):"
cat "$work/vandrel.log"
echo "== Output in $work/out:"
ls -l "$work/out"
echo "== vandrel-dump:"
build/release/tools/vandrel-dump "$work"/out/*.pdb
