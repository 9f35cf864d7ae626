/*
 * Serves the C-style CARD calls from two memory card backends, one per channel, held in file-level
 * globals. The load type and paths are chosen first; CARDInit() then builds both backends and
 * loads the cards it finds, and ShutdownCards() undoes that. A typical call passes Prologue(),
 * rebuilds a FileHandle from the caller's CARDFileInfo if it needs one, asks the backend, commits
 * a successful change and logs a failure. The Async forms that do work finish it before they
 * return and reach the callback through Finish().
 */
#include "runtime/disc/card/card_interface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/disc/card/card_gci_folder.h"
#include "runtime/disc/card/card_raw_file.h"

namespace fs = std::filesystem;
using namespace halden::card;

namespace {

// Null until CARDInit() runs, which Prologue() reports as kCardFatal.
std::unique_ptr<ICard> CardChannels[2];
// An empty path means that none was chosen; CARDInit() then picks one under the current directory.
fs::path cardPaths[2];
bool Initialized = false;
bool UseFastMode = false;
// 1 selects a folder of saves for each card, 0 a raw image. It decides the form of the paths as
// well as the backend.
int SelectedFileType = 1;

// Nothing sets the renderer's game code, so the region is always USA.
const char* RegionWord() { return "USA"; }

void LogInfo(const std::string& m) { std::fprintf(stderr, "[info] [halden::card] %s\n", m.c_str()); }
void LogDebug(const std::string&) {}
[[noreturn]] void LogFatal(const std::string& m) {
  std::fprintf(stderr, "[fatal] [halden::card] %s\n", m.c_str());
  std::fflush(stderr);
  std::exit(1);
}

bool ValidChannel(int32_t chan) { return chan == 0 || chan == 1; }

// The common prologue: channel check, then (raw images only) the image must exist.
int32_t Prologue(int32_t chan, bool both) {
  // The range check has to come first, since chan indexes the array. Callers test the result as a
  // condition, so kCardReady must be zero.
  if (!ValidChannel(chan) || !CardChannels[chan]) return kCardFatal;
  // The folder backend returns an empty cardFilename(), which would look like a missing card here.
  if (both && SelectedFileType != 1) {
    std::error_code ec;
    if (!fs::exists(CardChannels[chan]->cardFilename(), ec)) return kCardNoCard;
  }
  return kCardReady;
}

// Passes the result through, so that a caller can log and return in one statement.
int32_t Logged(int32_t result, const std::string& message) {
  if (result != kCardReady) CardLogError(message);
  return result;
}

// The handle is a copy: a seek on it does not move info->offset. info itself must not be null.
FileHandle HandleOf(const CARDFileInfo* info) {
  FileHandle h;
  h.index = uint32_t(info->fileNo);
  h.offset = info->offset;
  return h;
}

void StoreHandle(CARDFileInfo* info, int32_t chan, const FileHandle& h) {
  info->chan = chan;
  info->fileNo = int32_t(h.index);
  info->offset = h.offset;
}

// The callback runs before the caller gets the result, so code after an Async call must expect it
// to have fired already.
int32_t Finish(int32_t chan, int32_t result, CARDCallback cb) {
  if (cb) cb(chan, result);
  return result;
}

}  // namespace

