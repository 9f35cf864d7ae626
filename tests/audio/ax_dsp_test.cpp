// The DSP replaced on the host: the mailbox protocol, the task list, the AX
// start-up's task record (against the PowerPC compiler's layout of the SDK's
// struct), the resume callbacks owed to the guest, and the coefficient file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/audio/audio_replacements.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/mix_memory.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunInChild;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

namespace {

// Guest address under which ResumeRecorder is registered. OwedResumeCallbacksRunOnceEach stores it
// in a task record, so a callback made through guest memory ends up counted in g_resumeCalls.
constexpr uint32_t kResumeRecorder = 0x80400000;
uint32_t g_resumeCalls = 0;
void ResumeRecorder(CpuContext*) { ++g_resumeCalls; }

// The loop must end on CheckMailFromDSP, not on the value read: reading an empty queue still
// returns the last mail with bit 31 cleared, so a read alone cannot tell that the queue has run
// out.
std::vector<uint32_t> DrainMails() {
  std::vector<uint32_t> mails;
  while (AxDspHle::CheckMailFromDSP()) mails.push_back(AxDspHle::ReadMailFromDSP());
  return mails;
}

// A fresh DSP in the given mail state, its start-up mail taken.
void EnterMailState(uint32_t state) {
  // Init queues 0xDCD10000. Unless it is drained here, it would stand first among the answers a
  // test collects later.
  AxDspHle::Init();
  DrainMails();
  // States 1 and 2 are reached with real mails: 0xBABE0010 announces 16 words, then the address
  // mail has the list mixed. State 2 therefore starts with length 0 and one resume already owed.
  if (state >= 1) AxDspHle::SendMailToDSP(0xBABE0010);
  if (state >= 2) AxDspHle::SendMailToDSP(0x80300000);
  DrainMails();
  // Higher states are written straight into the instance after both mails, so they too start with
  // one resume owed.
  if (state > 2) {
    std::lock_guard lock(AXWii::Instance().mutex);
    AXWii::Instance().mailState = state;
  }
}

// Takes the instance's lock itself, so the tests call it before they take their own.
uint32_t PendingResumes() {
  std::lock_guard lock(AXWii::Instance().mutex);
  return AXWii::Instance().pendingResumeCallbacks;
}

}  // namespace

TEST(AxDsp, StartUpQueuesOneMailAndAnEmptyQueueRepeatsItWithoutBit31) {
  AxDspHle::Init();
  EXPECT_EQ(AxDspHle::CheckMailFromDSP(), 1u);
  EXPECT_EQ(AxDspHle::ReadMailFromDSP(), 0xDCD10000u);
  EXPECT_EQ(AxDspHle::CheckMailFromDSP(), 0u);
  // An empty read returns the last mail with its top bit gone: 0xDCD10000 & 0x7FFFFFFF =
  // 0x5CD10000.
  EXPECT_EQ(AxDspHle::ReadMailFromDSP(), 0x5CD10000u);
  EXPECT_EQ(AxDspHle::ReadMailFromDSP(), 0x5CD10000u);
  EXPECT_EQ(AxDspHle::CheckMailToDSP(), 0u);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspInitializedWord), 1u);
}

