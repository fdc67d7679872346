// The vtable slot of a virtual member function, for the tests that pin the classes engine
// libraries bind to.
#ifndef TORVANE_TEST_VTABLE_SLOT_H
#define TORVANE_TEST_VTABLE_SLOT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// With the Itanium ABI a pointer to a virtual member function holds 1 + the byte offset of its
// slot in the vtable; -1 for a pointer to a non-virtual function.
template <class Pmf>
long slotOf(Pmf pmf) {
	struct {
		uintptr_t ptr;
		ptrdiff_t adj;
	} rep;
	static_assert(sizeof(rep) == sizeof(pmf));
	memcpy(&rep, &pmf, sizeof rep);
	return (rep.ptr & 1) ? static_cast<long>((rep.ptr - 1) / sizeof(void*)) : -1;
}

#endif
