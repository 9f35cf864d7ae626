// The Dear ImGui integration as the renderer's start-up, shut-down and event
// pump use it.
#pragma once
#include <SDL.h>

namespace halden::imgui {
void create_context();
void initialize();
void shutdown();
// Sees every SDL event before the pump turns it into records.
void process_event(const SDL_Event& event);
}  // namespace halden::imgui