TEST(AxDsp, MailProtocol) {
  struct Row {
    uint32_t state, mail;
    std::vector<uint32_t> answers;
    uint32_t next, length, resumesOwed;
  };
  // The low half of a 0xBABE mail is the list's length, so 0x0010 gives 16 and 0x0020 gives 32.
  // Rows from state 2 expect one owed resume even when their own mail adds none, because
  // EnterMailState mixed a list to get there.
  const Row rows[] = {
      {0, 0xBABE0010, {}, 1, 16, 0},
      {0, 0xCDD10000, {0xDCD10001}, 0, 0, 0},
      {0, 0xCDD10002, {0xDCD10003}, 0, 0, 0},
      {0, 0xCDD10007, {}, 0, 0, 0},
      {0, 0x12345678, {}, 0, 0, 0},
      {1, 0x80300000, {0xDCD10002}, 2, 0, 1},  // the list's address: mixed at once
      {1, 0x00300000, {0xDCD10002}, 2, 0, 1},  // in state 1 any mail is an address (a physical one too)
      {2, 0xBABE0020, {}, 1, 32, 1},           // the next list without a reset
      {2, 0xCDD10000, {0xDCD10001}, 0, 0, 1},
      {2, 0xCDD10002, {0xDCD10003}, 0, 0, 1},
      {2, 0x00000001, {}, 0, 0, 1},
      {7, 0xBABE0020, {}, 7, 0, 1},  // outside the protocol: nothing changes
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "state " << row.state << " mail 0x" << std::hex << row.mail);
    EnterMailState(row.state);
    AxDspHle::SendMailToDSP(row.mail);
    EXPECT_EQ(DrainMails(), row.answers);
    std::lock_guard lock(AXWii::Instance().mutex);
    EXPECT_EQ(AXWii::Instance().mailState, row.next);
    EXPECT_EQ(AXWii::Instance().commandListLength, row.length);
    EXPECT_EQ(AXWii::Instance().pendingResumeCallbacks, row.resumesOwed);
    // The mail is taken within the send itself, also when it is unknown or the state is outside
    // the protocol.
    EXPECT_FALSE(AXWii::Instance().mailToDspPending);
  }
}

TEST(AxDsp, FirstTaskIsAssertedAndLaterOnesAreLinked) {
  constexpr uint32_t kFirst = 0x80310000, kSecond = 0x80310040;
  AxDspHle::Init();
  // 0x80 bytes cover both records, 0x40 apart. The non-zero filling proves that the zero links
  // checked below were written by AddTask and not simply left over.
  audio_test::Fill(kFirst, 0x80, 0xEE);
  // Init has already set this word to 1. Clearing it shows that a null task leaves it alone and
  // that the first real task sets it again.
  Memory::Write32(AxDspHle::kDspInitializedWord, 0);
  EXPECT_EQ(AxDspHle::AddTask(0), 0u);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspInitializedWord), 0u);

  EXPECT_EQ(AxDspHle::AddTask(kFirst), kFirst);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspInitializedWord), 1u);
  EXPECT_EQ(Memory::Read32(kFirst + 0), 1u);  // asserted: running
  EXPECT_EQ(Memory::Read32(kFirst + 8), 1u);
  EXPECT_EQ(Memory::Read32(kFirst + 56), 0u);
  EXPECT_EQ(Memory::Read32(kFirst + 60), 0u);
  for (uint32_t word : {AxDspHle::kDspFirstTaskWord, AxDspHle::kDspLastTaskWord, AxDspHle::kDspCurrentTaskWord,
                        AxDspHle::kDspLastAssertedWord})
    EXPECT_EQ(Memory::Read32(word), kFirst);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspTaskAssertedWord), 1u);
  EXPECT_EQ(AxDspHle::g_axTaskPtr, kFirst);
  EXPECT_EQ(PendingResumes(), 1u);

  EXPECT_EQ(AxDspHle::AddTask(kSecond), kSecond);
  // Offset 56 links to the next task and 60 to the previous one; zero ends the list at either
  // side.
  EXPECT_EQ(Memory::Read32(kFirst + 56), kSecond);
  EXPECT_EQ(Memory::Read32(kSecond + 56), 0u);
  EXPECT_EQ(Memory::Read32(kSecond + 60), kFirst);
  EXPECT_EQ(Memory::Read32(kSecond + 0), 0u);
  EXPECT_EQ(Memory::Read32(kSecond + 8), 1u);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspLastTaskWord), kSecond);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspFirstTaskWord), kFirst);
  EXPECT_EQ(AxDspHle::g_axTaskPtr, kFirst);
  EXPECT_EQ(PendingResumes(), 1u);  // linking owes nothing
}

