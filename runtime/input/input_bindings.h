// Per-port binding expressions over the pad layer's records: each of the 14
// GameCube controls of each port can be driven by an input expression read
// against the SDL gamepad serving that port. Stored in Config.toml's
// [controller] table as expr_<port>_<control>, importable from Dolphin's
// GCPadNew.ini. Everything here takes the bindings' mutex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/input/input_services.h"

namespace InputBindings {

struct Control {
  const char* dolphinKey;
  const char* label;
  uint32_t padButtons;
  uint32_t analogTrigger;  // 0 none, 1 left, 2 right
};
inline constexpr int kPorts = 4;
inline constexpr int kControlCount = 14;
extern const std::array<Control, kControlCount> kControls;

void Reload();
// On success the binding is live at once and written to Config.toml.
bool SetExpression(int port, int control, const std::string& text, std::string& error);
std::string GetExpression(int port, int control);
bool IsActive(int port, int control);
void SetInputBlocked(bool blocked);
std::string DefaultDolphinConfigPath();
// Number of controls imported, or -1 when the file or its section could not be read.
int ImportDolphinConfig(const std::string& path, int n, int port, std::string& summary, std::string& error);

// "expr_<port + 1>_<control's key in lower case, - and / as _>".
std::string ConfigKey(int port, int control);

struct AxisName {
  int32_t axis, sign;
};
// Input names of expressions: SDL gamepad buttons and half axes.
const std::unordered_map<std::string, int32_t>& ButtonNames();
const std::unordered_map<std::string, AxisName>& AxisNames();

}  // namespace InputBindings

namespace ControllerNames {

struct NativeButtonItem {
  const char* name;
  const char* label;
  int32_t code;
};
extern const std::array<NativeButtonItem, 38> kNativeButtons;
// The twelve GameCube buttons; row i is [controller] button i of Config.toml.
struct GameCubeButtonItem {
  const char* key;
  const char* label;
  uint16_t bits;
};
extern const std::array<GameCubeButtonItem, 12> kGameCubeButtons;

// The row named by the text before its first '@', trimmed of blanks; null if none.
const NativeButtonItem* FindNativeButton(std::string_view name);

}  // namespace ControllerNames
