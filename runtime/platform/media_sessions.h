// Whether another application plays media: on Linux, the MPRIS players on the
// D-Bus session bus (each "org.mpris.MediaPlayer2.*" name asked for its
// PlaybackStatus). Stands in for the media-session manager of other hosts.
#pragma once

#include <string>

struct DBusConnection;

namespace HostMedia {

class Sessions {
 public:
  Sessions() = default;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions();

  // Connects to the session bus; false with D-Bus's message when there is none.
  bool Open(std::string& error);
  // True when some player answers "Playing"; each call may take 100 ms, and a
  // failed call counts as not playing.
  bool AnyPlaying();

 private:
  DBusConnection* connection_ = nullptr;
};

}  // namespace HostMedia
