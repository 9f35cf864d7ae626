// The record layouts the runtime uses against the SDK's structs as the
// PowerPC compiler lays them out.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "runtime/os/os_records.h"
#include "tests/support/process.h"

namespace {

using namespace OsRecords;

// The expected layout comes from a PowerPC program that prints a field name and a number for each
// entry. The test reads these pairs into a map and compares them by name with the runtime's own
// constants, so the order of printing does not matter.
TEST(OsRecords, LayoutsMatchTheSdkStructs) {
  const auto run = corvath::testing::RunPpc(PPC_PPC_OS_RECORDS_PATH);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::map<std::string, uint32_t> oracle;
  std::istringstream in(run.out);
  // The loop ends when no further name can be read. A value that does not parse is stored as 0 and
  // fails the stream, which ends the loop too.
  for (std::string name; in >> name;) in >> oracle[name];

  const std::map<std::string, uint32_t> ours = {
      {"OSContext.gpr", Context::kGpr},         {"OSContext.cr", Context::kCr},
      {"OSContext.lr", Context::kLr},           {"OSContext.ctr", Context::kCtr},
      {"OSContext.xer", Context::kXer},         {"OSContext.fpr", Context::kFpr},
      {"OSContext.fpscr", Context::kFpscr},     {"OSContext.srr0", Context::kSrr0},
      {"OSContext.srr1", Context::kSrr1},       {"OSContext.mode", Context::kMode},
      {"OSContext.state", Context::kState},     {"OSContext.gqr", Context::kGqr},
      {"OSContext.psf", Context::kPsf},         {"OSContext.size", Context::kSize},
      {"OSThread.state", Thread::kState},       {"OSThread.attr", Thread::kAttr},
      {"OSThread.suspend", Thread::kSuspend},   {"OSThread.priority", Thread::kPriority},
      {"OSThread.base", Thread::kBase},         {"OSThread.val", Thread::kVal},
      {"OSThread.queue", Thread::kQueue},       {"OSThread.link.next", Thread::kLinkNext},
      {"OSThread.link.prev", Thread::kLinkPrev}, {"OSThread.queueJoin.head", Thread::kQueueJoinHead},
      {"OSThread.queueJoin.tail", Thread::kQueueJoinTail}, {"OSThread.mutex", Thread::kMutex},
      {"OSThread.queueMutex.head", Thread::kQueueMutexHead}, {"OSThread.queueMutex.tail", Thread::kQueueMutexTail},
      {"OSThread.linkActive.next", Thread::kLinkActiveNext}, {"OSThread.linkActive.prev", Thread::kLinkActivePrev},
      {"OSThread.stackBase", Thread::kStackBase}, {"OSThread.stackEnd", Thread::kStackEnd},
      {"OSThread.error", Thread::kError},       {"OSThread.specific[0]", Thread::kSpecific0},
      {"OSThread.specific[1]", Thread::kSpecific1}, {"OSThread.size", Thread::kSize},
      {"OSThreadQueue.head", Queue::kHead},     {"OSThreadQueue.tail", Queue::kTail},
      {"OSThreadQueue.size", Queue::kSize},     {"OSMutex.queue.head", Mutex::kQueueHead},
      {"OSMutex.link.next", Mutex::kLinkNext}};
  // Equal counts, together with finding each of our names below, mean that both sides list the
  // same fields; a field that only the program prints fails here.
  EXPECT_EQ(oracle.size(), ours.size());
  for (const auto& [name, offset] : ours) {
    // This has to stop the test before the lookup below, because operator[] would insert an absent
    // name with offset 0.
    ASSERT_TRUE(oracle.count(name)) << name;
    EXPECT_EQ(oracle[name], offset) << name;
  }
  // Fixed numbers catch a change that moves both sides together.
  EXPECT_EQ(oracle["OSThread.size"], 792u);
  EXPECT_EQ(oracle["OSContext.size"], 712u);
}

}  // namespace
