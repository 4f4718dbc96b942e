// Locked doubly linked list; every operation holds the list's recursive lock.
#include <string.h>

#include "common/wq_event.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

// Locks the list; false when the list has no lock.
bool Lock(LockedList* list) {
    // A list without a lock can still be used: the callers go on unlocked, except ListPopFront,
    // which then returns 0.
    if (list->lock == nullptr) return false;
    pthread_mutex_lock(list->lock);
    return true;
}

void Unlock(LockedList* list) {
    if (list->lock != nullptr) pthread_mutex_unlock(list->lock);
}

void Unlink(LockedList* list, ListNode* node) {
    // Call with the lock held. With A-B-C, removing B links A to C in both directions. The node
    // and its data are not freed, and its own next pointer stays readable.
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (list->head == node) list->head = node->next;
    list->count--;
}

}  // namespace

extern "C" {

u32 MemEqual(const void* nodeData, const void* key, u32 keyLength) {
    // Reads keyLength bytes from both sides, so the node must hold at least that many. ListRemove
    // makes sure by comparing the lengths first.
    return memcmp(nodeData, key, keyLength) == 0 ? 1 : 0;
}

LockedList* ListCreate(void) {
    LockedList* list = static_cast<LockedList*>(galloc0(sizeof(LockedList)));
    if (list == nullptr) return nullptr;
    list->lockAttr = static_cast<pthread_mutexattr_t*>(galloc0(sizeof(pthread_mutexattr_t)));
    list->lock = static_cast<pthread_mutex_t*>(galloc0(sizeof(pthread_mutex_t)));
    if (list->lockAttr == nullptr || list->lock == nullptr) {
        gfree(list->lockAttr);
        gfree(list->lock);
        list->lockAttr = nullptr;
        list->lock = nullptr;
        // When the lock cannot be made, the caller still gets an empty list, not NULL.
        return list;
    }
    pthread_mutexattr_init(list->lockAttr);
    // Recursive, so a thread that holds the lock can call another list function, for example
    // ListCount from a comparator.
    pthread_mutexattr_settype(list->lockAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(list->lock, list->lockAttr);
    return list;
}

u32 ListPushFront(LockedList* list, const void* data, u32 length) {
    if (list == nullptr || data == nullptr || length == 0) return 0;
    ListNode* node = static_cast<ListNode*>(galloc0(sizeof(ListNode)));
    if (node == nullptr) return 0;
    // The node and its copy are finished before the lock is taken, which keeps the locked part
    // down to a few pointer changes. The caller's buffer is not needed afterwards.
    node->data = galloc(length);
    if (node->data == nullptr) {
        gfree(node);
        return 0;
    }
    memcpy(node->data, data, length);
    node->length = length;
    bool locked = Lock(list);
    node->next = list->head;
    // The new node's prev is NULL from the zeroed allocation, as the head of the list requires.
    if (list->head != nullptr) list->head->prev = node;
    list->head = node;
    list->count++;
    if (locked) Unlock(list);
    return 1;
}

u32 ListPopFront(LockedList* list, void** data, u32* length) {
    if (list == nullptr || !Lock(list)) return 0;
    ListNode* node = list->head;
    if (node == nullptr) {
        Unlock(list);
        return 0;
    }
    Unlink(list, node);
    // Once unlinked, the node belongs to this thread alone, so the rest needs no lock.
    Unlock(list);
    // The caller takes over the data and frees it with gfree. If it passes no pointer, the data is
    // freed here.
    if (data != nullptr) {
        *data = node->data;
    } else {
        gfree(node->data);
    }
    if (length != nullptr) *length = node->length;
    gfree(node);
    return 1;
}

u32 ListRemove(LockedList* list, const void* key, u32 keyLength, ListComparator comparator) {
    if (list == nullptr || key == nullptr) return 0;
    if (comparator == nullptr) comparator = MemEqual;
    bool locked = Lock(list);
    u32 removed = 0;
    for (ListNode* node = list->head; node != nullptr; node = node->next) {
        // Unequal lengths are skipped without calling the comparator. The search runs from the
        // front, so the newest match goes.
        if (node->length == keyLength && comparator(node->data, key, keyLength) != 0) {
            Unlink(list, node);
            gfree(node->data);
            gfree(node);
            removed = 1;
            // The loop step would read node->next from freed memory without this break. It also
            // limits a call to one removal.
            break;
        }
    }
    if (locked) Unlock(list);
    return removed;
}

u32 ListIsEmpty(LockedList* list) {
    if (list == nullptr) return 1;
    bool locked = Lock(list);
    u32 empty = list->head == nullptr ? 1 : 0;
    if (locked) Unlock(list);
    return empty;
}

u32 ListCount(LockedList* list) {
    if (list == nullptr) return 0;
    bool locked = Lock(list);
    u32 count = list->count;
    if (locked) Unlock(list);
    return count;
}

void ListClear(LockedList* list) {
    if (list == nullptr) return;
    bool locked = Lock(list);
    ListNode* node = list->head;
    while (node != nullptr) {
        // Saved first, since the node is freed before the loop moves on.
        ListNode* next = node->next;
        gfree(node->data);
        gfree(node);
        node = next;
    }
    list->head = nullptr;
    list->count = 0;
    if (locked) Unlock(list);
}

void ListFree(LockedList* list) {
    if (list == nullptr) return;
    // Takes and releases the lock itself, so it runs before the lock is destroyed. No other thread
    // may use the list by then.
    ListClear(list);
    if (list->lock != nullptr) {
        pthread_mutex_destroy(list->lock);
        pthread_mutexattr_destroy(list->lockAttr);
        gfree(list->lock);
        gfree(list->lockAttr);
    }
    gfree(list);
}

}  // extern "C"
