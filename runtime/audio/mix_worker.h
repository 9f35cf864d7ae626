// The AX mixer's worker thread, stopped when the guest resets or exits the console.
#pragma once

namespace AxDspHle {
// Stops and joins the mix worker when one runs; never fails.
void ShutdownMixWorker();
}  // namespace AxDspHle
