// The load and unload steps, against a class library that records every call.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/module_entry.hpp"

namespace {

using namespace quindra::module;

// Checks what ModuleEntry does for each of the four notification reasons. Most tests pass it this
// recording double, which logs each call by name, keeps the arguments and can be told to fail
// enrolment or allocation; the tests then compare the log, the module state and the return value.
// The last two tests use the real class_library() instead, whose state is shared by the whole
// process, so a test that attaches there must also detach.
class RecordingLibrary final : public ClassLibrary {
 public:
  // Handed out by pointer, so a test can preset the list heads and later see what ModuleEntry
  // changed.
  ModuleStateRecord state{};
  int init_result = 1;
  bool allocation_fails = false;
  // Stands in for the heap: allocate() returns this same block each time, and its 64 bytes match
  // the size the attach test expects to be requested.
  alignas(16) unsigned char block[64] = {};
  std::vector<std::string> calls;
  // What each call was given, to check the arguments as well as the order.
  const ExtensionModuleRecord* init_record = nullptr;
  InstanceHandle init_instance = nullptr;
  std::size_t allocated = 0;
  void* construct_block = nullptr;
  const ExtensionModuleRecord* construct_record = nullptr;
  // Starts at -1 so that a recorded 0 proves the call was made with mode 0.
  int construct_mode = -1;
  const ExtensionModuleRecord* term_record = nullptr;
  int term_mode = -1;

