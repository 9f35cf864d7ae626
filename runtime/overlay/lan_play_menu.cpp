// The overlay's "LAN Play" menu: this machine's addresses, and the devices the
// lobby asks for rooms directly.
#include <arpa/inet.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "runtime/netplay/known_devices.h"
#include "runtime/netplay/netplay_transport.h"
#include "runtime/overlay/overlay_internal.h"
#include "runtime/overlay/overlay_services.h"

namespace settings_overlay {
namespace {
// Draws the menu body afresh on each call and acts on its buttons at once through NetplayLobby.
// What must last between frames, namely the cached addresses, the half-typed entry and the last
// result line, sits in the single LanMenu behind Menu(). Addresses come from g_addressSource when
// one is set, otherwise from NetplayLobby.
testing::AddressSource g_addressSource = nullptr;

struct LanMenu {
  std::vector<std::string> ownAddresses;
  uint64_t ownAddressesAt = 0;
  bool read = false;
  char entry[128] = {};
  std::string result;
};
LanMenu& Menu() {
  static LanMenu menu;
  return menu;
}

// Only 100.64.0.0/10 is Tailscale's; other "100." addresses are ordinary ones.
bool IsTailscaleAddress(const std::string& text) {
  in_addr address{};
  // IPv6 text does not parse as AF_INET, so it is never marked as Tailscale.
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return Netplay::IsTailscaleIp(ntohl(address.s_addr));
}
}  // namespace

void DrawLanPlayMenu() {
  LanMenu& m = Menu();
  const uint64_t now = Ticks();
  // read forces the first lookup, whatever the tick count. After that the list is reused for 2000
  // ticks: read at 5000, it still serves at 7000 and is replaced at 7001.
  if (!m.read || now - m.ownAddressesAt >= 2001) {
    m.ownAddresses = g_addressSource ? g_addressSource() : NetplayLobby::OwnAddresses();
    m.ownAddressesAt = now;
    m.read = true;
  }
  ImGui::TextUnformatted("Rooms are found on your Wi-Fi by themselves, and over Tailscale through");
  ImGui::TextUnformatted("the devices in `tailscale status` and the ones below.");
  ImGui::Separator();
  ImGui::TextUnformatted("This PC (tell other players one of these):");
  for (const std::string& address : m.ownAddresses)
    ImGui::BulletText("%s%s", address.c_str(), IsTailscaleAddress(address) ? "  (Tailscale)" : "");
  ImGui::Separator();
  ImGui::TextUnformatted("Devices asked for rooms directly:");
  // A separate copy, so Remove can change the lobby's list while the loop below is still running.
  const std::vector<std::string> devices = NetplayLobby::KnownDevices();
  if (devices.empty()) ImGui::TextDisabled("none yet: playing together adds them");
  for (const std::string& name : devices) {
    // The buttons all carry the same label, so the name gives each row its own ImGui ID.
    ImGui::PushID(name.c_str());
    if (ImGui::SmallButton("Remove")) NetplayLobby::RemoveKnownDevice(name);
    ImGui::SameLine();
    ImGui::TextUnformatted(name.c_str());
    ImGui::PopID();
  }
  ImGui::SetNextItemWidth(260);
  const bool entered = ImGui::InputTextWithHint("##add-device", "Tailscale name or address", m.entry, sizeof m.entry,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  const bool clicked = ImGui::Button("Add");
  if ((entered || clicked) && m.entry[0]) {
    const std::string name = m.entry;
    m.result = NetplayLobby::AddKnownDevice(name) ? "Added " + name : "Already in the list, or not a name";
    m.entry[0] = 0;
  }
  if (!m.result.empty()) ImGui::TextDisabled("%s", m.result.c_str());
}

namespace testing {
void SetOwnAddressSource(AddressSource source) {
  g_addressSource = source;
  // Replacing the whole state clears read, so the next draw asks the new source at once.
  Menu() = LanMenu{};
}
}  // namespace testing
}  // namespace settings_overlay
