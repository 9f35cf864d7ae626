/*
 * Holds the two codes in fixed, terminated buffers. A code of the wrong length is ignored, even
 * where null would clear, so each getter returns either a complete code or null.
 */
#include "runtime/disc/card/card_backend.h"

#include <cstring>

namespace halden::card {
namespace {
bool FullCode(const char* code, size_t len) { return std::strlen(code) == len; }

// The size counts the terminator: 5 asks for exactly 4 characters and copies all 5 bytes, so the
// stored code stays terminated.
void Take(char* to, size_t size, const char* code) {
  if (FullCode(code, size - 1)) std::memcpy(to, code, size);
}
}  // namespace

void CardBackend::adoptCodes(const char* game, const char* maker) {
  if (game) Take(m_game, sizeof m_game, game);
  if (maker) Take(m_maker, sizeof m_maker, maker);
}

void CardBackend::setCurrentGame(const char* game) {
  if (game) Take(m_game, sizeof m_game, game);
  else if (m_nullCode == NullCode::Clears) std::memset(m_game, 0, sizeof m_game);
}
const char* CardBackend::getCurrentGame() const { return FullCode(m_game, 4) ? m_game : nullptr; }

void CardBackend::setCurrentMaker(const char* maker) {
  if (maker) Take(m_maker, sizeof m_maker, maker);
  else if (m_nullCode == NullCode::Clears) std::memset(m_maker, 0, sizeof m_maker);
}
const char* CardBackend::getCurrentMaker() const { return FullCode(m_maker, 2) ? m_maker : nullptr; }

}  // namespace halden::card
