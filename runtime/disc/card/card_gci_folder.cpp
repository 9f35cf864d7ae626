/*
 * Keeps a list of the save files in one host folder and serves data and status calls on them by
 * list position. open() fills m_files from the folder; openFile() and createFile() mark an item
 * open and hand out its position as a handle, which the later calls require. Save data goes
 * straight to the host file, while entry changes stay in m_files until commit() writes them.
 * Entries are held in host byte order and swapped as they cross to or from the file.
 */
#include "runtime/disc/card/card_gci_folder.h"

#include <cstring>

namespace halden::card {

const std::filesystem::path g_cardFileNameEmpty;

namespace {

constexpr uint16_t kGciMaxBlocks = 2043;
constexpr uint64_t kGciHeader = 64;

// Guest bytes become a host file name component that cannot leave the folder.
void AppendEscaped(std::string& out, std::string_view part, bool escapeLeadingDot) {
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < part.size(); ++i) {
    // Where char is signed, a byte such as 0xE9 would be negative without this cast: it would test
    // as below 0x20 and then index hex out of range.
    const unsigned char c = static_cast<unsigned char>(part[i]);
    // Escaping '%' itself keeps different guest names apart on the host: a '/' becomes %2F, while
    // a literal %2F becomes %252F.
    const bool special = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%' ||
                         (c == '.' && i == 0 && escapeLeadingDot);
    if (special) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
}

}  // namespace

std::string GciFileName(std::string_view maker, std::string_view game, std::string_view name) {
  std::string out;
  // Only the first part can put a dot at the start of the host name; the other two follow a '-'.
  // Maker 01, game ABCD and name a/b give 01-ABCD-a%2Fb.gci.
  AppendEscaped(out, maker, true);
  out += '-';
  AppendEscaped(out, game, false);
  out += '-';
  AppendEscaped(out, name, false);
  out += ".gci";
  return out;
}

CardGciFolder::CardGciFolder() : CardBackend(NullCode::Keeps) {}

int32_t CardGciFolder::InitCard(const char* game, const char* maker) {
  adoptCodes(game, maker);
  return kCardReady;
}

void CardGciFolder::markOpen(GciFile& f) {
  f.open = true;
  if (f.fileSize == 0) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(pathOf(f), ec);
    if (!ec) f.fileSize = size;
  }
}

// Gate for the calls that take a handle or index: a position past the list or an item not marked
// open gives null. The pointer refers into m_files, so do not keep it across close() or
// createFile(), whose push_back may move the items.
CardGciFolder::GciFile* CardGciFolder::openItem(uint32_t index) {
  return index < m_files.size() && m_files[index].open ? &m_files[index] : nullptr;
}
const CardGciFolder::GciFile* CardGciFolder::openItem(uint32_t index) const {
  return index < m_files.size() && m_files[index].open ? &m_files[index] : nullptr;
}

int32_t CardGciFolder::openFile(const char* name, FileHandle& handle) {
  const std::string_view n = name ? name : "";
  for (uint32_t i = 0; i < m_files.size(); ++i) {
    if (!m_files[i].entry.nameEquals(n)) continue;
    markOpen(m_files[i]);
    handle = {i, 0};
    return kCardReady;
  }
  return kCardNoCard;
}

int32_t CardGciFolder::openFile(uint32_t index, FileHandle& handle) {
  if (index >= m_files.size()) return kCardNoCard;
  handle = {index, 0};
  markOpen(m_files[index]);
  return kCardReady;
}