namespace halden::card {

fs::path GetCardFullPath(const fs::path& base, int slot) {
  if (base.empty()) return {};
  // With base /saves, slot 0 gives /saves/USA/Card A for a folder and /saves/MemoryCardA.USA.raw
  // for an image.
  if (SelectedFileType == 1) return base / RegionWord() / (slot == 0 ? "Card A" : "Card B");
  return base / ("MemoryCard" + std::string(slot == 0 ? "A" : "B") + "." + RegionWord() + ".raw");
}

const fs::path& CardPath(int slot) { return cardPaths[slot == 0 ? 0 : 1]; }

// Dolphin keeps its user folder under the XDG data folder on this system.
std::string ResolveDolphinCardPath(ECardSlot slot, const char* region, bool gciFolder) {
  std::vector<fs::path> candidates;
  // The order is the priority: the first folder that holds the card wins. A variable set to an
  // empty string counts as unset, which avoids a search path relative to the current directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) candidates.push_back(fs::path(xdg) / "dolphin-emu");
  if (const char* home = std::getenv("HOME"); home && *home) {
    candidates.push_back(fs::path(home) / ".local/share/dolphin-emu");
    candidates.push_back(fs::path(home) / ".dolphin-emu");
  }
  if (candidates.empty()) {
    CardLogError("Unable to find Dolphin Emulator user directory!");
    return {};
  }
  const char letter = slot == SlotA ? 'A' : 'B';
  std::string last;
  for (const fs::path& folder : candidates) {
    // The image form for USA takes 22 characters; snprintf cuts a region too long for the buffer
    // instead of overrunning it.
    char tail[64];
    if (gciFolder) std::snprintf(tail, sizeof tail, "GC/%s/Card %c", region, letter);
    else std::snprintf(tail, sizeof tail, "GC/MemoryCard%c.%s.raw", letter, region);
    const fs::path p = folder / tail;
    std::error_code ec;
    if (fs::exists(p, ec)) return p.string();
    last = p.string();
  }
  CardLogError("Unable to find Dolphin Card file! Search Path: " + last);
  return {};
}

// Puts the globals back to their starting values, so the load type and paths have to be chosen
// again before the next CARDInit().
void ShutdownCards() {
  CardChannels[1].reset();
  CardChannels[0].reset();
  cardPaths[0].clear();
  cardPaths[1].clear();
  Initialized = false;
  UseFastMode = false;
  SelectedFileType = 1;
}

}  // namespace halden::card

void CARDSetBasePath(const char* path, unsigned slot) {
  // After CARDInit() the backends hold the old location while CARDProbe() reads cardPaths, so a
  // late change would split the two.
  if (Initialized) LogFatal("CARDSetBasePath() called after CARDInit()!");
  fs::path p = path ? fs::path(path) : fs::path();
  std::error_code ec;
  // Anything that is not an existing directory loses its last component:
  // /saves/MemoryCardA.USA.raw becomes /saves, and so does /saves/new while new does not exist. A
  // trailing slash, as in /saves/new/, leaves no filename and keeps the path whole.
  if (p.has_filename() && !fs::is_directory(p, ec)) {
    p = p.parent_path();
    CardLogWarning("Path supplied a filename, discarding. New Path: " + p.string());
  }
  // A slot number above 1 sets both cards.
  if (slot > 1) {
    cardPaths[0] = GetCardFullPath(p, 0);
    cardPaths[1] = GetCardFullPath(p, 1);
  } else {
    cardPaths[slot] = GetCardFullPath(p, int(slot));
  }
}

void CARDDetectDolphin(unsigned slot) {
  if (Initialized) LogFatal("CARDDetectDolphin() called after CARDInit()!");
  const bool gci = SelectedFileType == 1;
  bool empty = false;
  std::string found;
  for (unsigned s = 0; s < 2; ++s) {
    if (slot <= 1 && s != slot) continue;
    // A card that is not found leaves an empty path, so CARDInit() falls back to its default
    // location for that slot.
    cardPaths[s] = ResolveDolphinCardPath(s == 0 ? SlotA : SlotB, RegionWord(), gci);
    empty = empty || cardPaths[s].empty();
    found += (found.empty() ? "" : " and ") + cardPaths[s].string();
  }
  if (empty) CardLogError("Failed to detect Dolphin Card!");
  else LogInfo("Detected Dolphin Card at: " + found);
}

// Paths already stored are not rebuilt, so call this before CARDSetBasePath() or
// CARDDetectDolphin(), and before CARDInit(), which picks the backend by it.
void CARDSetLoadType(int type) { SelectedFileType = type; }

