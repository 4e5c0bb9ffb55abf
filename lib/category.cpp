// Category sets live in category.h as inline operations; this unit compiles the header on its
// own so that it stays self-contained under the library's warning flags, and holds the one
// operation kept out of line.
#include "category.h"

void category_slots_release(cat_t *set)
{
    if (!category_slots_packed(set))
        free(set->catnums);
}