TEST(AxDsp, AxStartUpWritesTheTaskRecordTheSdkDeclares) {
  const std::string image = ReadFile(PPC_AUDIO_RECORDS_IMAGE);
  ASSERT_EQ(image.size(), 96u);
  // A field the start-up leaves unwritten reads as 0 here and has to be 0 in the compiled image as
  // well.
  audio_test::Fill(AxDspHle::kAxTask, 64, 0);
  Memory::Write16(0x802775E0, 16);  // the microcode's length
  // Bytes 1 to 16, none of them zero: the hash rotl(h ^ byte, 3) starts at 0 and would stay 0 over
  // zero bytes, failing the last check.
  for (uint32_t i = 0; i < 16; ++i) Memory::Write8(0x801ADBE0 + i, uint8_t(i + 1));
  CpuContext ctx{};
  __AXOutInitDSP_801269bc(&ctx);
  EXPECT_EQ(std::memcmp(Memory::GetPointer(AxDspHle::kAxTask, 64), image.data(), 64), 0);
  EXPECT_EQ(AxDspHle::g_axTaskPtr, AxDspHle::kAxTask);
  EXPECT_EQ(Memory::Read32(0x80279E9C), 1u);
  EXPECT_EQ(Memory::Read32(0x80279EA0), 0u);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspFirstTaskWord), AxDspHle::kAxTask);
  EXPECT_EQ(PendingResumes(), 0u);  // unlike an asserted task
  std::lock_guard lock(AXWii::Instance().mutex);
  EXPECT_EQ(AXWii::Instance().microcodeHash, AxDspHle::HashImageGuest(0x801ADBE0, 16));
  EXPECT_NE(AXWii::Instance().microcodeHash, 0u);
}

TEST(AxDsp, OwedResumeCallbacksRunOnceEach) {
  // The static initialiser registers the function once per process, even if the test is repeated.
  static const bool registered = (audio_test::RegisterGuestFunction(kResumeRecorder, ResumeRecorder), true);
  (void)registered;
  constexpr uint32_t kTask = 0x80311000;
  AxDspHle::Init();
  audio_test::Fill(kTask, 64, 0);
  Memory::Write32(kTask + 44, kResumeRecorder);
  EnterMailState(0);
  // Three resumes come to be owed: one for this assertion, one for the mixed list and one for
  // asserting the same task again. They are counted, not merged per task.
  AxDspHle::AssertTask(kTask);
  AxDspHle::SendMailToDSP(0xBABE0001);
  AxDspHle::SendMailToDSP(0x80300000);  // a mixed list owes one more
  AxDspHle::AssertTask(kTask);
  g_resumeCalls = 0;
  AxDspHle::ServiceDeferredCallbacks();
  EXPECT_EQ(g_resumeCalls, 3u);
  EXPECT_EQ(PendingResumes(), 0u);
  AxDspHle::ServiceDeferredCallbacks();
  EXPECT_EQ(g_resumeCalls, 3u);
}

TEST(AxDsp, StopResetsTheMailboxButKeepsTheTaskWords) {
  AxDspHle::Init();
  AxDspHle::AssertTask(0x80311000);
  // Leaves state 1 and length 16 behind, so the zeros expected after Stop show a real reset.
  AxDspHle::SendMailToDSP(0xBABE0010);
  AxDspHle::Stop();
  EXPECT_EQ(AxDspHle::CheckMailFromDSP(), 0u);
  // After Init alone an empty read would give 0x5CD10000; 0 shows that Stop forgets the last mail
  // too.
  EXPECT_EQ(AxDspHle::ReadMailFromDSP(), 0u);
  EXPECT_EQ(PendingResumes(), 0u);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspCurrentTaskWord), 0x80311000u);
  std::lock_guard lock(AXWii::Instance().mutex);
  EXPECT_EQ(AXWii::Instance().mailState, 0u);
  EXPECT_EQ(AXWii::Instance().commandListLength, 0u);
  EXPECT_TRUE(AXWii::Instance().coefficientsLoaded);
}

// The table is read once: a later start-up without any file keeps it.
TEST(AxDsp, CoefficientTableIsReadOncePerProcess) {
  AxDspHle::Init();  // the build's copy beside the test program
  std::vector<int16_t> first;
  {
    // The inner scope releases the lock before Init is called again below.
    std::lock_guard lock(AXWii::Instance().mutex);
    ASSERT_TRUE(AXWii::Instance().coefficientsLoaded);
    const int16_t* c = AXWii::Instance().coefficients;
    first.assign(c, c + AXWii::kCoefficientWords);
  }
  // A set is 128 phases of 4 taps, 512 words, so set 2 starts at word 1024.
  EXPECT_EQ(std::vector<int16_t>(first.begin() + 2 * 512, first.begin() + 2 * 512 + 4),
            (std::vector<int16_t>{0, 32767, 1, 0}));  // set 2, phase 0, in host order
  const fs::path before = fs::current_path();
  TempDir empty;
  fs::current_path(empty.path);
  EXPECT_NO_THROW(AxDspHle::Init());
  // Restored before the temporary folder goes away and before other tests rely on the working
  // folder.
  fs::current_path(before);
  std::lock_guard lock(AXWii::Instance().mutex);
  EXPECT_EQ(std::vector<int16_t>(AXWii::Instance().coefficients, AXWii::Instance().coefficients + 2048), first);
}