void CARDInit(const char* game, const char* maker) {
  // Repeated calls do nothing until ShutdownCards() clears the flag.
  if (Initialized) return;
  Initialized = true;
  LogInfo(std::string("CARD API Initialized BUILT <") + __DATE__ + " " + __TIME__ + ">");
  // Both channels get a backend even when no card is present, so calls can report a missing card
  // instead of kCardFatal.
  for (int chan = 0; chan < 2; ++chan) {
    if (SelectedFileType == 0) CardChannels[chan] = std::make_unique<CardRawFile>();
    else CardChannels[chan] = std::make_unique<CardGciFolder>();
    CardChannels[chan]->InitCard(game, maker);
  }
  std::error_code cwdError;
  const fs::path base = fs::current_path(cwdError);
  bool loaded = false;
  bool slotAExists = false;
  for (int chan = 0; chan < 2; ++chan) {
    if (cardPaths[chan].empty()) cardPaths[chan] = GetCardFullPath(base, chan);
    std::error_code ec;
    // A path that simply does not exist leaves ec clear; ec is set when the answer could not be
    // found out.
    const bool exists = fs::exists(cardPaths[chan], ec);
    if (ec) {
      CardLogWarning("Failed to inspect GC Card path '" + cardPaths[chan].string() + "': " + ec.message());
      if (chan == 0) slotAExists = true;  // unknown: treat as present, never format over it
      continue;
    }
    if (chan == 0) slotAExists = exists;
    if (!exists) continue;
    if (CardChannels[chan]->open(cardPaths[chan])) {
      LogInfo("Loaded GC Card Image: " + cardPaths[chan].string());
      loaded = true;
    } else {
      CardLogWarning("Failed to load GC Card Image: " + cardPaths[chan].string());
    }
  }
  // First run: create slot A's card. A card that exists but did not load is
  // the player's data and is never formatted over.
  if (!loaded && !slotAExists) {
    // loaded covers both slots, so a card loaded in slot B also keeps a missing slot A from being
    // created.
    ICard& a = *CardChannels[0];
    // For a folder this open() fails but stores the path that format() needs to create it. close()
    // then drops that state, and the second open() reads the new card in the usual way.
    a.open(cardPaths[0]);
    a.format(SlotA, Card2043Blocks, ASCII);
    a.close();
    a.open(cardPaths[0]);
  }
}

void CARDSetGameAndMaker(unsigned slot, const char* game, const char* maker) {
  // Before CARDInit() there is no backend to tell, so the call is dropped and the codes have to be
  // set again later.
  if (slot > 1 || !CardChannels[slot]) return;
  CardChannels[slot]->setCurrentGame(game);
  CardChannels[slot]->setCurrentMaker(maker);
}

int CARDGetFastMode() { return UseFastMode; }
int CARDSetFastMode(int enable) {
  // The former setting is returned so that a caller can restore it.
  const int previous = UseFastMode;
  UseFastMode = enable != 0;
  return previous;
}

int32_t CARDCheck(int32_t chan) {
  if (int32_t e = Prologue(chan, true)) return e;
  return CardChannels[chan]->getError();
}
int32_t CARDCheckEx(int32_t chan, int32_t*) { return CARDCheck(chan); }
int32_t CARDCheckAsync(int32_t chan, CARDCallback cb) {
  if (int32_t e = Prologue(chan, true)) return e;  // a missing card: no callback
  return Finish(chan, CardChannels[chan]->getError(), cb);
}
int32_t CARDCheckExAsync(int32_t chan, int32_t*, CARDCallback cb) {
  // No existence check here, so a missing image does not stop the callback as it does in
  // CARDCheckAsync().
  if (int32_t e = Prologue(chan, false)) return e;
  return Finish(chan, CardChannels[chan]->getError(), cb);
}

int32_t CARDCreate(int32_t chan, const char* name, uint32_t size, CARDFileInfo* info) {
  if (int32_t e = Prologue(chan, true)) return e;
  FileHandle h;
  const int32_t r = CardChannels[chan]->createFile(name, size, h);
  // info is written only on success; a failed create leaves the caller's record as it was.
  if (r == kCardReady) {
    StoreHandle(info, chan, h);
    CardChannels[chan]->commit();
  }
  return Logged(r, std::string("Failed to create file: ") + (name ? name : ""));
}
int32_t CARDCreateAsync(int32_t chan, const char* name, uint32_t size, CARDFileInfo* info, CARDCallback cb) {
  // Stops only a bad channel or a missing backend. A missing image is found by the check inside
  // CARDCreate(), so its result still reaches the callback.
  if (int32_t e = Prologue(chan, false)) return e;
  return Finish(chan, CARDCreate(chan, name, size, info), cb);
}

