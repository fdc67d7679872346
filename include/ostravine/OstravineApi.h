// Visibility of the class interface that engine libraries bind to.
//
// torvane.so is built with hidden visibility; the framework classes (and the
// analyzer base) are marked OSTRAVINE_API so that their vtables, typeinfo and
// out-of-line members are exported and engine libraries loaded later resolve
// them from torvane instead of carrying copies. Engine libraries include the
// same headers; for them the attribute is harmless.
#ifndef OSTRAVINE_API_H
#define OSTRAVINE_API_H

#define OSTRAVINE_API __attribute__((visibility("default")))

#endif
