// A TLS client over memory buffers (OpenSSL 3): the caller moves the bytes
// between the socket and the session itself, the way a security package that
// only encrypts and decrypts would. Peers are verified against the system
// trust (SSL_CERT_FILE honoured) and the session's host name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PlatformTls {

enum class Status {
  Ok,            // handshake finished, or records decrypted
  NeedInput,     // more bytes from the peer are needed
  WrongName,     // the certificate does not name the host
  Closed,        // the peer sent its close notification
  Failed,        // any other verification or protocol failure
};

class ClientSession {
 public:
  // False when no context or session could be made.
  bool Start(const std::string& hostName);
  ClientSession();
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Feeds what arrived (may be empty) and runs the handshake; bytes for the
  // peer are appended to `output` whatever the answer.
  Status Handshake(const uint8_t* input, size_t length, std::vector<uint8_t>& output);
  // Feeds what arrived and appends every plaintext byte available.
  Status Decrypt(const uint8_t* input, size_t length, std::vector<uint8_t>& plaintext);
  // Appends the records carrying `data` to `output`.
  bool Encrypt(const uint8_t* data, size_t length, std::vector<uint8_t>& output);
  // The library's description of the last failure, for log lines.
  int LastError() const { return lastError_; }

 private:
  void Drain(std::vector<uint8_t>& output);
  struct State;
  std::unique_ptr<State> state_;
  int lastError_ = 0;
};

}  // namespace PlatformTls
