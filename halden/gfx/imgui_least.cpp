// Least form of the ImGui integration: no context, nothing drawn.
#include "halden/gfx/imgui.h"

namespace halden::imgui {
void create_context() {}
void initialize() {}
void shutdown() {}
void process_event(const SDL_Event&) {}
}  // namespace halden::imgui