int32_t CardGciFolder::createFile(const char* name, uint64_t size, FileHandle& handle) {
  const std::string_view n = name ? name : "";
  // A name that the entry cannot hold whole could never be opened again.
  if (n.size() > kNameLength) return kCardNameTooLong;
  for (const GciFile& f : m_files)
    if (f.entry.nameEquals(n)) return kCardExists;
  const std::string fileName = GciFileName(m_maker, m_game, n);
  const std::filesystem::path path = m_folder / fileName;
  if (path.parent_path() != m_folder || fileName == "." || fileName == "..") return kCardIoError;

  File entry(n);
  std::memcpy(entry.m_id, m_game, 4);
  std::memcpy(entry.m_maker, m_maker, 2);
  entry.m_modifiedTime = uint32_t(getGCTime());
  // Rounds up to whole blocks of 8192 bytes: a size of 8192 gives 16383 / 8192 = 1, and 8193 gives
  // 16384 / 8192 = 2.
  entry.m_blockCount = uint16_t((size + kBlockSize - 1) / kBlockSize);
  entry.m_firstBlock = m_bat.allocateBlocks(entry.m_blockCount, kGciMaxBlocks);
  File be = entry;
  be.swapEndian();
  std::string bytes(size_t(size + kGciHeader), '\0');
  std::memcpy(bytes.data(), &be, sizeof be);
  // The list check above knows only the entries in memory; this one also refuses a file that is in
  // the folder but not in m_files.
  switch (CreateNewFile(path, bytes)) {
    case CreateResult::Created: break;
    case CreateResult::Exists: return kCardExists;  // never overwrite a save
    case CreateResult::Failed: return kCardIoError;
  }
  m_files.push_back({entry, size + kGciHeader, fileName, true});
  handle = {uint32_t(m_files.size() - 1), 0};
  return kCardReady;
}

int32_t CardGciFolder::closeFile(FileHandle& handle) {
  GciFile* f = openItem(handle.index);
  if (!f) return kCardNoFile;
  f->open = false;
  return kCardReady;
}

void CardGciFolder::deleteFile(const FileHandle& handle) {
  GciFile* f = openItem(handle.index);
  if (!f) return;
  std::error_code ec;
  std::filesystem::remove(pathOf(*f), ec);
}

int32_t CardGciFolder::deleteFile(const char*) { return kCardNoCard; }
int32_t CardGciFolder::deleteFile(uint32_t) { return kCardNoCard; }

int32_t CardGciFolder::renameFile(const char* oldName, const char* newName) {
  const std::string_view from = oldName ? oldName : "", to = newName ? newName : "";
  for (GciFile& f : m_files) {
    if (!f.entry.nameEquals(from)) continue;
    // Only the entry changes. The host file keeps its name, so pathOf() still finds it.
    f.entry.setName(to);
    return kCardReady;
  }
  return kCardNoCard;
}

int32_t CardGciFolder::fileWrite(FileHandle& handle, const void* buffer, uint64_t size) {
  GciFile* f = openItem(handle.index);
  if (!f) return kCardNoCard;
  FileIO io(pathOf(*f), false);
  if (!io) return kCardNoFile;
  // Must come before the cast: -1 would turn into 2^64 - 1, and adding 64 would wrap to 63, inside
  // the entry header.
  if (handle.offset < 0) return kCardIoError;
  return io.fileWrite(buffer, size, uint64_t(handle.offset) + kGciHeader) ? kCardReady : kCardIoError;
}

int32_t CardGciFolder::fileRead(FileHandle& handle, void* buffer, uint64_t size) {
  GciFile* f = openItem(handle.index);
  if (!f) return kCardNoCard;
  FileIO io(pathOf(*f), false);
  if (!io) return kCardNoFile;
  if (handle.offset < 0) return kCardIoError;
  return io.fileRead(buffer, size, uint64_t(handle.offset) + kGciHeader) ? kCardReady : kCardIoError;
}

// Moves only the caller's handle and checks no range; fileRead() and fileWrite() refuse a negative
// offset. Those two do not advance the offset, so a sequential caller has to seek between
// transfers.
void CardGciFolder::seek(FileHandle& handle, int32_t position, SeekOrigin origin) {
  const GciFile* f = openItem(handle.index);
  if (!f) return;
  switch (origin) {
    case SeekOrigin::End: handle.offset = int32_t(uint32_t(f->fileSize)) - position; break;
    case SeekOrigin::Current: handle.offset += position; break;
    case SeekOrigin::Begin: handle.offset = position; break;
  }
}

