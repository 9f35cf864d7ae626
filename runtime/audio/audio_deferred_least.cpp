// Least form until audio output exists: there is nothing to poll.
#include "runtime/audio/audio_deferred.h"

void Audio_HLE_PollDeferred() {}
