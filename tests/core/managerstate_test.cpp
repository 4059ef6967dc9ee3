// Device table, host attached state and the manager state lock.
#include "hostlink/managerstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

DeviceTableEntry makeEntry(uint32_t handle, int32_t deviceType, bool controller = false) {
  DeviceTableEntry entry{};
  entry.handle = handle;
  entry.deviceType = deviceType;
  entry.isController = controller ? 1 : 0;
  // A child's writeContext is derived from its handle, 4 giving 1004, so a mixed-up entry would
  // show. A controller gets 0.
  entry.writeContext = controller ? 0 : handle + 1000;
  return entry;
}

// One step of a table row: add / remove / replace, and the result expected.
struct TableOp {
  // Another letter runs no operation, and the step's result is then false.
  char kind;  // 'a' add, 'r' remove, 'p' replace
  uint32_t handle;
  // Ignored by a remove, which goes by the handle alone; those steps carry 0 here.
  int32_t deviceType;
  bool controller;
  bool expected;
};

struct TableRow {
  const char* name;
  std::vector<TableOp> ops;
  // Also gives the expected count, and must be as long as types because both are read with one
  // index.
  std::vector<uint32_t> handles;    // the table afterwards, in order
  std::vector<int32_t> types;       // their device types
  uint32_t controllerHandle;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// messages instead of its raw bytes.
void PrintTo(const TableRow& row, std::ostream* os) { *os << row.name; }

// Adds for first to last, both included, each a type 3 child expected to succeed; addRange(1, 10)
// fills the table exactly.
std::vector<TableOp> addRange(uint32_t first, uint32_t last) {
  std::vector<TableOp> ops;
  for (uint32_t h = first; h <= last; ++h) ops.push_back({'a', h, 3, false, true});
  return ops;
}

std::vector<TableRow> tableRows() {
  std::vector<TableRow> rows;
  {
    // The table holds ten entries: adding handle 11 must fail and leave 1 to 10 in place, in
    // order.
    TableRow row{"EleventhAddFails", addRange(1, 10), {}, {}, 0};
    row.ops.push_back({'a', 11, 3, false, false});
    for (uint32_t h = 1; h <= 10; ++h) {
      row.handles.push_back(h);
      row.types.push_back(3);
    }
    rows.push_back(row);
  }
  // The refused second add differs in type and controller flag, so a table that overwrote the
  // entry would show type 9 or controller handle 7 instead of 8 and 0.
  rows.push_back({"DuplicateHandleKeepsPresentEntry",
                  {{'a', 7, 8, false, true}, {'a', 7, 9, true, false}},
                  {7},
                  {8},
                  0});
  // Removing the middle entry closes the gap, so handle 3 moves from position 2 to 1. The second
  // removal of the same handle finds nothing and fails.
  rows.push_back({"RemoveSecondOfThree",
                  {{'a', 1, 2, false, true},
                   {'a', 2, 3, false, true},
                   {'a', 3, 4, false, true},
                   {'r', 2, 0, false, true},
                   {'r', 2, 0, false, false}},
                  {1, 3},
                  {2, 4},
                  0});
  // The controller sits behind two children, so its handle must be found by the flag and not by
  // taking the first entry.
  rows.push_back({"ControllerAtPositionTwo",
                  {{'a', 40, 8, false, true}, {'a', 41, 9, false, true}, {'a', 42, 5, true, true}},
                  {40, 41, 42},
                  {8, 9, 5},
                  42});
  rows.push_back({"NoControllerGivesZero",
                  {{'a', 40, 8, false, true}},
                  {40},
                  {8},
                  0});
  // Replacing handle 1 changes its type from 2 to 11 at the same position. Handle 9 is not listed,
  // and the failed replace must not add it.
  rows.push_back({"ReplaceKeepsOrderAndFailsWhenAbsent",
                  {{'a', 1, 2, false, true},
                   {'a', 2, 3, false, true},
                   {'p', 1, 11, false, true},
                   {'p', 9, 4, false, false}},
                  {1, 2},
                  {11, 3},
                  0});
  {
    // Handle 1 comes back as the last entry, not in its old place: the order becomes 2 to 10, then
    // 1. It also returns as controller, so the controller handle becomes 1.
    TableRow row{"FullTableTakesAnAddAfterRemove", addRange(1, 10), {}, {}, 0};
    row.ops.push_back({'r', 1, 0, false, true});
    row.ops.push_back({'a', 1, 5, true, true});
    for (uint32_t h = 2; h <= 10; ++h) {
      row.handles.push_back(h);
      row.types.push_back(3);
    }
    row.handles.push_back(1);
    row.types.push_back(5);
    row.controllerHandle = 1;
    rows.push_back(row);
  }
  rows.push_back({"RemoveFromEmptyTable", {{'r', 1, 0, false, false}}, {}, {}, 0});
  return rows;
}

class DeviceTableRows : public testing::TestWithParam<TableRow> {
 protected:
  // The table is shared state that outlives a test, so each row starts by emptying it.
  void SetUp() override { ASSERT_TRUE(sharedStateInit()); }
};

TEST_P(DeviceTableRows, GivesResultsAndTable) {
  const TableRow& row = GetParam();
  for (size_t i = 0; i < row.ops.size(); ++i) {
    const TableOp& op = row.ops[i];
    bool result = false;
    switch (op.kind) {
      case 'a': result = deviceTableAdd(makeEntry(op.handle, op.deviceType, op.controller)); break;
      case 'r': result = deviceTableRemove(op.handle); break;
      case 'p': result = deviceTableReplace(makeEntry(op.handle, op.deviceType, op.controller)); break;
    }
    EXPECT_EQ(result, op.expected) << "step " << i << " '" << op.kind << "' handle " << op.handle;
  }
  // An assert, not an expect: the loop below reads by position and makes sense only when the
  // counts agree.
  ASSERT_EQ(deviceTableCount(), row.handles.size());
  for (uint32_t i = 0; i < row.handles.size(); ++i) {
    DeviceTableEntry entry{};
    ASSERT_TRUE(deviceTableGetAt(i, &entry));
    EXPECT_EQ(entry.handle, row.handles[i]) << "position " << i;
    EXPECT_EQ(entry.deviceType, row.types[i]) << "position " << i;
    DeviceTableEntry found{};
    ASSERT_TRUE(deviceTableFind(row.handles[i], &found));
    EXPECT_EQ(found.deviceType, row.types[i]);
  }
  // The position just past the end must fail. The recognisable values filled in beforehand show
  // whether the failed call wrote to its output.
  DeviceTableEntry beyond = makeEntry(0xABCD, 77);
  EXPECT_FALSE(deviceTableGetAt(static_cast<uint32_t>(row.handles.size()), &beyond));
  EXPECT_EQ(beyond.handle, 0xABCDu) << "out must stay untouched";
  EXPECT_EQ(deviceTableControllerHandle(), row.controllerHandle);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceTableRows, testing::ValuesIn(tableRows()),
                         [](const testing::TestParamInfo<TableRow>& info) {
                           // The row name becomes part of the test name, so it must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(DeviceTable, EntryIsCopiedWholeBothWays) {
  ASSERT_TRUE(sharedStateInit());
  DeviceTableEntry entry = makeEntry(0x01020304, 9);
  entry.sequence = 255;
  entry.responseSeen = 1;
  entry.sizeWarningGiven = 1;
  ASSERT_TRUE(deviceTableAdd(entry));
  // Changing the local entry after the add tells a copy from a reference: the lookup below must
  // still give 255, not 3.
  entry.sequence = 3;  // the caller's copy, not the table's
  DeviceTableEntry out{};
  ASSERT_TRUE(deviceTableFind(0x01020304, &out));
  EXPECT_EQ(out.sequence, 255);
  EXPECT_EQ(out.responseSeen, 1);
  EXPECT_EQ(out.sizeWarningGiven, 1u);
  EXPECT_EQ(out.writeContext, 0x01020304u + 1000);
}

TEST(DeviceTable, InitEmptiesTableAndHostState) {
  ASSERT_TRUE(sharedStateInit());
  // Table, attached state and session flag are all set first, so the second init has something to
  // clear in each.
  ASSERT_TRUE(deviceTableAdd(makeEntry(1, 5, true)));
  uint32_t count = 0;
  hostAttachedSet(true, &count);
  ASSERT_TRUE(sessionFlagSet(true));
  ASSERT_TRUE(sharedStateInit());
  EXPECT_EQ(deviceTableCount(), 0u);
  EXPECT_FALSE(hostAttachedGet(&count));
  EXPECT_EQ(count, 0u);
  // Starts as true so that the false expected below must have been written by the call.
  bool flag = true;
  ASSERT_TRUE(sessionFlagGet(&flag));
  EXPECT_FALSE(flag);
}

TEST(HostAttached, ChangeCountRisesOnlyAtEdges) {
  ASSERT_TRUE(sharedStateInit());
  const struct {
    bool state;
    uint32_t count;
  } steps[] = {{true, 1}, {true, 1}, {false, 2}, {true, 3}, {false, 4}, {false, 4}};
  for (const auto& step : steps) {
    // 99 matches no expected count, so an output that was never written fails the comparison.
    uint32_t count = 99;
    hostAttachedSet(step.state, &count);
    EXPECT_EQ(count, step.count);
    uint32_t read = 99;
    EXPECT_EQ(hostAttachedGet(&read), step.state);
    EXPECT_EQ(read, step.count);
  }
}

TEST(ManagerStateLock, IsRecursiveForItsHolder) {
  ASSERT_TRUE(sharedStateInit());
  ASSERT_TRUE(managerStateLock(kManagerStateTimeoutMs));
  // The table operations take the same lock themselves, so without recursion this add would fail
  // while the test holds it. They must also release only their own level, or the unlock below
  // would fail.
  EXPECT_TRUE(deviceTableAdd(makeEntry(4, 8)));
  EXPECT_EQ(deviceTableCount(), 1u);
  EXPECT_TRUE(managerStateUnlock());
  EXPECT_FALSE(managerStateUnlock()) << "not held any more";
}

// Another thread holds the lock well past 1000 ms: every operation gives its
// failure result and changes nothing.
TEST(ManagerStateLock, HeldElsewhereGivesFailureResults) {
  ASSERT_TRUE(sharedStateInit());
  uint32_t count = 0;
  hostAttachedSet(true, &count);
  ASSERT_TRUE(deviceTableAdd(makeEntry(1, 5, true)));

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // The lock has to be held by a second thread, because its holder can take it again and would see
  // no failure.
  std::thread holder([&] {
    if (!managerStateLock(kManagerStateTimeoutMs)) return;
    held = true;
    // Holds for up to 1000 times 10 ms, about 10 s. The four calls below may each wait out their
    // 1000 ms, about 4 s together, so the lock is still held for the last one. The limit also ends
    // the thread if release is never set.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    managerStateUnlock();
  });
  for (int i = 0; i < 500 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(held.load());

  uint32_t read = 77;
  EXPECT_FALSE(hostAttachedGet(&read));
  // The failed read still writes its output: 77 becomes 0, although the real count is 1.
  EXPECT_EQ(read, 0u);
  uint32_t setCount = 77;
  hostAttachedSet(false, &setCount);
  EXPECT_EQ(setCount, 0u);
  EXPECT_FALSE(deviceTableAdd(makeEntry(2, 8)));
  // Handle 1 is a listed controller, so 0 here means the lock was not obtained; the result alone
  // does not tell that from having no controller.
  EXPECT_EQ(deviceTableControllerHandle(), 0u);

  // Must precede the join, which would otherwise wait until the holder's loop runs out.
  release = true;
  holder.join();
  // Nothing changed while the lock was out of reach.
  EXPECT_TRUE(hostAttachedGet(&read));
  // Still 1: the attempt to set false was dropped, not carried out late. A late change would have
  // made it 2.
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(deviceTableCount(), 1u);
  EXPECT_FALSE(deviceTableFind(2, nullptr));
}

}  // namespace
