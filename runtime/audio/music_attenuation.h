// Lowering the game's music while another application plays media.
#pragma once

namespace MusicAttenuation {
// Once per audio poll: whether the music should be lowered now.
bool TickGuest();
}  // namespace MusicAttenuation
