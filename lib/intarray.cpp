// Integer array: id-indexed pointer slots that grow in steps up to a hard maximum.
#include "intarray.h"

#include <cstdlib>
#include <cstring>

// Keeps pointers in an array whose index is the id, so a lookup or removal is a bounds check and
// one access. Insertion enlarges the array on demand. The calloc here and the clearing after each
// growth keep unused slots null, which is how insertion tells free from taken.
intarray *intarray_create(int initial_size, int maxsize, int chunksize)
{
    if (initial_size <= 0 || maxsize < initial_size || chunksize < 0)
        return nullptr;
    auto *array = static_cast<intarray *>(malloc(sizeof(intarray)));
    if (!array)
        return nullptr;
    array->items = static_cast<void **>(calloc(static_cast<size_t>(initial_size), sizeof(void *)));
    if (!array->items) {
        free(array);
        return nullptr;
    }
    array->size = initial_size;
    array->maxsize = maxsize;
    array->chunksize = chunksize;
    return array;
}

// One growth step; false when the array is at its maximum or memory runs out (unchanged then).
static bool intarray_grow(intarray *array)
{
    if (array->size >= array->maxsize)
        return false;
    // Computed in 64 bits: size + chunksize may pass INT_MAX.
    long long wanted = static_cast<long long>(array->size) + array->chunksize;
    if (wanted > array->maxsize)
        wanted = array->maxsize;
    // Holds only when chunksize is 0; jumping to the maximum then lets the loop in intarray_insert
    // make progress.
    if (wanted <= array->size)
        wanted = array->maxsize;
    int new_size = static_cast<int>(wanted);
    void *grown = realloc(array->items, static_cast<size_t>(new_size) * sizeof(void *));
    if (!grown)
        return false;
    array->items = static_cast<void **>(grown);
    memset(array->items + array->size, 0, static_cast<size_t>(new_size - array->size) * sizeof(void *));
    array->size = new_size;
    return true;
}

int intarray_insert(intarray *array, int id, void *item)
{
    if (!array || id < 0 || id >= array->maxsize)
        return 1;
    // Several steps may be needed: with 4 slots, a step of 4 and a maximum of 20, id 9 takes the
    // size to 8, then 12. Steps already made remain if a later one fails.
    while (id >= array->size) {
        if (!intarray_grow(array))
            return 1;
    }
    if (array->items[id])
        return 1;
    // Storing a null item returns 0 but leaves the slot free.
    array->items[id] = item;
    return 0;
}

void *intarray_get(const intarray *array, int id)
{
    if (!array || id < 0 || id >= array->size)
        return nullptr;
    return array->items[id];
}

void *intarray_delete(intarray *array, int id)
{
    if (!array || id < 0 || id >= array->size)
        return nullptr;
    void *item = array->items[id];
    array->items[id] = nullptr;
    return item;
}

void intarray_destroy(intarray *array)
{
    if (!array)
        return;
    free(array->items);
    free(array);
}
