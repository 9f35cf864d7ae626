// Least form until the AX mixer exists: there is no worker to stop.
#include "runtime/audio/mix_worker.h"

namespace AxDspHle {
void ShutdownMixWorker() {}
}  // namespace AxDspHle
