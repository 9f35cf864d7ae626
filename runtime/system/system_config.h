// Replacements of the Wii SDK's system-configuration queries, its ES title
// queries and EGG's Yaz0 decoder (EGG::Decomp::decodeSZS). A Wii game binds
// them with its own registration rows; this game binds none.
#pragma once

#include <cstdint>
#include <string>

// Where the SC library of the first target game keeps its tables.
inline constexpr uint32_t kScAreaTable = 0x804BA998;
inline constexpr uint32_t kScGameRegionTable = 0x804BA9E0;

int32_t SCCheckStatus_HLE();
int32_t SCGetAspectRatio_HLE();
// Whether the game boots widescreen, from the display settings; the shell
// installs it at start-up (without it the aspect ratio reads as 4:3).
void InstallWidescreenSource(bool (*gameWidescreen)());
int32_t SCGetEuRgb60Mode_HLE();
int32_t SCGetProductArea_HLE();
int32_t SCGetProductSN_HLE(uint32_t serialOut);
int32_t SCGetProductGameRegion_HLE();

int32_t ESP_InitLib_stub();
int32_t ESP_CloseLib_stub();
int32_t ESP_GetTitleId_stub(uint32_t titleOut);
int32_t ESP_GetDataDir_stub(uint32_t titleHigh, uint32_t titleLow, uint32_t pathOut);

// Returns the decoded size; a malformed stream ends the process.
uint32_t EGG_Decomp_decodeSZS_80218c2c(uint32_t source, uint32_t output);

namespace RuntimeHle {
// The serial (1-9 decimal digits) stored big-endian at the address: 1, else 0.
int32_t StoreProductSerial(const std::string& serial, uint32_t address);
// The value of the table row whose code (rowSize - 1 bytes, NUL-terminated)
// is `code`; -1 for no match, a row outside guest memory, or an end row (0xFF).
int32_t LookupScTable(uint32_t table, uint32_t rows, uint32_t rowSize, const std::string& code);
}  // namespace RuntimeHle
