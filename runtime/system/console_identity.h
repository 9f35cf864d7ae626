// The two identities of the emulated console: the user-visible one from the
// settings file (serial, product code, area, region and a MAC derived from the
// serial) and the ES one (device ids and key) that signs data the way the
// console's ES service does, ECDSA on sect233r1 with SHA-1.
//
// Nothing here logs or throws key material: private keys, keys.bin bytes,
// signatures and certificates only ever reach the caller.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <cryptopp/eccrypto.h>
#include <cryptopp/ec2n.h>
#include <cryptopp/sha.h>

namespace RuntimeConsoleIdentity {

struct Identity {
  std::string serial;
  std::string productCode;
  std::string area;
  std::string gameRegion;
  std::array<uint8_t, 6> mac{};
};

// 00:09:BF and the low 24 bits of the serial's FNV-1a-32 (0 and 0xFFFFFF avoided).
std::array<uint8_t, 6> MacFromSerial(const std::string& serial);
// From the NAND root's settings file; a missing or invalid identity ends the
// process through the NAND fatal report.
Identity LoadFromNand();
const Identity& Current();

}  // namespace RuntimeConsoleIdentity

namespace WiiEsCrypto {

using Path = std::filesystem::path;
using Key30 = std::array<uint8_t, 30>;
using Signature = std::array<uint8_t, 60>;
using Certificate = std::array<uint8_t, 384>;

struct Identity {
  uint32_t deviceId = 0;
  uint32_t caId = 0;
  uint32_t msId = 0;
  uint32_t keyId = 0;
  Key30 privateKey{};
  Signature certificateSignature{};
  bool fromKeysBin = false;
};

// The console-keys dump, only ever read.
inline constexpr char kKeysBinName[] = "keys.bin";
// Our own identity, generated once per NAND root when keys.bin is absent or unusable.
inline constexpr char kGeneratedIdentityName[] = "corvath_console_keys.bin";
inline constexpr size_t kKeysBinSize = 1024;

const Identity& CurrentIdentity();
// The identity of a root: its keys.bin when usable, else its generated one
// (created on first use). Empty only when the root is empty.
std::optional<Identity> LoadIdentityFromNand(const Path& root);
std::optional<Identity> LoadIdentityFromKeysBin(const Path& file);
// The keys.bin table on bytes (at least 1024 of them; false when unusable).
std::optional<Identity> ParseKeysBin(const uint8_t* bytes, size_t size);
// Reads the root's generated identity, creating it (mode 0600, temp file,
// fsync, link into place) when missing; empty when neither works.
std::optional<Identity> LoadOrCreateGeneratedIdentity(const Path& root);
// A fresh identity: random non-zero ids, a random key in [1, n-1], a zero
// certificate signature (no CA key exists to sign it).
Identity GenerateIdentity();

Certificate GetDeviceCertificate(const Identity& identity);
// The AP key of an identity: SHA-256 of the device key and a label, reduced mod n.
Key30 ApPrivateKey(const Identity& identity);
void Sign(uint64_t titleId, const uint8_t* data, uint64_t size, const Identity& identity, Signature& signature,
          Certificate& certificate);
void Sign(uint64_t titleId, const uint8_t* data, uint64_t size, Signature& signature, Certificate& certificate);

CryptoPP::ECDSA<CryptoPP::EC2N, CryptoPP::SHA1>::PrivateKey MakePrivateKey(const uint8_t* key30);
std::array<uint8_t, 60> PrivToPub(const uint8_t* key30);
Signature SignMessage(const uint8_t* key30, const uint8_t* message, uint64_t length);

std::string Hex8(uint32_t value);
std::string Hex16(uint64_t value);

}  // namespace WiiEsCrypto
