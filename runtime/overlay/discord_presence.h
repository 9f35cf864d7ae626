// Discord Rich Presence: the player's Discord profile shows what is being
// played. Every entry point does its work at once, under one mutex, on the
// caller's thread; there is no thread and no timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace DiscordPresence {

// What Discord shows; empty strings and zero numbers are left out.
struct Activity {
  std::string details;
  std::string state;
  std::string large_image;
  std::string large_text;
  std::string small_image;
  std::string small_text;
  int64_t start = 0;  // Unix seconds
  int64_t end = 0;    // Unix seconds
  uint32_t party_size = 0;
  uint32_t party_max = 0;
};

// Default presence: the application ID (1-32 decimal digits, else none, so
// nothing is shown) and the title, with the process's start time.
void Initialize(const std::string& applicationId, const std::string& details);
// The guest takes presence over with its own application ID...
void SetClient(const std::string& applicationId);
// ...and its own activities, dropped unless it has taken over.
void SetActivity(Activity activity);
// The guest hands presence back to the default.
void Reset();
void Shutdown();

namespace detail {

using SteadyNow = std::chrono::steady_clock::time_point (*)();
// The clock of the one-second wait after a failure; null restores the steady clock.
void SetSteadyClock(SteadyNow now);
// Takes an already connected socket as the link, with the guest's ID in force,
// and runs the handshake over it; true when the link is up afterwards.
bool AdoptConnection(int fd, const std::string& guestApplicationId);
}  // namespace detail
}  // namespace DiscordPresence
