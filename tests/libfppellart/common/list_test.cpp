// Locked list: order, ownership of data, removal and concurrent use.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/wq_event.h"
#include "common/wq_mem.h"

namespace {

// Exercises the locked list, which pushes and pops at the front, so the newest item comes out
// first. PopInt serves the integer tests: it pops a node, checks the length, copies the value out
// and releases the block with gfree, because popped data belongs to the caller; on a failed pop it
// returns 0 and leaves the value alone. The tests go on to removal by content, a comparator that
// calls back into the list, a list that has no lock, and several threads pushing and popping at
// once.
u32 PopInt(LockedList* list, int* value) {
    void* data = nullptr;
    u32 length = 0;
    u32 ok = ListPopFront(list, &data, &length);
    if (ok != 0) {
        EXPECT_EQ(length, sizeof(int));
        memcpy(value, data, sizeof(int));
        gfree(data);
    }
    return ok;
}

TEST(LockedList, FrontInFrontOutWithCopies) {
    LockedList* list = ListCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListIsEmpty(list), 1u);
    for (int v = 1; v <= 3; ++v) {
        int copy = v;
        EXPECT_EQ(ListPushFront(list, &copy, sizeof(copy)), 1u);
        copy = -1;  // the list holds its own copy
    }
    EXPECT_EQ(ListCount(list), 3u);
    int v = 0;
    ASSERT_EQ(PopInt(list, &v), 1u);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(PopInt(list, &v), 1u);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(PopInt(list, &v), 1u);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(PopInt(list, &v), 0u);
    EXPECT_EQ(ListIsEmpty(list), 1u);

    int x = 5;
    // A null list, null data and a zero length are each refused with 0, the same result as a pop
    // from an empty list.
    EXPECT_EQ(ListPushFront(nullptr, &x, 4), 0u);
    EXPECT_EQ(ListPushFront(list, nullptr, 4), 0u);
    EXPECT_EQ(ListPushFront(list, &x, 0), 0u);
    EXPECT_EQ(ListPopFront(nullptr, nullptr, nullptr), 0u);
    ListFree(list);
}

TEST(LockedList, RemoveFirstMatchOfTheSameLength) {
    LockedList* list = ListCreate();
    const char* items[] = {"aa", "bbb", "aa", "cc"};
    // strlen leaves out the terminating zero, so the nodes are 2, 3, 2 and 2 bytes long and the
    // strings below are rebuilt from pointer and length.
    for (const char* s : items) ListPushFront(list, s, static_cast<u32>(strlen(s)));
    // Order now: cc, aa, bbb, aa.
    EXPECT_EQ(ListRemove(list, "aaa", 3, nullptr), 0u);  // no node of that length matches
    EXPECT_EQ(ListRemove(list, "a", 1, nullptr), 0u);    // length differs from every node
    // Takes out the "aa" nearer the front and leaves cc, bbb, aa; had the other one gone, the
    // second pop below would give "aa" instead of "bbb".
    EXPECT_EQ(ListRemove(list, "aa", 2, nullptr), 1u);
    EXPECT_EQ(ListCount(list), 3u);
    void* data = nullptr;
    u32 length = 0;
    ASSERT_EQ(ListPopFront(list, &data, &length), 1u);
    EXPECT_EQ(std::string(static_cast<char*>(data), length), "cc");
    gfree(data);
    ASSERT_EQ(ListPopFront(list, &data, &length), 1u);
    EXPECT_EQ(std::string(static_cast<char*>(data), length), "bbb");
    gfree(data);
    ListClear(list);
    EXPECT_EQ(ListCount(list), 0u);
    ListFree(list);
}

// The comparator gets only node data and key, so it reaches the list through this global, which
// must be set before ListRemove runs.
LockedList* g_reentrant = nullptr;
// Returns 1 for a match, the reverse of memcmp's 0.
u32 CountingComparator(const void* nodeData, const void* key, u32 keyLength) {
    // Calls back into the list while the list lock is held.
    EXPECT_GE(ListCount(g_reentrant), 1u);
    return memcmp(nodeData, key, keyLength) == 0 ? 1 : 0;
}

TEST(LockedList, ComparatorMayUseTheList) {
    g_reentrant = ListCreate();
    int a = 1, b = 2;
    ListPushFront(g_reentrant, &a, sizeof(a));
    ListPushFront(g_reentrant, &b, sizeof(b));
    // The node of b is at the front, so the comparator first answers 0 for it and then 1 for a.
    EXPECT_EQ(ListRemove(g_reentrant, &a, sizeof(a), CountingComparator), 1u);
    EXPECT_EQ(ListCount(g_reentrant), 1u);
    ListFree(g_reentrant);
}

TEST(LockedList, ListWithoutLockRefusesPop) {
    // A zeroed structure is a list whose lock was never set up: a push still works, while a pop
    // returns 0 and leaves the node in place.
    LockedList* list = static_cast<LockedList*>(galloc0(sizeof(LockedList)));
    int a = 1;
    EXPECT_EQ(ListPushFront(list, &a, sizeof(a)), 1u);
    EXPECT_EQ(ListPopFront(list, nullptr, nullptr), 0u);
    EXPECT_EQ(ListCount(list), 1u);
    ListFree(list);
}

TEST(LockedList, ConcurrentProducersAndConsumers) {
    LockedList* list = ListCreate();
    const int perThread = 2000;
    std::atomic<int> consumed{0};
    std::vector<int> seen(4 * perThread, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([list, p] {
            for (int i = 0; i < perThread; ++i) {
                // Gives each thread its own range, so no value occurs twice: thread 3 covers 6000
                // to 7999.
                int v = p * perThread + i;
                ListPushFront(list, &v, sizeof(v));
            }
        });
    }
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            // The shared count decides when to stop, since the list can be empty for a moment
            // while producers are still pushing.
            while (consumed.load() < 4 * perThread) {
                int v;
                if (PopInt(list, &v) != 0) {
                    // Relaxed order is enough, because the counts are read only after all threads
                    // are joined.
                    __atomic_add_fetch(&seen[static_cast<size_t>(v)], 1, __ATOMIC_RELAXED);
                    consumed++;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // A 0 here would be a lost item, a 2 an item handed out twice.
    for (int count : seen) ASSERT_EQ(count, 1);
    EXPECT_EQ(ListIsEmpty(list), 1u);
    ListFree(list);
}

}  // namespace
