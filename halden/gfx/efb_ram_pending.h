// EFB copies the game reads from guest RAM before the frame ends: what is
// pending and the submission that brings them there.
#pragma once

namespace halden::gfx::efb_ram {
// True when a copy is waiting to reach guest RAM; null asks about every copy.
bool has_pending(const void* destination);
// With the frame worker idle: drains the FIFO, closes the batch, submits the
// frame's passes and the downloads under the given labels and resumes the
// frame. True when the copies reached guest RAM and the frame continues.
bool download_pending(const void* destination, const char* encoderLabel, const char* commandBufferLabel);
}  // namespace halden::gfx::efb_ram