int32_t CardGciFolder::getStatus(uint32_t index, CardStat& stat) const {
  const GciFile* f = openItem(index);
  if (!f) return kCardNoFile;
  FillCardStat(f->entry, stat);
  return kCardReady;
}

int32_t CardGciFolder::setStatus(uint32_t index, const CardStat& stat) {
  GciFile* f = openItem(index);
  if (!f) return kCardNoFile;
  ApplyCardStat(f->entry, stat);
  return kCardReady;
}

void CardGciFolder::getFreeBlocks(int32_t& freeBytes, int32_t& freeEntries) const {
  freeBytes = int32_t(m_bat.reachableFreeBlocks(kGciMaxBlocks)) * int32_t(kBlockSize);
  freeEntries = int32_t(kDirectoryEntries);
}

void CardGciFolder::format(ECardSlot, ECardSize, EEncoding encoding) {
  m_encoding = encoding;
  std::error_code ec;
  // m_folder comes from open(), which stores it even when it returns false, so open() has to run
  // before format().
  std::filesystem::create_directories(m_folder, ec);
  if (ec) CardLogError("Failed to create directory: " + m_folder.string());
}

void CardGciFolder::commit() {
  for (const GciFile& f : m_files) {
    if (!f.open) continue;
    FileIO io(pathOf(f), false);
    // The swap works in place, so it is done on a copy to leave m_files in host order. Only the
    // first 64 bytes of the file are replaced.
    File be = f.entry;
    be.swapEndian();
    if (io) io.fileWrite(&be, sizeof be, 0);
  }
}

bool CardGciFolder::open(const std::filesystem::path& folder) {
  m_folder = folder;
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  // A folder that does not exist yet is no error: it drops through to the check below and returns
  // false without a warning.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    CardLogWarning("Failed to inspect GCI folder '" + folder.string() + "': " + ec.message());
    return false;
  }
  if (!std::filesystem::exists(status) || !std::filesystem::is_directory(status)) return false;
  std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) {
    CardLogWarning("Failed to enumerate GCI folder '" + folder.string() + "': " + ec.message());
    return false;
  }
  for (; it != std::filesystem::directory_iterator(); ) {
    const auto& entry = *it;
    const bool regular = entry.is_regular_file(ec);
    if (ec) {
      CardLogWarning("Failed to inspect GCI folder entry '" + entry.path().string() + "': " + ec.message());
      return false;
    }
    if (regular && entry.path().extension() == ".gci") {
      FileIO io(entry.path(), false);
      if (!io) {
        CardLogWarning("Failed to open GCI file '" + entry.path().string() + "'");
        return false;
      }
      File header;
      if (!io.fileRead(&header, sizeof header, 0)) {
        CardLogWarning("Failed to read GCI file '" + entry.path().string() + "'");
        return false;
      }
      header.swapEndian();
      m_files.push_back({header, io.fileSize(), entry.path().filename().string(), false});
    }
    // The error_code form is used because ++ would throw. A failed increment also leaves the
    // iterator equal to the end, so without the check below an error would look like a complete
    // listing.
    it.increment(ec);
    if (ec) {
      CardLogWarning("Failed to continue enumerating GCI folder '" + folder.string() + "': " + ec.message());
      return false;
    }
  }
  return true;
}

void CardGciFolder::close() {
  m_files.clear();
  m_folder.clear();
  m_bat = BlockAllocationTable(2048);
}

ProbeResult CardGciFolder::probeCardFile(const std::filesystem::path& path) {
  std::error_code ec;
  // Works without open(): an existing directory counts as a card whatever it holds, and a lookup
  // error reads as no card.
  if (std::filesystem::is_directory(path, ec)) return {kCardReady, 0x80, kBlockSize};
  return {kCardNoCard, 0, 0};
}

}  // namespace halden::card
