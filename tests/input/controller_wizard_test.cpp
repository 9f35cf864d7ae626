// The mapping wizard over an SDL2 virtual joystick that SDL takes for no
// gamepad: its real button, hat and axis events captured step by step on an
// injected clock, the line SDL accepts, gamecontrollerdb.txt, and a new process
// that applies the stored mapping before SDL's gamepad part starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "runtime/input/controller_mapping_wizard.h"
#include "tests/support/process.h"

namespace wiz = controller_mapping_wizard;
namespace fs = std::filesystem;
using corvath::testing::RunProcess;

namespace {

constexpr const char* kName = "Wizard, Test\nStick";
int64_t g_now = 0;
int64_t Clock() { return g_now; }

// Attaches the joystick: 4 axes, 8 buttons, 1 hat, of no gamepad type.
SDL_Joystick* AttachStick(int* indexOut = nullptr) {
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_UNKNOWN;
  d.naxes = 4;
  d.nbuttons = 8;
  d.nhats = 1;
  d.vendor_id = 0x1234;
  d.product_id = 0x5678;
  d.name = kName;
  const int index = SDL_JoystickAttachVirtualEx(&d);
  if (index < 0) return nullptr;
  if (indexOut) *indexOut = index;
  return SDL_JoystickOpen(index);
}

int IndexOf(SDL_JoystickID id) {
  for (int i = 0; i < SDL_NumJoysticks(); ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
  return -1;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    wiz::SetClockForTesting(Clock);
    g_now = 1'000'000'000;
    stick = AttachStick();
    ASSERT_NE(stick, nullptr) << SDL_GetError();
    id = SDL_JoystickInstanceID(stick);
    Pump();
  }
  void TearDown() override {
    wiz::Cancel();
    if (stick) {
      const int index = IndexOf(id);
      SDL_JoystickClose(stick);
      if (index >= 0) SDL_JoystickDetachVirtual(index);
    }
    Pump();
    wiz::SetClockForTesting(nullptr);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
  }
  // Lets SDL turn what was set into events and hands each to the wizard.
  void Pump() {
    SDL_JoystickUpdate();
    for (SDL_Event e; SDL_PollEvent(&e);) wiz::HandleSdlEvent(e);
  }
  void After(double seconds) { g_now += int64_t(seconds * 1e9); }
  void Press(int button) {
    SDL_JoystickSetVirtualButton(stick, button, 1);
    Pump();
    SDL_JoystickSetVirtualButton(stick, button, 0);
    Pump();
  }
  void Hat(uint8_t value) {
    SDL_JoystickSetVirtualHat(stick, 0, value);
    Pump();
    SDL_JoystickSetVirtualHat(stick, 0, SDL_HAT_CENTERED);
    Pump();
  }
  void Axis(int axis, int16_t value) {
    SDL_JoystickSetVirtualAxis(stick, axis, value);
    Pump();
  }
  // Skips ahead past the cool-down and checks the step.
  void Next(int step) {
    After(0.4);
    ASSERT_EQ(wiz::CurrentStep(), step) << wiz::Status();
  }

  SDL_Joystick* stick = nullptr;
  SDL_JoystickID id = -1;
};

TEST_F(Wizard, CapturesStepsSavesAndSdlMapsTheDevice) {
  const int index = IndexOf(id);
  ASSERT_FALSE(SDL_IsGameController(index)) << "SDL took the test joystick for a gamepad";
  const auto candidates = wiz::SetupCandidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].id, id);
  EXPECT_EQ(candidates[0].name, kName);
  EXPECT_FALSE(candidates[0].hasMapping);

  // A database with lines of its own, kept as they are.
  const fs::path db = wiz::MappingDbPath();
  fs::create_directories(db.parent_path());
  std::ofstream(db, std::ios::binary) << "# mine\r\nnot a mapping\n";

  Axis(2, -32768);  // a trigger at rest
  ASSERT_TRUE(wiz::Start(id));
  EXPECT_TRUE(wiz::IsActive());
  EXPECT_EQ(wiz::DeviceName(), kName);

  After(0.1);
  Press(0);  // within the cool-down: ignored
  EXPECT_EQ(wiz::CurrentStep(), 0);
  After(0.3);
  Press(0);
  Next(1);
  Press(0);
  EXPECT_EQ(wiz::Status(), "That button is already bound");
  EXPECT_EQ(wiz::CurrentStep(), 1);
  Press(1);
  Next(2);
  EXPECT_EQ(wiz::Status(), "");
  Hat(SDL_HAT_RIGHTUP);  // a diagonal captures nothing
  EXPECT_EQ(wiz::CurrentStep(), 2);
  Axis(0, 32767);  // no axis on a button step
  Axis(0, 0);
  EXPECT_EQ(wiz::CurrentStep(), 2);
  Hat(SDL_HAT_UP);
  Next(3);
  wiz::Skip();  // y
  Next(4);
  Press(3);  // start
  Next(5);
  wiz::Skip();  // rightshoulder
  Next(6);
  Axis(2, 32767);  // lefttrigger rises from its rest at -32768
  Next(7);
  Axis(3, -9000);  // short of a trigger's 10000
  EXPECT_EQ(wiz::CurrentStep(), 7);
  Axis(3, -12000);  // righttrigger falls: inverted
  Next(8);
  Axis(3, 0);
  wiz::Skip();  // dpup
  Next(9);
  Hat(SDL_HAT_UP);
  EXPECT_EQ(wiz::Status(), "That direction is already bound");
  Hat(SDL_HAT_DOWN);
  Next(10);
  Hat(SDL_HAT_LEFT);
  Next(11);
  Hat(SDL_HAT_RIGHT);
  Next(12);
  Press(5);  // no button on a stick step
  Axis(0, 12000);  // short of a stick's 16000
  EXPECT_EQ(wiz::CurrentStep(), 12);
  Axis(0, 0);
  Axis(2, -32768);  // a bound axis
  EXPECT_EQ(wiz::Status(), "That axis is already bound");
  Axis(2, 32767);
  Axis(0, 32767);  // "left" asked, the value rose: inverted
  Next(13);
  Axis(1, -32768);  // "up" asked, the value fell
  Next(14);
  wiz::Skip();
  Next(15);
  wiz::Back();
  Next(14);
  wiz::Skip();
  Next(15);
  wiz::Skip();
  Next(16);
  Press(6);  // the summary page takes no input
  EXPECT_EQ(wiz::CapturedCount(), 11);

  char guid[33];
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(stick), guid, sizeof guid);
  const std::string line = std::string(guid) +
                           ",Wizard  Test Stick,a:b0,b:b1,x:h0.1,start:b3,lefttrigger:a2,righttrigger:a3~,"
                           "dpdown:h0.4,dpleft:h0.8,dpright:h0.2,leftx:a0~,lefty:a1,platform:Linux,";
  EXPECT_EQ(wiz::MappingLine(), line);
  ASSERT_TRUE(wiz::Save()) << wiz::Status();
  EXPECT_FALSE(wiz::IsActive());
  EXPECT_EQ(ReadFile(db), "# mine\r\nnot a mapping\n" + line + "\n");

  // SDL now maps the device's controls.
  ASSERT_TRUE(SDL_IsGameController(index));
  SDL_GameController* gamepad = SDL_GameControllerOpen(index);
  ASSERT_NE(gamepad, nullptr) << SDL_GetError();
  SDL_JoystickSetVirtualButton(stick, 1, 1);
  SDL_JoystickSetVirtualHat(stick, 0, SDL_HAT_DOWN);
  SDL_JoystickSetVirtualAxis(stick, 0, 32767);
  SDL_JoystickSetVirtualAxis(stick, 1, -32768);
  SDL_JoystickSetVirtualAxis(stick, 2, 32767);
  Pump();
  EXPECT_TRUE(SDL_GameControllerGetButton(gamepad, SDL_CONTROLLER_BUTTON_B));
  EXPECT_FALSE(SDL_GameControllerGetButton(gamepad, SDL_CONTROLLER_BUTTON_A));
  EXPECT_TRUE(SDL_GameControllerGetButton(gamepad, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
  EXPECT_LT(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTX), -32000);  // pushed left
  EXPECT_LT(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTY), -32000);  // pushed up
  EXPECT_GT(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT), 32000);
  EXPECT_TRUE(wiz::SetupCandidates().empty());

  // A second set-up: skipping everything leaves nothing to save; one button does.
  ASSERT_TRUE(wiz::Start(id));
  for (int s = 0; s < 16; ++s) wiz::Skip();
  EXPECT_FALSE(wiz::Save());
  wiz::Back();
  wiz::Back();
  wiz::Back();
  wiz::Back();
  After(0.4);
  ASSERT_EQ(wiz::CurrentStep(), 12);
  Axis(0, 0);
  Axis(0, -32768);
  Next(13);
  for (int s = 13; s < 16; ++s) wiz::Skip();
  ASSERT_TRUE(wiz::Save()) << wiz::Status();
  const std::string second = ReadFile(db);
  EXPECT_EQ(second.find(line), std::string::npos);
  const std::string newLine = std::string(guid) + ",Wizard  Test Stick,leftx:a0,platform:Linux,\n";
  ASSERT_GE(second.size(), newLine.size());
  EXPECT_EQ(second.substr(second.size() - newLine.size()), newLine);
  size_t count = 0;
  for (size_t at = second.find(guid); at != std::string::npos; at = second.find(guid, at + 1)) ++count;
  EXPECT_EQ(count, 1u);
  SDL_GameControllerClose(gamepad);

  // A new process applies the stored line before SDL's gamepad part starts.
  const auto r = RunProcess({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=WizardNewProcess.*"}, {},
                            {"CORVATH_WIZARD_CHILD=1"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[runtime-config] gamecontrollerdb.txt: rejected mapping: not a mapping ("), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[runtime-config] gamecontrollerdb.txt: applied 1 custom mapping\n"), std::string::npos)
      << r.err;
}

// The setup list and the wizard's window drawn headless by Dear ImGui, their
// buttons clicked with the mouse.
class WizardWindow : public Wizard {
 protected:
  void SetUp() override {
    Wizard::SetUp();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override {
    ImGui::DestroyContext();
    Wizard::TearDown();
  }
  // One frame of the overlay's controller page and the wizard.
  void Frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("Controllers");
    ImGui::PushID(int(id));
    setUpId = ImGui::GetID("Set up");
    ImGui::PopID();
    wiz::DrawSetupList();
    ImGui::End();
    wiz::Draw();
    ImGui::Render();
  }
  // Finds the item under the mouse in the window and clicks it; false when it never lights up.
  bool Click(const char* window, ImGuiID item) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return false;
    const ImRect r = w->Rect();
    for (float y = r.Min.y; y < r.Max.y; y += 3)
      for (float x = r.Min.x; x < r.Max.x; x += 6) {
        Frame(ImVec2(x, y));
        if (GImGui->HoveredId != item) continue;
        Frame(ImVec2(x, y), true);
        Frame(ImVec2(x, y), false);
        return true;
      }
    return false;
  }
  bool ClickWizard(const char* label) {
    ImGuiWindow* w = ImGui::FindWindowByName("Controller setup");
    return w && Click("Controller setup", w->GetID(label));
  }
  ImGuiID setUpId = 0;
};