int32_t CARDDelete(int32_t chan, const char* name) {
  if (int32_t e = Prologue(chan, true)) return e;
  const int32_t r = CardChannels[chan]->deleteFile(name);
  if (r == kCardReady) CardChannels[chan]->commit();
  return Logged(r, std::string("Failed to delete file: ") + (name ? name : ""));
}
int32_t CARDDeleteAsync(int32_t chan, const char* name, CARDCallback cb) {
  // A missing card is an outcome the callback hears about; a bad channel returns at once without
  // it.
  if (int32_t e = Prologue(chan, true)) return e == kCardNoCard ? Finish(chan, e, cb) : e;
  return Finish(chan, CARDDelete(chan, name), cb);
}

int32_t CARDFastDelete(int32_t chan, int32_t fileNo) {
  if (int32_t e = Prologue(chan, true)) return e;
  const int32_t r = CardChannels[chan]->deleteFile(uint32_t(fileNo));
  if (r == kCardReady) CardChannels[chan]->commit();
  return Logged(r, "Failed to delete file at idx: " + std::to_string(fileNo));
}
int32_t CARDFastDeleteAsync(int32_t chan, int32_t fileNo, CARDCallback cb) {
  if (int32_t e = Prologue(chan, true)) return e == kCardNoCard ? Finish(chan, e, cb) : e;
  return Finish(chan, CARDFastDelete(chan, fileNo), cb);
}

int32_t CARDFastOpen(int32_t chan, int32_t fileNo, CARDFileInfo* info) {
  if (int32_t e = Prologue(chan, true)) return e;
  FileHandle h;
  // A negative fileNo turns into a huge index, -1 into 4294967295, which the folder backend's
  // bounds check rejects.
  const int32_t r = CardChannels[chan]->openFile(uint32_t(fileNo), h);
  if (r == kCardReady) StoreHandle(info, chan, h);
  return Logged(r, "Failed to open file at idx: " + std::to_string(fileNo));
}

int32_t CARDOpen(int32_t chan, const char* name, CARDFileInfo* info) {
  if (int32_t e = Prologue(chan, true)) return e;
  FileHandle h;
  const int32_t r = CardChannels[chan]->openFile(name, h);
  if (r == kCardReady) StoreHandle(info, chan, h);
  return Logged(r, std::string("Failed to open file: ") + (name ? name : ""));
}

int32_t CARDClose(CARDFileInfo* info) {
  if (int32_t e = Prologue(info->chan, true)) return e;
  FileHandle h = HandleOf(info);
  return Logged(CardChannels[info->chan]->closeFile(h), "Failed to close file at idx: " + std::to_string(info->fileNo));
}

int32_t CARDRead(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset) {
  if (int32_t e = Prologue(info->chan, true)) return e;
  ICard& card = *CardChannels[info->chan];
  FileHandle h = HandleOf(info);
  // The offset counts from the start of the save data. The seek moves the local handle, so
  // info->offset keeps its value and one read does not continue from the last.
  card.seek(h, offset, SeekOrigin::Begin);
  return Logged(card.fileRead(h, buffer, uint64_t(uint32_t(length))),
                "Failed to read " + std::to_string(length) + " bytes from card");
}
int32_t CARDReadAsync(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset, CARDCallback cb) {
  // Every result of CARDRead() goes to the callback, even that for a bad channel, unlike in the
  // delete and format forms.
  return Finish(info->chan, CARDRead(info, buffer, length, offset), cb);
}

