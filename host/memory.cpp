// Host allocator: every block carries a small header so that the stand-in can count live blocks
// and catch frees of memory that did not come from it.
//
// The count of live blocks is kept per thread: each thread adds and takes away on a counter
// only it writes, so no block pays for a shared atomic word that all threads fight over. The
// total is the sum of the counters of the running threads and of those that ended. A block may
// be freed on another thread than the one that made it: that thread's counter goes below zero
// and the sum stays right.
#include "quex/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint64_t kMagic = 0x51554558424c4b31ull;  // "QUEXBLK1"

struct alignas(16) BlockHeader {
	size_t size;
	uint64_t magic;
};

// One thread's share of the live-block count, linked into the list of all shares while the
// thread runs. Only its thread writes `blocks` (a load and a store, no locked instruction);
// readers sum with relaxed loads.
struct ThreadCount {
	std::atomic<long> blocks{0};
	ThreadCount *next = nullptr;
	ThreadCount *prev = nullptr;
	ThreadCount();
	~ThreadCount();
	void add(long n) { blocks.store(blocks.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
};

// The list of running threads' shares and what ended threads left behind. Lives to process
// exit, as threads may end after static destructors have run.
struct Counts {
	std::mutex lock;
	ThreadCount *threads = nullptr;
	long ended = 0;
};

Counts &counts() {
	static Counts *all = new Counts;
	return *all;
}

ThreadCount::ThreadCount() {
	Counts &all = counts();
	std::lock_guard<std::mutex> guard(all.lock);
	next = all.threads;
	if (next)
		next->prev = this;
	all.threads = this;
}

ThreadCount::~ThreadCount() {
	Counts &all = counts();
	std::lock_guard<std::mutex> guard(all.lock);
	all.ended += blocks.load(std::memory_order_relaxed);
	if (prev)
		prev->next = next;
	else
		all.threads = next;
	if (next)
		next->prev = prev;
}

// The calling thread's share, reached without a call into the dynamic linker (initial-exec:
// the library is linked into the host program, never opened late). Null until the thread's
// first block and again once the share is gone; blocks made or freed after that (by other
// thread-exit destructors) go straight to what ended threads left.
__attribute__((tls_model("initial-exec"))) thread_local ThreadCount *my_count = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool my_count_gone = false;

struct CountGuard {
	ThreadCount count;
	CountGuard() { my_count = &count; }
	~CountGuard() {
		my_count = nullptr;
		my_count_gone = true;
	}
};

__attribute__((noinline)) void count_blocks_slowly(long n) {
	if (my_count_gone) {
		std::lock_guard<std::mutex> guard(counts().lock);
		counts().ended += n;
		return;
	}
	thread_local CountGuard mine;
	mine.count.add(n);
}

inline void count_blocks(long n) {
	if (ThreadCount *count = my_count)
		count->add(n);
	else
		count_blocks_slowly(n);
}

std::atomic<long> fail_after{-1};

bool allocation_allowed() {
	long n = fail_after.load(std::memory_order_relaxed);
	if (n < 0)
		return true;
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
	count_blocks(1);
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
	count_blocks(-1);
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

long quex_memory_live_blocks(void) {
	Counts &all = counts();
	std::lock_guard<std::mutex> guard(all.lock);
	long total = all.ended;
	for (ThreadCount *t = all.threads; t; t = t->next)
		total += t->blocks.load(std::memory_order_relaxed);
	return total;
}

void quex_memory_fail_after(long n) { fail_after.store(n < 0 ? -1 : n); }

}  // extern "C"