TEST_F(WizardWindow, ButtonsDriveTheWizard) {
  Frame();
  EXPECT_EQ(ImGui::FindWindowByName("Controller setup"), nullptr);
  ASSERT_TRUE(Click("Controllers", setUpId));
  ASSERT_TRUE(wiz::IsActive());
  Frame();
  ImGuiWindow* w = ImGui::FindWindowByName("Controller setup");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Size.x, 420.0f);
  EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 640.0f, 1.0f);
  ClickWizard("Back");  // disabled on the first step
  EXPECT_EQ(wiz::CurrentStep(), 0);
  ASSERT_TRUE(ClickWizard("Skip"));
  EXPECT_EQ(wiz::CurrentStep(), 1);
  ASSERT_TRUE(ClickWizard("Back"));
  EXPECT_EQ(wiz::CurrentStep(), 0);
  for (int s = 0; s < 16; ++s) wiz::Skip();
  Frame();
  ClickWizard("Save");  // disabled: nothing captured
  EXPECT_TRUE(wiz::IsActive());
  ASSERT_TRUE(ClickWizard("Cancel"));
  EXPECT_FALSE(wiz::IsActive());
  Frame();
  EXPECT_FALSE(ImGui::FindWindowByName("Controller setup")->Active);
  // Save, once something is captured, applies, stores and closes.
  ASSERT_TRUE(wiz::Start(id));
  After(0.4);
  Press(2);
  for (int s = 1; s < 16; ++s) wiz::Skip();
  Frame();
  ASSERT_TRUE(ClickWizard("Save"));
  EXPECT_FALSE(wiz::IsActive());
  EXPECT_NE(ReadFile(wiz::MappingDbPath()).find(",a:b2,platform:Linux,\n"), std::string::npos);
}