int32_t CARDWrite(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset) {
  if (int32_t e = Prologue(info->chan, true)) return e;
  ICard& card = *CardChannels[info->chan];
  FileHandle h = HandleOf(info);
  card.seek(h, offset, SeekOrigin::Begin);
  const int32_t r = card.fileWrite(h, buffer, uint64_t(uint32_t(length)));
  // In the folder backend the data is already in the file by now; commit() rewrites the entries of
  // the open items.
  if (r == kCardReady) card.commit();
  return Logged(r, "Failed to write " + std::to_string(length) + " bytes to card");
}
int32_t CARDWriteAsync(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset, CARDCallback cb) {
  return Finish(info->chan, CARDWrite(info, buffer, length, offset), cb);
}

int32_t CARDFormat(int32_t chan) {
  if (int32_t e = Prologue(chan, true)) return e;
  // Size and encoding are fixed here, whatever the card had before.
  CardChannels[chan]->format(chan == 0 ? SlotA : SlotB, Card2043Blocks, ASCII);
  CardChannels[chan]->commit();
  return kCardReady;
}
int32_t CARDFormatAsync(int32_t chan, CARDCallback cb) {
  if (int32_t e = Prologue(chan, true)) return e == kCardNoCard ? Finish(chan, e, cb) : e;
  return Finish(chan, CARDFormat(chan), cb);
}

int32_t CARDFreeBlocks(int32_t chan, int32_t* freeBytes, int32_t* freeEntries) {
  if (int32_t e = Prologue(chan, true)) return e;
  // The backend fills these locals through references, so the caller may pass null for a value it
  // does not want.
  int32_t b = 0, n = 0;
  CardChannels[chan]->getFreeBlocks(b, n);
  if (freeBytes) *freeBytes = b;
  if (freeEntries) *freeEntries = n;
  return kCardReady;
}

int32_t CARDGetEncoding(int32_t chan, uint16_t* encoding) {
  if (int32_t e = Prologue(chan, true)) return e;
  uint16_t v = 0;
  CardChannels[chan]->getEncoding(v);
  if (encoding) *encoding = v;
  return kCardReady;
}

int32_t CARDGetSerialNo(int32_t chan, uint64_t* serial) {
  if (int32_t e = Prologue(chan, true)) return e;
  uint64_t v = 0;
  CardChannels[chan]->getSerial(v);
  if (serial) *serial = v;
  return kCardReady;
}

int32_t CARDGetSectorSize(int32_t chan, int32_t* size) {
  if (int32_t e = Prologue(chan, true)) return e;
  // The same 8192 bytes for both kinds of card, so the backend is not asked.
  if (size) *size = int32_t(kBlockSize);
  return kCardReady;
}

int32_t CARDGetResultCode(int32_t chan) {
  if (int32_t e = Prologue(chan, true)) return e;
  return CardChannels[chan]->getError();
}

int32_t CARDGetStatus(int32_t chan, int32_t fileNo, CARDStat* stat) {
  if (int32_t e = Prologue(chan, true)) return e;
  CardStat local{};
  // The folder backend answers only for an item that is open. On failure the caller's stat is left
  // untouched.
  const int32_t r = CardChannels[chan]->getStatus(uint32_t(fileNo), local);
  if (r == kCardReady && stat) *stat = local;
  return Logged(r, "Failed to get status of file at idx: " + std::to_string(fileNo));
}

int32_t CARDSetStatus(int32_t chan, int32_t fileNo, const CARDStat* stat) {
  if (int32_t e = Prologue(chan, true)) return e;
  CardStat local{};
  // A null stat is not refused: the value-initialised record is applied in its place.
  if (stat) local = *stat;
  const int32_t r = CardChannels[chan]->setStatus(uint32_t(fileNo), local);
  // setStatus() in the folder backend changes only the entry in memory, so this commit() is what
  // puts it in the file.
  if (r == kCardReady) CardChannels[chan]->commit();
  return Logged(r, "Failed to set status of file at idx: " + std::to_string(fileNo));
}
int32_t CARDSetStatusAsync(int32_t chan, int32_t fileNo, const CARDStat* stat, CARDCallback cb) {
  // As in CARDCreateAsync(), the lighter check leaves a missing image to the inner call, so that
  // the callback hears of it.
  if (int32_t e = Prologue(chan, false)) return e;
  return Finish(chan, CARDSetStatus(chan, fileNo, stat), cb);
}

