/* adlist.h -- a doubly linked list of opaque values.
 *
 * The list owns its nodes. It owns values only through the optional `free` callback, which
 * runs on a value whenever its node is deleted and on every value when the list is released;
 * `dup` copies values for listDup (null from it means failure) and `match` compares a value
 * with a key for listSearchKey (absent: pointer equality). Length, head and tail are constant
 * time. An iterator already holds the node its next call returns, so the caller may delete
 * the node just returned, and no other, while iterating. Memory comes from zmalloc; the null
 * results below only occur with an out-of-memory handler that returns. Not thread-safe. */
#ifndef KELVO_ADLIST_H
#define KELVO_ADLIST_H

#include <cstdint>

struct listNode {
    listNode *prev;
    listNode *next;
    void *value;
};

struct listIterator {
    listNode *next;
    int direction;
};
using listIter = listIterator;

struct list {
    listNode *head;
    listNode *tail;
    void *(*dup)(void *ptr);
    void (*free)(void *ptr);
    int (*match)(void *ptr, void *key);
    uint64_t len;
};

constexpr int LIST_FROM_HEAD = 0; /* follow next links */
constexpr int LIST_FROM_TAIL = 1; /* follow prev links */

inline uint64_t listLength(const list *l) {
    return l->len;
}
inline listNode *listFirst(const list *l) {
    return l->head;
}
inline listNode *listLast(const list *l) {
    return l->tail;
}
inline listNode *listPrevNode(const listNode *n) {
    return n->prev;
}
inline listNode *listNextNode(const listNode *n) {
    return n->next;
}
inline void *listNodeValue(const listNode *n) {
    return n->value;
}

inline void listSetDupMethod(list *l, void *(*m)(void *)) {
    l->dup = m;
}
inline void listSetFreeMethod(list *l, void (*m)(void *)) {
    l->free = m;
}
inline void listSetMatchMethod(list *l, int (*m)(void *, void *)) {
    l->match = m;
}
inline auto listGetDupMethod(const list *l) {
    return l->dup;
}
inline auto listGetFree(const list *l) {
    return l->free;
}
inline auto listGetMatchMethod(const list *l) {
    return l->match;
}

list *listCreate();           /* empty, no callbacks; null on allocation failure */
void listRelease(list *list); /* frees every value (through `free`) and node, then the list */
/* Both return the list, or null with the list unchanged when the node cannot be allocated. */
list *listAddNodeHead(list *list, void *value);
list *listAddNodeTail(list *list, void *value);
/* Links a new node right after old_node (after != 0) or right before it, taking over the
 * tail or head position when old_node held it. The list, or null on allocation failure. */
list *listInsertNode(list *list, listNode *old_node, void *value, int after);
void listDelNode(list *list, listNode *node); /* calls `free` on the value when set */

listIterator *listGetIterator(list *list, int direction); /* at the head or the tail */
void listReleaseIterator(listIterator *iter);
/* The current node (null at the end); the iterator has moved on before it returns. */
listNode *listNext(listIterator *iter);
void listRewind(list *list, listIterator *li);     /* caller-owned: head, forward */
void listRewindTail(list *list, listIterator *li); /* caller-owned: tail, backward */

/* A copy with the same callbacks and values in order, each through `dup` when set. Null on
 * failure: the partial copy is released (its values through `free`), orig is untouched. */
list *listDup(list *orig);
/* The first node, from the head, whose value matches key; null when none does. */
listNode *listSearchKey(list *list, void *key);
/* 0 is the head and -1 the tail; null outside the list. */
listNode *listIndex(list *list, long long index);
void listRotate(list *list); /* moves the tail to the head; constant time */

#endif
