// Forms of later Dear ImGui helpers on the 1.86 library we build against.
#pragma once
#include <imgui.h>

namespace halden::imgui_compat {
// A labelled separator: the label, then a rule below it.
inline void SeparatorText(const char* label) {
  ImGui::TextUnformatted(label);
  ImGui::Separator();
}
// Without the docking branch a dock space is a plain window over the viewport.
inline bool BeginDockSpaceWindow(const char* name) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  return ImGui::Begin(name, nullptr,
                      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBringToFrontOnFocus |
                          ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings);
}
}  // namespace halden::imgui_compat
