/* adlist.cpp -- doubly linked lists. */
#include "adlist.h"

#include "zmalloc.h"

// Keeps value pointers in a doubly linked chain, so that adding at either end, removing a known
// node and rotating take constant time. The optional dup, free and match callbacks, null after
// creation, decide how values are copied, released and compared. Changes must keep head, tail, the
// neighbour links and len in step, since release counts by len while searches follow the links.
// Functions that allocate return null when zmalloc does.
list *listCreate() {
    auto *l = static_cast<list *>(zmalloc(sizeof(list)));
    if (l == nullptr) return nullptr;
    l->head = l->tail = nullptr;
    l->len = 0;
    l->dup = nullptr;
    l->free = nullptr;
    l->match = nullptr;
    return l;
}

void listRelease(list *list) {
    listNode *current = list->head;
    uint64_t len = list->len;
    while (len--) {
        // Read before current is freed, because the link lives in the node itself.
        listNode *next = current->next;
        if (list->free) list->free(current->value);
        zfree(current);
        current = next;
    }
    zfree(list);
}

list *listAddNodeHead(list *list, void *value) {
    auto *node = static_cast<listNode *>(zmalloc(sizeof(listNode)));
    if (node == nullptr) return nullptr;
    node->value = value;
    node->prev = nullptr;
    node->next = list->head;
    if (list->len == 0)
        list->tail = node;
    else
        list->head->prev = node;
    list->head = node;
    list->len++;
    return list;
}

list *listAddNodeTail(list *list, void *value) {
    auto *node = static_cast<listNode *>(zmalloc(sizeof(listNode)));
    if (node == nullptr) return nullptr;
    node->value = value;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->len == 0)
        list->head = node;
    else
        list->tail->next = node;
    list->tail = node;
    list->len++;
    return list;
}

list *listInsertNode(list *list, listNode *old_node, void *value, int after) {
    auto *node = static_cast<listNode *>(zmalloc(sizeof(listNode)));
    if (node == nullptr) return nullptr;
    node->value = value;
    if (after) {
        node->prev = old_node;
        node->next = old_node->next;
        // An end moves only when old_node was that end: inserting after B in A-B makes the new
        // node the tail, inserting after A leaves head and tail alone.
        if (list->tail == old_node) list->tail = node;
    } else {
        node->next = old_node;
        node->prev = old_node->prev;
        if (list->head == old_node) list->head = node;
    }
    if (node->prev) node->prev->next = node;
    if (node->next) node->next->prev = node;
    list->len++;
    return list;
}

// The node must belong to this list: a null prev or next is taken to mean that it is the head or
// tail, and len drops without a check.
void listDelNode(list *list, listNode *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    if (list->free) list->free(node->value);
    zfree(node);
    list->len--;
}

listIterator *listGetIterator(list *list, int direction) {
    auto *iter = static_cast<listIterator *>(zmalloc(sizeof(listIterator)));
    if (iter == nullptr) return nullptr;
    iter->next = direction == LIST_FROM_HEAD ? list->head : list->tail;
    iter->direction = direction;
    return iter;
}

void listReleaseIterator(listIterator *iter) {
    zfree(iter);
}

void listRewind(list *list, listIterator *li) {
    li->next = list->head;
    li->direction = LIST_FROM_HEAD;
}

void listRewindTail(list *list, listIterator *li) {
    li->next = list->tail;
    li->direction = LIST_FROM_TAIL;
}

// Deleting a node other than the returned one can break the walk: if it is the saved next, the
// iterator points to freed memory.
listNode *listNext(listIterator *iter) {
    listNode *current = iter->next;
    if (current != nullptr) {
        /* Saved now so that the caller may delete current. */
        iter->next = iter->direction == LIST_FROM_HEAD ? current->next : current->prev;
    }
    return current;
}

list *listDup(list *orig) {
    list *copy = listCreate();
    if (copy == nullptr) return nullptr;
    copy->dup = orig->dup;
    copy->free = orig->free;
    copy->match = orig->match;
    for (listNode *node = orig->head; node != nullptr; node = node->next) {
        void *value;
        if (copy->dup) {
            // A null from dup counts as failure and gives up the whole copy.
            value = copy->dup(node->value);
            if (value == nullptr) {
                listRelease(copy);
                return nullptr;
            }
        } else {
            value = node->value;
        }
        if (listAddNodeTail(copy, value) == nullptr) {
            /* The value is not in the copy yet, so listRelease would not free it. */
            if (copy->dup && copy->free) copy->free(value);
            listRelease(copy);
            return nullptr;
        }
    }
    return copy;
}

listNode *listSearchKey(list *list, void *key) {
    for (listNode *node = list->head; node != nullptr; node = node->next) {
        if (list->match ? list->match(node->value, key) != 0 : node->value == key) return node;
    }
    return nullptr;
}

listNode *listIndex(list *list, long long index) {
    listNode *n;
    if (index < 0) {
        // Index -1 becomes 0 steps and gives the tail, -2 becomes 1 step. Running off either end
        // leaves n null, the result for an index out of range.
        index = -(index + 1); /* steps back from the tail; no overflow at LLONG_MIN */
        n = list->tail;
        while (index-- && n)
            n = n->prev;
    } else {
        n = list->head;
        while (index-- && n)
            n = n->next;
    }
    return n;
}

void listRotate(list *list) {
    // With one node tail->prev is null, and the relinking below would dereference it.
    if (list->len <= 1) return;
    listNode *tail = list->tail;
    // Turns A-B-C into C-A-B: B becomes the tail and A's prev points to C. The old head is linked
    // on both sides before list->head is overwritten.
    list->tail = tail->prev;
    list->tail->next = nullptr;
    list->head->prev = tail;
    tail->prev = nullptr;
    tail->next = list->head;
    list->head = tail;
}
