/*
 * Shows dialogs in two ways. Message boxes are SDL calls, serialised by g_boxMutex, that block
 * until answered. The folder picker is a child process: PickFolder chooses the program, RunPicker
 * collects its standard output and exit code, and PickFolder turns these into a path, a cancel or
 * "no picker". The picker takes no lock and has no deadline, so it blocks its caller for as long
 * as the dialog is open.
 */
#include "runtime/platform/message_box.h"

#include <SDL.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/platform/host_process.h"

extern char** environ;

namespace HostDialogs {

namespace {

Uint32 Flags(Icon icon) {
  return icon == Icon::Error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
}

// SDL's message boxes need no window but do need the video layer's display
// connection on X11; they create their own when SDL is not running.
std::mutex g_boxMutex;

}  // namespace

bool ShowMessage(const std::string& title, const std::string& text, Icon icon) {
  // Held while the box is on screen, so a second thread's box appears only after the first is
  // closed.
  std::lock_guard lock(g_boxMutex);
  return SDL_ShowSimpleMessageBox(Flags(icon), title.c_str(), text.c_str(), nullptr) == 0;
}

Choice AskOkCancel(const std::string& title, const std::string& text, Icon icon) {
  std::lock_guard lock(g_boxMutex);
  // Return chooses OK and Escape chooses Cancel; the ids 1 and 0 come back in pressed.
  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "OK"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "Cancel"},
  };
  // Zeroed, so the box has no parent window and uses the default colours.
  SDL_MessageBoxData data{};
  data.flags = Flags(icon);
  data.title = title.c_str();
  data.message = text.c_str();
  data.numbuttons = 2;
  data.buttons = buttons;
  int pressed = -1;
  if (SDL_ShowMessageBox(&data, &pressed) != 0) return Choice::Unavailable;
  // Closing the box without a button leaves -1, which counts as Cancel like any id other than 1.
  return pressed == 1 ? Choice::Ok : Choice::Cancel;
}

namespace {

struct PickerRun {
  bool started = false;
  int exitCode = -1;
  std::string out;
};

// No shell: the title travels as one argument and can never become a command.
PickerRun RunPicker(const std::vector<std::string>& argv) {
  PickerRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; the program's warnings on standard error stay out of the
  // path.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  // Owns the writable strings args points to, so it must live until the spawn.
  std::vector<std::string> store = argv;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, the read loop would never see end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return run;
  }
  run.started = true;
  char buffer[4096];
  // The pipe is drained before waitpid: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      run.out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // Death by a signal gives -1, which PickFolder treats as a cancel.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

std::optional<std::filesystem::path> PickFolder(const std::string& title) {
  std::vector<std::string> argv;
  if (auto zenity = HostProcess::FindOnPath("zenity")) {
    // Title and option form one argument, so a title starting with dashes is still read as a
    // value.
    argv = {*zenity, "--file-selection", "--directory", "--title=" + title};
  } else if (auto kdialog = HostProcess::FindOnPath("kdialog")) {
    // The "." is the folder the dialog starts in.
    argv = {*kdialog, "--title", title, "--getexistingdirectory", "."};
  } else {
    return std::nullopt;
  }
  const PickerRun run = RunPicker(argv);
  // No picker started gives nullopt, whereas a cancel gives an empty path; callers must test for
  // both.
  if (!run.started) return std::nullopt;
  // Both print the chosen folder and a line feed, and exit 0 only on confirm.
  if (run.exitCode != 0) return std::filesystem::path();
  // Only line ends at the tail are stripped: "/data/My Music\n" keeps its inner space.
  std::string chosen = run.out;
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  return std::filesystem::path(chosen);
}

}  // namespace HostDialogs
