// The caller-owned result list of the readers.

#include "netlink/rtnl.h"

#include <cstdlib>

rtnl_list* rtnl_list_last(rtnl_list* head)
{
    // Walks to the tail. Each append pays for this walk, so building n entries costs O(n²).
    if (!head)
        return nullptr;
    while (head->next)
        head = head->next;
    return head;
}

int rtnl_list_append(rtnl_list** head, void* data, void (*destructor)(void*))
{
    // Appends at the tail so that items keep their arrival order. On failure no node is made and
    // data stays with the caller.
    if (!head)
        return -1;
    auto* node = static_cast<rtnl_list*>(calloc(1, sizeof(rtnl_list)));
    if (!node)
        return -1;
    node->data = data;
    node->destructor = destructor;
    if (rtnl_list* last = rtnl_list_last(*head))
        last->next = node;
    else
        *head = node;
    return 0;
}

void rtnl_list_free(rtnl_list* head)
{
    // Runs each node's destructor on its data, when one is set, before freeing the node; with no
    // destructor the data is left alone.
    while (head) {
        rtnl_list* next = head->next;
        if (head->destructor)
            head->destructor(head->data);
        free(head);
        head = next;
    }
}
