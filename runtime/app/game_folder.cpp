/*
 * Decides which folder the run reads the game from and talks to the player when there is none.
 * EnsureConfigured tries the folder beside the program, then the configured dvd_root, then a loop
 * of message box and folder picker; Find settles the layout and Problem the identity of the disc
 * in all three. An accepted folder is set for this run at once, while saving it waits in
 * PendingStore until StoreCheckedFolder is called. Where no dialog can be shown, the same text
 * goes to standard error with a hint about the config file.
 */
#include "runtime/app/game_folder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "runtime/config/runtime_config_file.h"
#include "runtime/platform/message_box.h"

namespace fs = std::filesystem;

namespace GameFolder {

namespace {

constexpr const char* kBoxTitle = "Tarvik: Ostrevan";
constexpr const char* kPickerTitle = "Choose the folder Dolphin extracted Tarvik! Velquor to";

// Looks at the layout, not at which game it is. The error_code overloads make an unreadable path
// count as "not a disc" instead of throwing.
bool IsExtractedDisc(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder / "files", ec) || ec) return false;
  return fs::is_regular_file(folder / "sys" / "fst.bin", ec) && !ec;
}

void LogGameFolder(const fs::path& folder) {
  std::fprintf(stderr, "[runtime] game folder: %s\n", RuntimeConfigFile::PathToUtf8(folder).c_str());
  std::fflush(stderr);
}

// The folder to save as dvd_root once the game's code was built from it: a
// disc that fails a later check is never kept.
std::optional<fs::path>& PendingStore() {
  static std::optional<fs::path> folder;
  return folder;
}

// Being set is enough, whatever the value, so RUNTIME_NO_POPUP=0 also turns the boxes off. The map
// sweep runs unattended, and a box would leave it waiting for a click.
bool PopupsDisabled() { return std::getenv("RUNTIME_NO_POPUP") || std::getenv("QXM_MAP_SWEEP_FILE"); }

// Without a way to pick a folder the player needs the other way in.
std::string PrintConfigHint() {
  const std::string hint = "Set [paths] dvd_root in " +
                           RuntimeConfigFile::PathToUtf8(RuntimeConfigFile::ResolveConfigPath()) +
                           " to the extracted folder, then start again.";
  std::fprintf(stderr, "[runtime] %s\n", hint.c_str());
  std::fflush(stderr);
  // Returned as well as printed so that the branch without a picker can repeat it in a message
  // box.
  return hint;
}

}  // namespace

// The empty check matters: an empty path joined with "files" would be looked up in the current
// directory. The result can differ from the argument, which EnsureConfigured relies on to notice
// that DATA was used.
fs::path Find(const fs::path& folder) {
  if (folder.empty()) return {};
  if (IsExtractedDisc(folder)) return folder;
  if (IsExtractedDisc(folder / "DATA")) return folder / "DATA";
  return {};
}

// Doesn't look into DATA itself, so callers pass it what Find returned. The tests run from layout
// to identity to revision, and the first failure is the one reported.
std::string Problem(const fs::path& folder) {
  if (!IsExtractedDisc(folder))
    return "That folder isn't an extracted game: it needs the files and sys folders Dolphin's Extract Entire Disc "
           "makes.";
  // Bytes 0 to 3 and 4 to 5 are compared with the two halves of the game ID, byte 6 is not tested,
  // and byte 7 is the revision. The array has no terminator, hence the explicit lengths below.
  char header[8];
  std::ifstream in(folder / "sys" / "boot.bin", std::ios::binary);
  if (!in || !in.read(header, sizeof header)) return "That folder has no sys/boot.bin, so the game can't be identified.";
  if (std::string(header, 4) != "GZ9E" || std::string(header + 4, 2) != "4W")
    return "That is " + std::string(header, 6) +
           ", not Tarvik! Velquor for the USA (GZ9E4W). This port runs only the USA disc, revision 0.";
  // Through unsigned char, a byte of 0x80 reads as revision 128 and not as a negative number where
  // char is signed.
  if (header[7] != 0)
    return "That is Tarvik! Velquor revision " + std::to_string(static_cast<unsigned char>(header[7])) +
           ". This port runs only revision 0 (Dolphin shows it under Properties > Info).";
  return {};
}

// Step 4 matches the flow in EnsureConfigured, where OK leads to the folder picker. Change the two
// together.
std::string Explanation() {
  return "Tarvik: Ostrevan runs your own copy of Tarvik! Velquor (USA, GZ9E4W, GameCube). Extract it once with "
         "Dolphin:\n\n"
         "1. Open Dolphin on this computer and find Tarvik! Velquor in the game list.\n"
         "2. Right-click it, choose Properties, then the Filesystem tab.\n"
         "3. Right-click the disc at the top and choose Extract Entire Disc, then pick an empty folder.\n"
         "4. Click OK here and choose that folder. Keep it: the game reads it every time.\n\n"
         "(Dolphin shows the revision under Properties > Info. Or put the extracted folder next to this program "
         "and name it \"game\".)";
}