TEST(AxDsp, CoefficientFileProblemsStopTheRunWithTheirMessage) {
  struct Case {
    const char* name;
    int size;  // -1: none
    bool unreadable;
    const char* message;  // followed by the path
  };
  // The valid size is 4096 bytes; 4095 and 4097 test both sides of it. The unreadable file has the
  // right size, yet is reported with the size message.
  const Case cases[] = {
      {"missing", -1, false, "Missing bundled Wii DSP coefficient ROM: "},
      {"short", 4095, false, "Bundled Wii DSP coefficient ROM has an invalid size: "},
      {"long", 4097, false, "Bundled Wii DSP coefficient ROM has an invalid size: "},
      {"unreadable", 4096, true, "Bundled Wii DSP coefficient ROM has an invalid size: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path / "dsp_coef.bin";
    if (c.size >= 0) {
      WriteFile(file, std::string(size_t(c.size), '\0'));
      // Others need search permission on the folder, so that after the child changes its user the
      // refusal comes from the file's own mode.
      chmod(dir.path.c_str(), 0755);
    }
    if (c.unreadable) chmod(file.c_str(), 0);
    // Changing the user must not affect the test process, hence the child. Exit code 3 means the
    // expected exception, 0 that nothing was thrown, 9 that the rights could not be given up.
    const auto r = RunInChild([&] {
      // Root reads any file: the child gives up its rights first.
      if (c.unreadable && geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 9;
      try {
        uint8_t bytes[AXWii::kCoefficientBytes];
        AxDspHle::ReadCoefficientFile(AxDspHle::FindCoefficientFile(dir.path), bytes);
      } catch (const std::runtime_error& e) {
        std::fputs(e.what(), stdout);
        return 3;
      }
      return 0;
    });
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, c.message + file.string());
  }
  try {
    // Without a folder there is no path to append, so the whole message is fixed.
    AxDspHle::FindCoefficientFile(std::nullopt);
    ADD_FAILURE() << "no folder, no file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing bundled Wii DSP coefficient ROM: the executable's folder is unknown");
  }
}

TEST(AxDsp, CoefficientFileIsTakenFromBesideTheProgramOnly) {
  TempDir dir;
  // Where a walk up from the working folder would find one.
  WriteFile(dir.path / "runtime/assets/dsp/dsp_coef.bin", std::string(AXWii::kCoefficientBytes, '\x7f'));
  fs::create_directories(dir.path / "runtime/start");
  const std::string beside = ReadFile(fs::read_symlink("/proc/self/exe").parent_path() / "dsp_coef.bin");
  ASSERT_EQ(beside.size(), AXWii::kCoefficientBytes);
  // The changed folder, the cleared flag and the reloaded table all end with the child.
  const auto r = RunInChild([&] {
    fs::current_path(dir.path / "runtime/start");
    AXWii::Instance().coefficientsAttempted = false;  // as in a process of its own
    AxDspHle::Init();
    std::lock_guard lock(AXWii::Instance().mutex);
    for (uint32_t i = 0; i < AXWii::kCoefficientWords; ++i) {
      // The file holds big-endian words: bytes 0x7F, 0xFF make 32767. The uint8_t casts keep a
      // byte of 0x80 or more from being sign-extended into the high half. Had the decoy been
      // loaded, every word would be 0x7F7F and the comparison would return 4.
      const uint16_t word = uint16_t(uint8_t(beside[2 * i]) << 8 | uint8_t(beside[2 * i + 1]));
      if (uint16_t(AXWii::Instance().coefficients[i]) != word) return 4;
    }
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}