int32_t CARDRename(int32_t chan, const char* oldName, const char* newName) {
  if (int32_t e = Prologue(chan, true)) return e;
  return CardChannels[chan]->renameFile(oldName, newName);
}
int32_t CARDRenameAsync(int32_t chan, const char* oldName, const char* newName, CARDCallback cb) {
  if (int32_t e = Prologue(chan, true)) return e == kCardNoCard ? Finish(chan, e, cb) : e;
  // Goes straight to the backend, since the check above is the same one that CARDRename() would
  // make.
  return Finish(chan, CardChannels[chan]->renameFile(oldName, newName), cb);
}

int32_t CARDProbe(int32_t chan) {
  if (int32_t e = Prologue(chan, false)) return e;
  // Answers 1 or 0 instead of a result code. It probes the configured path and not what was
  // loaded, so a card that failed to load can still count as present.
  return CardChannels[chan]->probeCardFile(cardPaths[chan]).result != kCardNoCard ? 1 : 0;
}

int32_t CARDProbeEx(int32_t chan, int32_t* memSize, int32_t* sectorSize) {
  if (int32_t e = Prologue(chan, false)) return e;
  const ProbeResult p = CardChannels[chan]->probeCardFile(cardPaths[chan]);
  // The sizes are written even when the probe finds no card; the folder backend then gives 0 for
  // both.
  if (memSize) *memSize = int32_t(p.cardSize);
  if (sectorSize) *sectorSize = int32_t(p.sectorSize);
  return p.result;
}

// Cards are loaded in CARDInit(), so mounting only validates the channel number and does not look
// at the backend.
int32_t CARDMount(int32_t chan) { return ValidChannel(chan) ? kCardReady : kCardFatal; }
int32_t CARDMountAsync(int32_t chan) { return CARDMount(chan); }
int32_t CARDUnmount(int32_t chan) { return ValidChannel(chan) ? kCardNoCard : kCardFatal; }
int32_t CARDGetCurrentMode(int32_t chan) { return CARDUnmount(chan); }
int32_t CARDCancel() { return kCardNoCard; }
int32_t CARDGetXferredBytes(int32_t chan) {
  if (int32_t e = Prologue(chan, true)) return e;
  LogDebug("CARDGetXferredBytes is stubbed.");
  return kCardReady;
}

namespace {
// Callers of this check the channel and backend, then leave their out pointers unwritten, so a
// value read from one afterwards is whatever the caller put there.
int32_t Stubbed(int32_t chan, const char* name) {
  if (int32_t e = Prologue(chan, false)) return e;
  LogDebug(std::string(name) + " is stubbed.");
  return kCardReady;
}
}  // namespace

int32_t CARDGetAttributes(int32_t chan, int32_t, uint8_t*) { return Stubbed(chan, "CARDGetAttributes"); }
int32_t CARDGetMemSize(int32_t chan, uint16_t*) { return Stubbed(chan, "CARDGetMemSize"); }
int32_t __CARDGetStatusEx(int32_t chan, int32_t, void*) { return Stubbed(chan, "__CARDGetStatusEx"); }
int32_t CARDSetAttributes(int32_t chan, int32_t, uint8_t) { return Stubbed(chan, "CARDSetAttributes"); }
int32_t CARDSetAttributesAsync(int32_t chan, int32_t, uint8_t, CARDCallback) {
  return Stubbed(chan, "CARDSetAttributesAsync");
}
int32_t __CARDSetStatusEx(int32_t chan, int32_t, const void*) { return Stubbed(chan, "__CARDSetStatusEx"); }

// The two record types assign to each other directly. A null pointer makes either copy do nothing
// and leaves the destination as it was.
void CopyMirelStatsToDolphin(const CardStat& from, CARDStat* to) {
  if (to) *to = from;
}
void CopyDolphinStatsToMirel(CardStat& to, const CARDStat* from) {
  if (from) to = *from;
}
