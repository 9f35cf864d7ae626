// SDL2 virtual gamepads for the input tests, benchmarks and the example
// guest's rig: attached with given USB ids, triggers at rest (raw -32768, as
// SDL2 reads raw 0 as half pressed), every rumble request recorded.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvath::testing {

class VirtualPads {
 public:
  struct Rumble {
    uint16_t low, high;
  };
  struct Pad {
    VirtualPads* owner = nullptr;
    int slot = 0;
    SDL_Joystick* joystick = nullptr;
    SDL_JoystickID instance = -1;
    std::vector<Rumble> rumbles;
  };

  // Called on every rumble with the pad's slot (the order of attach).
  void (*onRumble)(int slot, uint16_t low, uint16_t high) = nullptr;

  ~VirtualPads() { DetachAll(); }

  // Returns the slot, or -1 when SDL refuses. A Wii Remote has 26 buttons.
  int Attach(uint16_t vendor, uint16_t product, const char* name, bool rumble = true,
             int buttons = SDL_CONTROLLER_BUTTON_MAX) {
    pads_.push_back(new Pad);
    Pad* pad = pads_.back();
    pad->owner = this;
    pad->slot = int(pads_.size()) - 1;
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = buttons;
    d.vendor_id = vendor;
    d.product_id = product;
    d.name = name;
    d.userdata = pad;
    if (rumble) d.Rumble = &VirtualPads::OnRumble;
    const int device = SDL_JoystickAttachVirtualEx(&d);
    if (device < 0) return -1;
    pad->joystick = SDL_JoystickOpen(device);
    pad->instance = SDL_JoystickInstanceID(pad->joystick);
    SetAxis(pad->slot, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SetAxis(pad->slot, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    Update();
    return pad->slot;
  }

  Pad& operator[](int slot) { return *pads_[size_t(slot)]; }
  size_t size() const { return pads_.size(); }

  void SetButton(int slot, int button, bool down) {
    SDL_JoystickSetVirtualButton(pads_[size_t(slot)]->joystick, button, down ? 1 : 0);
  }
  // Raw axis value; a trigger reads (raw + 32768) / 2.
  void SetAxis(int slot, int axis, int16_t value) { SDL_JoystickSetVirtualAxis(pads_[size_t(slot)]->joystick, axis, value); }
  // Brings what was set into the state SDL reports.
  static void Update() { SDL_JoystickUpdate(); }

  void Detach(int slot) {
    Pad* pad = pads_[size_t(slot)];
    if (!pad->joystick) return;
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == pad->instance) {
        SDL_JoystickClose(pad->joystick);
        SDL_JoystickDetachVirtual(i);
        break;
      }
    pad->joystick = nullptr;
  }

  void DetachAll() {
    for (size_t i = 0; i < pads_.size(); ++i) Detach(int(i));
    for (Pad* p : pads_) delete p;
    pads_.clear();
  }

 private:
  static int SDLCALL OnRumble(void* user, Uint16 low, Uint16 high) {
    Pad* pad = static_cast<Pad*>(user);
    pad->rumbles.push_back({low, high});
    if (pad->owner->onRumble) pad->owner->onRumble(pad->slot, low, high);
    return 0;
  }

  std::vector<Pad*> pads_;
};

}  // namespace corvath::testing