// Run by the test above as a process of its own.
TEST(WizardNewProcess, StoredMappingAppliesBeforeSdlStarts) {
  if (!getenv("CORVATH_WIZARD_CHILD")) GTEST_SKIP() << "run by CapturesStepsSavesAndSdlMapsTheDevice";
  wiz::LoadPersistedMappings();
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  int index = -1;
  SDL_Joystick* stick = AttachStick(&index);
  ASSERT_NE(stick, nullptr) << SDL_GetError();
  EXPECT_TRUE(SDL_IsGameController(index));
  SDL_JoystickClose(stick);
  SDL_JoystickDetachVirtual(index);
  SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
}

TEST_F(Wizard, EscapeAndRemovalStopAndAnUnreadableDatabaseIsKept) {
  ASSERT_TRUE(wiz::Start(id));
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
  wiz::HandleSdlEvent(key);
  EXPECT_FALSE(wiz::IsActive());

  ASSERT_TRUE(wiz::Start(id));
  After(0.4);
  Press(4);
  EXPECT_EQ(wiz::Binding(0), std::optional<std::string>("b4"));
  for (int s = 1; s < 16; ++s) wiz::Skip();
  // The database is there but cannot be read: it is never replaced.
  const fs::path db = wiz::MappingDbPath();
  fs::remove_all(db);
  fs::create_directories(db / "unreadable");
  EXPECT_FALSE(wiz::Save());
  EXPECT_EQ(wiz::Status(), "Failed to save mapping to " + db.string());
  EXPECT_TRUE(wiz::IsActive());
  EXPECT_EQ(wiz::CurrentStep(), 16);
  EXPECT_TRUE(fs::is_directory(db / "unreadable"));
  // Yet SDL has the mapping for this run.
  EXPECT_TRUE(SDL_IsGameController(IndexOf(id)));
  fs::remove_all(db);

  // Removing the device stops the wizard.
  wiz::Cancel();
  ASSERT_TRUE(wiz::Start(id));
  const int index = IndexOf(id);
  SDL_JoystickClose(stick);
  stick = nullptr;
  SDL_JoystickDetachVirtual(index);
  Pump();
  EXPECT_FALSE(wiz::IsActive());
  EXPECT_FALSE(wiz::Start(id));
}

}  // namespace