// Meant for a folder Find has already turned down, so the last branch needs no test of its own.
// The checks go from the path itself to its contents.
std::string DvdRootProblem(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  std::string fault;
  // Tested before ec because a missing path can set an error code too, and would then be reported
  // as unreadable.
  if (status.type() == fs::file_type::not_found) {
    fault = "which does not exist";
  } else if (ec) {
    fault = "which cannot be read (" + ec.message() + ")";
  } else if (!fs::is_directory(status)) {
    fault = "which is not a folder";
  } else if (fs::directory_iterator list(folder, ec); ec) {
    // Opening the iterator is the test here: status can succeed on a folder whose contents may not
    // be listed.
    fault = "which cannot be read (" + ec.message() + ")";
  } else if (!fs::is_regular_file(folder / "sys" / "main.dol", ec)) {
    fault = "which has no sys/main.dol";
  } else {
    // Reached when sys/main.dol is there but the files folder or sys/fst.bin is missing.
    fault = "which is not a whole extracted disc: it needs the files and sys folders Dolphin's Extract Entire "
            "Disc makes";
  }
  return "dvd_root under [paths] in " + RuntimeConfigFile::PathToUtf8(RuntimeConfigFile::ResolveConfigPath()) +
         " is " + RuntimeConfigFile::PathToUtf8(folder) + ", " + fault +
         ". Change it there to the folder Dolphin extracted the disc to, or put that folder beside the program "
         "and name it \"game\".";
}

// Returns Ready once a folder passed both Find and Problem. Each other result means the run has no
// usable disc.
Setup EnsureConfigured() {
  if (auto exeFolder = RuntimeConfigFile::ExecutableDirectory()) {
    const fs::path beside = Find(*exeFolder / "game");
    // A wrong or incomplete disc beside the program is passed over without a message, and the
    // configured folder gets its turn.
    if (!beside.empty() && Problem(beside).empty()) {
      const auto& configured = RuntimeConfigFile::Get().paths.dvd_root;
      // Queued for saving only if the player has set no dvd_root. One that is set stays in the
      // config file, though this run reads the folder beside the program.
      if (!configured || configured->empty()) PendingStore() = beside;
      RuntimeConfigFile::UseDvdRootForThisRun(beside);
      LogGameFolder(beside);
      return Setup::Ready;
    }
  }

  const fs::path resolved = RuntimeConfigFile::ResolvedDvdRoot();
  const fs::path found = Find(resolved);
  std::string text = Explanation();
  // A dvd_root that leads to no disc is an error of its own, named with its path.
  const bool broken = !resolved.empty() && found.empty();
  if (broken) text = DvdRootProblem(resolved) + "\n\n" + text;
  if (!found.empty()) {
    const std::string problem = Problem(found);
    if (problem.empty()) {
      // Accepted through its DATA subfolder: that folder is the one the run reads.
      if (found != resolved) RuntimeConfigFile::UseDvdRootForThisRun(found);
      // Nothing is queued for saving, since the configured dvd_root already leads here.
      return Setup::Ready;
    }
    text = problem + "\n\n" + text;
  }
  // Fixed before the loop, so wrong picks later don't change it. A dvd_root holding another game
  // or revision gives Declined, because Find did see a disc there.
  const Setup givenUp = broken ? Setup::BrokenDvdRoot : Setup::Declined;

  for (;;) {
    if (PopupsDisabled()) {
      std::fprintf(stderr, "[runtime] %s: %s\n", kBoxTitle, text.c_str());
      PrintConfigHint();
      return givenUp;
    }
    const HostDialogs::Choice choice = HostDialogs::AskOkCancel(kBoxTitle, text, HostDialogs::Icon::Information);
    if (choice == HostDialogs::Choice::Unavailable) {
      std::fprintf(stderr, "[runtime] %s: %s\n", kBoxTitle, text.c_str());
      PrintConfigHint();
      return givenUp;
    }
    if (choice != HostDialogs::Choice::Ok) return givenUp;
    const std::optional<fs::path> chosen = HostDialogs::PickFolder(kPickerTitle);
    if (!chosen) {
      // No picker on this system: the box would come back forever.
      std::fprintf(stderr, "[runtime] No folder picker (zenity or kdialog) is installed.\n");
      const std::string hint = PrintConfigHint();
      HostDialogs::ShowMessage(kBoxTitle, "No folder picker (zenity or kdialog) is installed.\n\n" + hint,
                               HostDialogs::Icon::Information);
      return givenUp;
    }
    // An empty path, unlike nullopt, means there was a picker but no folder came back, so the same
    // box is shown again.
    if (chosen->empty()) continue;
    const fs::path candidate = Find(*chosen);
    // With no disc found, Problem is asked about the picked folder to get the layout message.
    // Otherwise it checks the disc itself, which may be the DATA subfolder.
    const std::string problem = candidate.empty() ? Problem(*chosen) : Problem(candidate);
    if (problem.empty()) {
      // Queued even when a dvd_root is set, so a good pick replaces a broken one once it is saved.
      PendingStore() = candidate;
      RuntimeConfigFile::UseDvdRootForThisRun(candidate);
      LogGameFolder(candidate);
      return Setup::Ready;
    }
    text = problem + "\n\n" + Explanation();
  }
}

// Does nothing when no folder is waiting. The reset makes a second call harmless.
void StoreCheckedFolder() {
  std::optional<fs::path>& pending = PendingStore();
  if (pending) RuntimeConfigFile::SetDvdRoot(*pending);
  pending.reset();
}

}  // namespace GameFolder
