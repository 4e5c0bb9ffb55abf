// Integer array: small non-negative ids mapped to pointers, with a hard maximum, growing in
// steps. The array owns only its slots, never the items. No lock.
#pragma once

struct intarray {
    void **items;   // slots; an empty slot holds null
    int size;       // slots allocated; ids 0..size-1 addressable
    int maxsize;    // ids from maxsize on are refused
    int chunksize;  // growth step in slots
};

// Null when initial_size <= 0, maxsize < initial_size, chunksize < 0 or memory runs out.
intarray *intarray_create(int initial_size, int maxsize, int chunksize);
// 0 when stored in slot id; 1 when id is negative or >= maxsize, the slot is taken, or the
// array cannot grow far enough.
int intarray_insert(intarray *array, int id, void *item);
// The item in slot id, or null (empty slot, id outside 0..size-1).
void *intarray_get(const intarray *array, int id);
// Empties slot id and returns what was there (null when empty or outside).
void *intarray_delete(intarray *array, int id);
void intarray_destroy(intarray *array);  // null allowed; items are not freed
