#!/usr/bin/env bash
# Every script that README.md, the docs and the Windows zip's WINDOWS_TOOLS.txt print runs as
# printed: it is there, it may be run (its run bit set), and it answers --help at once (within
# 10 s, status 0, no traceback), without doing its work. A printed script that fails any of
# these is listed.
set -uo pipefail
cd "$(dirname "$0")/.."

mapfile -t printed < <(grep -rhoE "(^|[ \`(])((scripts|bench|examples)/[A-Za-z0-9_.-]+\.(sh|py))" \
    README.md docs/*.md packaging/WINDOWS_TOOLS.txt | sed 's/^[ `(]//' | sort -u)
if ((${#printed[@]} < 10)); then
    echo "only ${#printed[@]} printed scripts found: the search for them is broken" >&2
    exit 1
fi
failed=0
for script in "${printed[@]}"; do
    if [[ ! -f $script ]]; then
        echo "printed but missing: $script"
        failed=1
    elif [[ ! -x $script ]]; then
        echo "printed but not executable: $script"
        failed=1
    elif ! help=$(timeout 10 "$script" --help 2>&1) || [[ -z $help || $help == *Traceback* ]]; then
        echo "does not answer --help at once: $script"
        echo "$help" | head -5 | sed 's/^/    /'
        failed=1
    fi
done
echo "${#printed[@]} printed scripts checked"
exit $failed
