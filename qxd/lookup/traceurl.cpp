// URL trace list: append-only record of the steps one traced request went through. The list and
// its items are owned by the tracing thread; texts and sets are malloc'd and owned by the items.
#include "traceurl.h"

#include <stdlib.h>

#include "qxlog.h"
#include "urlstr.h"

traceurl_list *traceurl_tracelist_init(void)
{
    traceurl_list *list = static_cast<traceurl_list *>(calloc(1, sizeof(traceurl_list)));
    if (list == nullptr)
        qxlog_memory_error();
    return list;
}

void traceurl_append(traceurl_list *list, int32_t source, char *itemdata, char *newurl, int32_t result,
                     const cat_t *cat)
{
    if (list == nullptr)
        return;

    traceurl_item *item = static_cast<traceurl_item *>(calloc(1, sizeof(traceurl_item)));
    if (item != nullptr) {
        if (cat != nullptr)
            category_dup(&item->cat, cat);
        else
            item->cat = category_new();
    }
    char *stored_newurl = newurl;
    if (item != nullptr && item->cat != nullptr && result == TRACEURL_RESULT_ENCODED && newurl != nullptr) {
        stored_newurl = urlencode(newurl);
        if (stored_newurl != nullptr)
            free(newurl);
    }
    if (item == nullptr || item->cat == nullptr || (stored_newurl == nullptr && newurl != nullptr)) {
        qxlog_memory_error();
        if (item != nullptr)
            category_free(item->cat);
        free(item);
        free(itemdata);
        free(newurl);
        return;
    }

    item->source = source;
    item->item = itemdata;
    item->newurl = stored_newurl;
    item->result = result;
    item->next = nullptr;
    if (list->tail != nullptr)
        list->tail->next = item;
    else
        list->head = item;
    list->tail = item;
}

void traceurl_destroy(traceurl_list *list)
{
    if (list == nullptr)
        return;
    traceurl_item *item = list->head;
    while (item != nullptr) {
        traceurl_item *next = item->next;
        free(item->item);
        free(item->newurl);
        category_free(item->cat);
        free(item);
        item = next;
    }
    free(list);
}
