// With a display, the processor report is also a message box; with boxes
// turned off it is standard error alone. qemu's Nehalem model is the processor.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

using corvath::testing::RunProcess;

namespace {

// Runs the probe, waits for its box, presses Return in it and reports what it saw.
const char* kScript = R"(
env -u RUNTIME_NO_POPUP "$@" 2>"$TMPDIR/err" & pid=$!
window=
for i in $(seq 1 300); do
  window=$(xwininfo -root -tree | grep '"Corvath - Unsupported Processor"' | awk '{print $1}')
  [ -n "$window" ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if [ -n "$window" ]; then
  echo "box shown"
  xdotool mousemove --window "$window" 20 20
  xdotool key Return
fi
for i in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill $pid 2>/dev/null
wait $pid
echo "exit $?"
grep -c 'Missing on this machine: FMA, MOVBE' "$TMPDIR/err"
)";

std::string RunProbe(const std::vector<std::string>& env) {
  const std::string tmp = ::testing::TempDir();
  std::vector<std::string> full = env;
  full.push_back("TMPDIR=" + tmp);
  return RunProcess({"sh", "-c", kScript, "sh", "qemu-x86_64", "-cpu", "Nehalem", CPU_CHECK_PROBE_PATH}, {}, full).out;
}

TEST(CpuCheckBox, ShownOnADisplayAfterTheStandardErrorLine) {
  EXPECT_EQ(RunProbe({}), "box shown\nexit 1\n1\n");
}

TEST(CpuCheckBox, StandardErrorAloneWithBoxesOffOrNoDisplay) {
  // The script clears RUNTIME_NO_POPUP for the probe; these set what it sees instead.
  const std::string probe = std::string(CPU_CHECK_PROBE_PATH);
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"DISPLAY="}, std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY="}}) {
    EXPECT_EQ(RunProbe(env), "exit 1\n1\n");
  }
  const auto off = RunProcess({"qemu-x86_64", "-cpu", "Nehalem", probe}, {}, {"RUNTIME_NO_POPUP=1"});
  EXPECT_EQ(off.exitCode, 1);
  EXPECT_NE(off.err.find("Missing on this machine: FMA, MOVBE"), std::string::npos) << off.err;
}

}  // namespace
