#!/bin/sh
# leaves_home_empty.sh <folder> <program> [args...]
# Runs the program with HOME, the XDG folders and TMPDIR at fresh empty folders
# inside <folder>, and fails when it leaves anything in them: a benchmark or
# fuzz program keeps its files in a folder of its own and removes it at exit.
top=$1
shift
rm -rf "$top" && mkdir -p "$top/home" "$top/tmp" || exit 1
HOME=$top/home XDG_CONFIG_HOME=$top/home/.config XDG_DATA_HOME=$top/home/.local/share \
  XDG_STATE_HOME=$top/home/.local/state XDG_CACHE_HOME=$top/home/.cache TMPDIR=$top/tmp "$@"
status=$?
left=$(find "$top/home" "$top/tmp" -mindepth 1)
if [ -n "$left" ]; then
  printf 'left behind in the given HOME or TMPDIR:\n%s\n' "$left" >&2
  exit 1
fi
exit $status
