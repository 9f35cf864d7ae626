// What both card backends share: the current game and maker codes a save is
// filed under. A code is taken only whole (4 characters for the game, 2 for the
// maker); a null code clears it or leaves it, as the backend chooses.
#pragma once

#include <cstdint>

#include "runtime/disc/card/card_types.h"

namespace halden::card {

class CardBackend : public ICard {
 public:
  using ICard::getStatus;
  using ICard::setStatus;
  void setCurrentGame(const char* game) override;
  const char* getCurrentGame() const override;
  void setCurrentMaker(const char* maker) override;
  const char* getCurrentMaker() const override;

 protected:
  enum class NullCode : uint8_t { Clears, Keeps };
  explicit CardBackend(NullCode nullCode) : m_nullCode(nullCode) {}
  CardBackend(const CardBackend&) = default;
  CardBackend& operator=(const CardBackend&) = default;

  // InitCard's codes: whole ones are taken, null ones leave the current code.
  void adoptCodes(const char* game, const char* maker);

  char m_game[5] = {};
  char m_maker[3] = {};

 private:
  NullCode m_nullCode;
};

}  // namespace halden::card
