#!/usr/bin/env bash
# with_xvfb.sh COMMAND...: runs COMMAND under an X server of its own. Xvfb picks
# a free display itself (-displayfd), so parallel tests never race for one; the
# server is stopped by its PID when the command ends.
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/corvath-xvfb.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1920x1080x24}" -nolisten tcp -noreset \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do
  if grep -q . "$dir/display" 2>/dev/null && [ "$(tail -c1 "$dir/display" | od -An -c | tr -d ' ')" = '\n' ]; then
    break
  fi
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$dir/xvfb.log" >&2; echo "with_xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
display=$(head -n1 "$dir/display")
[ -n "$display" ] || { cat "$dir/xvfb.log" >&2; echo "with_xvfb: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$display"
# A window needs the X11 platform, not the headless one.
unset EGL_PLATFORM
set +e
"$@"
status=$?
set -e
exit "$status"
