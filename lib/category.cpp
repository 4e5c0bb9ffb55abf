// Category sets live in category.h as inline operations; this unit compiles the header on its
// own so that it stays self-contained under the library's warning flags.
#include "category.h"
