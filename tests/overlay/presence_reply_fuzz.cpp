// The handshake's reply reader over arbitrary bytes from the peer: whatever
// arrives, the client ends connected or closed, without reading past the
// peer's end or waiting on it once it has closed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/overlay/overlay_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  // Within what the socket holds, so the peer's bytes are all there at once.
  size = std::min<size_t>(size, 64 << 10);
  for (size_t done = 0; done < size;) {
    const ssize_t n = send(fds[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) abort();
    done += size_t(n);
  }
  shutdown(fds[1], SHUT_WR);
  DiscordPresence::detail::AdoptConnection(fds[0], "4242");
  DiscordPresence::Shutdown();
  close(fds[1]);
  return 0;
}