  ModuleStateRecord* current_module_state() override {
    calls.push_back("module_state");
    return &state;
  }
  int init_extension_module(ExtensionModuleRecord& record, InstanceHandle instance) override {
    calls.push_back("init");
    init_record = &record;
    init_instance = instance;
    return init_result;
  }
  void* allocate(std::size_t n) override {
    calls.push_back("allocate");
    allocated = n;
    return allocation_fails ? nullptr : block;
  }
  // Only records its arguments; no object is built in the block, so nothing has to be destroyed.
  void construct_library_link(void* b, ExtensionModuleRecord& record, int mode) override {
    calls.push_back("construct");
    construct_block = b;
    construct_record = &record;
    construct_mode = mode;
  }
  void term_extension_module(ExtensionModuleRecord& record, int mode) override {
    calls.push_back("term");
    term_record = &record;
    term_mode = mode;
  }
};

using Calls = std::vector<std::string>;

// The address of a static gives a non-null handle that is the same on every call, so tests can
// compare against a fresh call.
InstanceHandle fake_instance() {
  static int module_image;
  return &module_image;
}

TEST(ModuleEntry, ProcessAttachEnrolsThenLinksInOrder) {
  RecordingLibrary lib;
  ExtensionModuleRecord record{};
  int marker = 0;
  // The last argument is non-null here and null in the other attach tests; the load succeeds
  // either way.
  EXPECT_EQ(ModuleEntry(lib, record, fake_instance(), kProcessAttach, &marker), 1);
  EXPECT_EQ(lib.calls, (Calls{"module_state", "init", "allocate", "construct"}));
  EXPECT_EQ(lib.init_record, &record);
  EXPECT_EQ(lib.init_instance, fake_instance());
  EXPECT_EQ(lib.allocated, 64u);
  EXPECT_EQ(lib.construct_block, lib.block);
  EXPECT_EQ(lib.construct_record, &record);
  EXPECT_EQ(lib.construct_mode, 0);
}

TEST(ModuleEntry, LoadHookParksBothListHeads) {
  RecordingLibrary lib;
  int first_head = 0, second_head = 0, older = 0;
  // Both saved slots start with an older pointer, which shows that parking overwrites them. The
  // two heads have different addresses, so mixing up the lists would be noticed.
  lib.state = ModuleStateRecord{&older, &first_head, &older, &second_head, nullptr};
  ExtensionModuleRecord record{};
  ASSERT_EQ(ModuleEntry(lib, record, fake_instance(), kProcessAttach, nullptr), 1);
  EXPECT_EQ(lib.state.first_list_saved, &first_head);
  EXPECT_EQ(lib.state.first_list, nullptr);
  EXPECT_EQ(lib.state.second_list_saved, &second_head);
  EXPECT_EQ(lib.state.second_list, nullptr);
}

TEST(ModuleEntry, FailedEnrolmentRefusesTheLoadAndAllocatesNothing) {
  RecordingLibrary lib;
  lib.init_result = 0;
  int first_head = 0;
  lib.state.first_list = &first_head;
  ExtensionModuleRecord record{};
  EXPECT_EQ(ModuleEntry(lib, record, fake_instance(), kProcessAttach, nullptr), 0);
  // The module state is fetched before enrolment is tried, which is why the list head has already
  // moved when the load is refused.
  EXPECT_EQ(lib.calls, (Calls{"module_state", "init"}));
  // The hook's work is not undone.
  EXPECT_EQ(lib.state.first_list_saved, &first_head);
  EXPECT_EQ(lib.state.first_list, nullptr);
}

TEST(ModuleEntry, FailedAllocationSkipsTheLinkAndStillLoads) {
  RecordingLibrary lib;
  lib.allocation_fails = true;
  ExtensionModuleRecord record{};
  EXPECT_EQ(ModuleEntry(lib, record, fake_instance(), kProcessAttach, nullptr), 1);
  // With no block there is nothing to construct a link in, so the sequence ends at the allocation,
  // yet the load reports 1.
  EXPECT_EQ(lib.calls, (Calls{"module_state", "init", "allocate"}));
}

TEST(ModuleEntry, ProcessDetachWithdrawsAndLeavesTheModuleStateAlone) {
  RecordingLibrary lib;
  int first_head = 0, second_head = 0;
  lib.state = ModuleStateRecord{nullptr, &first_head, nullptr, &second_head, nullptr};
  ExtensionModuleRecord record{};
  EXPECT_EQ(ModuleEntry(lib, record, fake_instance(), kProcessDetach, nullptr), 1);
  // Detach does not even ask for the module state, so both list heads stay where they were.
  EXPECT_EQ(lib.calls, (Calls{"term"}));
  EXPECT_EQ(lib.term_record, &record);
  EXPECT_EQ(lib.term_mode, 0);
  EXPECT_EQ(lib.state.first_list, &first_head);
  EXPECT_EQ(lib.state.second_list, &second_head);
}

TEST(ModuleEntry, ThreadNotificationsTouchNothing) {
  for (const std::uint32_t reason : {kThreadAttach, kThreadDetach}) {
    // A fresh library for each reason keeps one pass from hiding calls made in the other.
    RecordingLibrary lib;
    int first_head = 0;
    lib.state.first_list = &first_head;
    ExtensionModuleRecord record{};
    EXPECT_EQ(ModuleEntry(lib, record, fake_instance(), reason, nullptr), 1) << reason;
    EXPECT_TRUE(lib.calls.empty()) << reason;
    EXPECT_EQ(lib.state.first_list, &first_head);
    EXPECT_EQ(record.initialised, 0);
  }
}

// The module's own library, as the DLL uses it: a whole load and unload leaves the
// process-wide state as it found it.
TEST(OwnClassLibrary, AttachLinksTheModuleAndDetachUnlinksIt) {
  ClassLibrary& lib = class_library();
  ModuleStateRecord* state = lib.current_module_state();
  ASSERT_NE(state, nullptr);
  // Requires that no earlier test left a link in the process-wide state; otherwise the checks on a
  // single link below would not hold.
  ASSERT_EQ(state->links, nullptr);
  int first_head = 0;
  state->first_list = &first_head;

  ExtensionModuleRecord record{};
  ASSERT_EQ(ModuleEntry(lib, record, fake_instance(), kProcessAttach, nullptr), 1);
  EXPECT_EQ(record.initialised, 1);
  EXPECT_EQ(record.instance, fake_instance());
  EXPECT_EQ(record.first_list, &first_head);  // the list parked by the hook is the module's
  EXPECT_EQ(state->first_list, nullptr);
  ASSERT_NE(state->links, nullptr);
  EXPECT_EQ(state->links->record, &record);
  EXPECT_EQ(state->links->next, nullptr);

  // The link points at the local record, so it has to be removed before this test returns, or the
  // process-wide list would keep a dangling pointer.
  ASSERT_EQ(ModuleEntry(lib, record, fake_instance(), kProcessDetach, nullptr), 1);
  EXPECT_EQ(state->links, nullptr);
  EXPECT_EQ(record.initialised, 0);
}

TEST(OwnClassLibrary, RefusesANullInstance) {
  ExtensionModuleRecord record{};
  // A null instance makes the load return 0, and the check below confirms that no link was left
  // behind.
  EXPECT_EQ(ModuleEntry(class_library(), record, nullptr, kProcessAttach, nullptr), 0);
  EXPECT_EQ(class_library().current_module_state()->links, nullptr);
}

}  // namespace
