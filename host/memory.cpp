// Host allocator: every block carries a small header so that the stand-in can count live blocks
// and catch frees of memory that did not come from it.
#include "quex/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMagic = 0x51554558424c4b31ull;  // "QUEXBLK1"

struct alignas(16) BlockHeader {
	size_t size;
	uint64_t magic;
};

std::atomic<long> live_blocks{0};
std::atomic<long> fail_after{-1};

bool allocation_allowed() {
	long n = fail_after.load();
	while (n >= 0) {
		if (n == 0)
			return false;
		if (fail_after.compare_exchange_weak(n, n - 1))
			return true;
	}
	return true;
}

BlockHeader *header_of(void *ptr) {
	auto *h = static_cast<BlockHeader *>(ptr) - 1;
	if (h->magic != kMagic) {
		fprintf(stderr, "quex host: free of a block not from the host allocator (%p)\n", ptr);
		abort();
	}
	return h;
}

void *allocate(size_t size, bool zero) {
	if (!allocation_allowed() || size > SIZE_MAX - sizeof(BlockHeader))
		return nullptr;
	void *raw = zero ? calloc(1, sizeof(BlockHeader) + size) : malloc(sizeof(BlockHeader) + size);
	if (!raw)
		return nullptr;
	auto *h = static_cast<BlockHeader *>(raw);
	h->size = size;
	h->magic = kMagic;
	live_blocks.fetch_add(1);
	return h + 1;
}

}  // namespace

extern "C" {

void *__quex_malloc(size_t size, const char *, int, const char *) { return allocate(size, false); }

void *__quex_calloc(size_t nmemb, size_t size, const char *, int, const char *) {
	if (size && nmemb > SIZE_MAX / size)
		return nullptr;
	return allocate(nmemb * size, true);
}

void *__quex_realloc(void *ptr, size_t size, const char *file, int line, const char *func) {
	if (!ptr)
		return __quex_malloc(size, file, line, func);
	BlockHeader *h = header_of(ptr);
	if (!allocation_allowed() || size > SIZE_MAX - sizeof(BlockHeader))
		return nullptr;
	h->magic = 0;
	auto *n = static_cast<BlockHeader *>(realloc(h, sizeof(BlockHeader) + size));
	if (!n) {
		h->magic = kMagic;
		return nullptr;
	}
	n->size = size;
	n->magic = kMagic;
	return n + 1;
}

void __quex_free(void *ptr, const char *, int, const char *) {
	if (!ptr)
		return;
	BlockHeader *h = header_of(ptr);
	h->magic = 0;
	live_blocks.fetch_sub(1);
	free(h);
}

char *__quex_strdup(const char *s, const char *file, int line, const char *func) {
	if (!s)
		return nullptr;
	size_t n = strlen(s);
	auto *d = static_cast<char *>(__quex_malloc(n + 1, file, line, func));
	if (d)
		memcpy(d, s, n + 1);
	return d;
}

char *__quex_strndup(const char *s, size_t n, const char *file, int line, const char *func) {
	if (!s)
		return nullptr;
	size_t len = strnlen(s, n);
	auto *d = static_cast<char *>(__quex_malloc(len + 1, file, line, func));
	if (d) {
		memcpy(d, s, len);
		d[len] = '\0';
	}
	return d;
}

void quex_std_free(void *ptr) { free(ptr); }

long quex_memory_live_blocks(void) { return live_blocks.load(); }

void quex_memory_fail_after(long n) { fail_after.store(n < 0 ? -1 : n); }

}  // extern "C"
