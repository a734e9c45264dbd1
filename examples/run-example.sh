#!/usr/bin/env bash
# Builds vandrel, makes sample packets with the project's packet tool, runs vandrel on them with
# the sample toss_cfg.ini, and shows the messages it wrote with vandrel-dump.
#
# The demo keeps one setting of its own: DupCheckerAction=move instead of the sample's delete,
# so that the duplicate among the sample packets shows in the dump, in the area _Duplicates_
# with a new MsgId, rather than going unseen. Everything else is the sample as installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
work="$root/build/example"
rm -rf "$work"
mkdir -p "$work/in" "$work/out"
cp build/release/vandrel "$work/"
sed -e 's/^DupCheckerAction=.*/DupCheckerAction=move/' examples/toss_cfg.ini >"$work/toss_cfg.ini"
build/release/tools/vandrel-pktgen sample --dir "$work/in" >/dev/null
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
