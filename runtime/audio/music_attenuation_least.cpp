// Least form until media sessions are watched: nothing else ever plays.
#include "runtime/audio/music_attenuation.h"

bool MusicAttenuation::TickGuest() { return false; }
