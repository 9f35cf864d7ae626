#pragma once
// One poll of the audio output at a safe point on the main thread.
void Audio_HLE_PollDeferred();
