// An in-process network for sessions: each endpoint has a made-up address,
// and a seeded fault plan drops, duplicates and holds back datagrams. A manual
// clock moves only when a waiting session waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "runtime/netplay/netplay_session.h"

namespace netplay_test {

struct Faults {
  double drop = 0, duplicate = 0, holdBack = 0;
};

class Hub {
 public:
  explicit Hub(uint32_t seed, Faults faults = {}) : rng_(seed), faults_(faults) {}

  class Endpoint final : public NetplaySession::Transport {
   public:
    Endpoint(Hub& hub, Netplay::Address self) : hub_(hub), self_(self) {}
    bool SendTo(const Netplay::Address& to, const void* data, size_t length) override {
      return hub_.Send(self_, to, data, length);
    }
    int ReceiveFrom(Netplay::Address& from, void* buffer, size_t capacity, int timeoutMs) override {
      return hub_.Receive(self_, from, buffer, capacity, timeoutMs);
    }
    Netplay::Address address() const { return self_; }

   private:
    Hub& hub_;
    Netplay::Address self_;
  };

  Endpoint& Add(uint16_t port) { return Add(Netplay::Address{0x7F000001u, port}); }
  // An endpoint at any made-up address (another device, say).
  Endpoint& Add(Netplay::Address self) {
    std::lock_guard lock(mutex_);
    endpoints_.push_back(std::make_unique<Endpoint>(*this, self));
    return *endpoints_.back();
  }

  size_t largest() const { return largest_.load(); }
  size_t sent() const { return sent_.load(); }

 private:
  struct Datagram {
    Netplay::Address from;
    std::vector<uint8_t> bytes;
  };
  struct Queue {
    std::deque<Datagram> ready;
    std::vector<Datagram> held;
  };

  bool Send(const Netplay::Address& from, const Netplay::Address& to, const void* data, size_t length) {
    if (length > largest_) largest_ = length;
    ++sent_;
    std::lock_guard lock(mutex_);
    Queue& q = queues_[uint64_t(to.ip) << 16 | to.port];
    Datagram d{from, std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length)};
    std::uniform_real_distribution<double> u(0, 1);
    // Held-back datagrams arrive after the next one: a reorder.
    for (Datagram& h : q.held) q.ready.push_back(std::move(h));
    q.held.clear();
    if (u(rng_) < faults_.drop) return true;
    if (u(rng_) < faults_.holdBack) {
      q.held.push_back(d);
    } else {
      q.ready.push_back(d);
    }
    if (u(rng_) < faults_.duplicate) q.ready.push_back(d);
    cv_.notify_all();
    return true;
  }

  int Receive(const Netplay::Address& self, Netplay::Address& from, void* buffer, size_t capacity, int timeoutMs) {
    std::unique_lock lock(mutex_);
    Queue& q = queues_[uint64_t(self.ip) << 16 | self.port];
    if (q.ready.empty()) cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
    if (q.ready.empty()) {
      for (Datagram& h : q.held) q.ready.push_back(std::move(h));
      q.held.clear();
      return 0;
    }
    Datagram d = std::move(q.ready.front());
    q.ready.pop_front();
    if (d.bytes.size() > capacity) return 0;
    std::copy(d.bytes.begin(), d.bytes.end(), static_cast<uint8_t*>(buffer));
    from = d.from;
    return int(d.bytes.size());
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::mt19937 rng_;
  Faults faults_;
  std::map<uint64_t, Queue> queues_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::atomic<size_t> largest_{0};
  std::atomic<size_t> sent_{0};
};

// Time that moves by the length of each wait a session makes.
class ManualClock {
 public:
  NetplaySession::Clock::time_point Now() const {
    return NetplaySession::Clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // Session waits stop advancing the clock at `t` (the epoch: no limit), so a
  // test can look at a moment however late its own thread runs.
  void HoldAt(NetplaySession::Clock::time_point t) { limit_ = t.time_since_epoch().count(); }

  NetplaySession::Environment Environment(std::function<FrameInput::Remotes()> sample,
                                          std::function<FrameInput::Pad()> pad,
                                          std::function<uint64_t(uint32_t)> hash) {
    NetplaySession::Environment env;
    env.now = [this] { return Now(); };
    env.wait = [this](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
      const int64_t limit = limit_.load(), now = ns_.load();
      const int64_t next = now + std::chrono::nanoseconds(d).count();
      ns_.store(limit && next > limit ? std::max(now, limit) : next);
      cv.wait_for(lock, std::chrono::microseconds(300));
    };
    env.sampleLocal = std::move(sample);
    env.sampleLocalPad = std::move(pad);
    env.sliceHash = std::move(hash);
    return env;
  }

 private:
  std::atomic<int64_t> ns_{1'000'000'000}, limit_{0};
};

}  // namespace netplay_test
