// Reference-counted objects and hash containers.
//
// Each object is preceded by a header with its count and destructor. A container is itself such
// an object whose payload is the Container record below; its destructor drops the references it
// holds on its members.
#include "quex/objects.h"
#include "quex/memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Implements reference-counted allocation and, on top of it, hash containers that hold references
// on their members. Callers get a pointer just past a hidden header; each reference operation
// steps back to that header and checks it before touching the count. Find, callback and unlink
// share one locked walk over the buckets, while iterators work on a snapshot with references of
// its own.
constexpr unsigned kObjectMagic = 0xa0b2c0deu;

// The size is a multiple of 16, so the payload behind the header keeps the 16-byte alignment of
// the block.
struct alignas(16) ObjectHeader {
	std::atomic<int> refs;
	unsigned magic;
	ao2_destructor_fn destructor;
};

std::atomic<long> live_objects{0};

// Null yields null, but a pointer whose header lacks the mark ends the process, since changing a
// count there would write into unrelated memory.
ObjectHeader *header_of(void *obj) {
	if (!obj)
		return nullptr;
	auto *h = static_cast<ObjectHeader *>(obj) - 1;
	if (h->magic != kObjectMagic) {
		fprintf(stderr, "quex host: reference operation on a bad object (%p)\n", obj);
		abort();
	}
	return h;
}

struct Container {
	// Recursive because match functions run with the lock held and may call back into the same
	// container on that thread.
	std::recursive_mutex lock;
	std::vector<std::vector<void *>> buckets;
	ao2_hash_fn *hash_fn = nullptr;
	ao2_callback_fn *cmp_fn = nullptr;
	// Must equal the number of pointers in the buckets: ao2_iterator_init sizes its array from it
	// and fills that array without a bounds check.
	int count = 0;
};

Container *container_of(ao2_container *c) { return reinterpret_cast<Container *>(c); }

void container_destructor(void *obj) {
	Container *c = static_cast<Container *>(obj);
	for (auto &bucket : c->buckets)
		for (void *member : bucket)
			__ao2_ref(member, -1, "container destruction", __FILE__, __LINE__, __func__);
	// Explicit because the record was built by placement new; __ao2_ref frees the memory
	// afterwards.
	c->~Container();
}

size_t bucket_for(Container *c, const void *arg, int flags) {
	if (!c->hash_fn || c->buckets.size() == 1)
		return 0;
	// The masked flags tell the hash function whether arg is a key or an object. Linking hashes
	// the object, so both forms must give the same value, or a search by key looks in the wrong
	// bucket.
	int h = c->hash_fn(arg, flags & (OBJ_SEARCH_KEY | OBJ_SEARCH_OBJECT));
	// A negative value would convert to a huge size_t and pick another bucket; -7 with 5 buckets
	// becomes 7 % 5 = 2.
	if (h < 0)
		h = -h;
	return static_cast<size_t>(h) % c->buckets.size();
}

// Shared walk of find and callback: visits the members that may match and applies `match`.
void *walk(ao2_container *cont, int flags, ao2_callback_fn *match, void *arg) {
	if (!cont)
		return nullptr;
	Container *c = container_of(cont);
	std::lock_guard<std::recursive_mutex> guard(c->lock);
	int search = flags & (OBJ_SEARCH_KEY | OBJ_SEARCH_OBJECT);
	size_t first = 0, last = c->buckets.size();
	if (search && c->hash_fn && arg) {
		first = bucket_for(c, arg, flags);
		last = first + 1;
	}
	void *result = nullptr;
	for (size_t b = first; b < last; ++b) {
		auto &bucket = c->buckets[b];
		for (size_t i = 0; i < bucket.size();) {
			void *obj = bucket[i];
			int r = match ? match(obj, arg, flags) : CMP_MATCH;
			if (!(r & CMP_MATCH)) {
				if (r & CMP_STOP)
					return result;
				++i;
				continue;
			}
			// With OBJ_MULTIPLE the matches are still processed, but the result stays null.
			bool want = !(flags & (OBJ_NODATA | OBJ_MULTIPLE)) && !result;
			if (flags & OBJ_UNLINK) {
				// Erasing shifts later members down, so i stays put: removing index 1 of [a, b, c]
				// leaves c at index 1.
				bucket.erase(bucket.begin() + static_cast<long>(i));
				--c->count;
				if (want)
					result = obj;  // the container's reference passes to the caller
				else
					__ao2_ref(obj, -1, "unlink", __FILE__, __LINE__, __func__);
			} else {
				if (want) {
					__ao2_ref(obj, +1, "found", __FILE__, __LINE__, __func__);
					result = obj;
				}
				++i;
			}
			if ((r & CMP_STOP) || !(flags & OBJ_MULTIPLE))
				return result;
		}
	}
	return result;
}

}  // namespace

extern "C" {

void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int, const char *,
                  const char *file, int line, const char *func) {
	void *raw = __quex_calloc(1, sizeof(ObjectHeader) + data_size, file, line, func);
	if (!raw)
		return nullptr;
	auto *h = new (raw) ObjectHeader;
	h->refs.store(1);
	h->magic = kObjectMagic;
	h->destructor = destructor_fn;
	live_objects.fetch_add(1);
	return h + 1;
}

// Returns the count from before the change, or -1 for null. Dropping the last reference returns 1
// with the object already freed, so the caller must not touch it again.
int __ao2_ref(void *obj, int delta, const char *, const char *file, int line, const char *func) {
	ObjectHeader *h = header_of(obj);
	if (!h)
		return -1;
	int before = h->refs.fetch_add(delta);
	if (before + delta < 0) {
		fprintf(stderr, "quex host: reference count of %p below zero\n", obj);
		abort();
	}
	if (before + delta == 0) {
		// Runs while header and payload are intact; a destructor may release other objects and so
		// re-enter this function.
		if (h->destructor)
			h->destructor(obj);
		h->magic = 0;
		h->~ObjectHeader();
		live_objects.fetch_sub(1);
		__quex_free(h, file, line, func);
	}
	return before;
}

void __ao2_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *func) {
	if (obj)
		__ao2_ref(obj, -1, tag, file, line, func);
}

struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options, unsigned int,
                                                 unsigned int n_buckets, ao2_hash_fn *hash_fn,
                                                 ao2_sort_fn *, ao2_callback_fn *cmp_fn,
                                                 const char *tag, const char *file, int line,
                                                 const char *func) {
	void *obj = __ao2_alloc(sizeof(Container), container_destructor, ao2_options, tag, file, line, func);
	if (!obj)
		return nullptr;
	auto *c = new (obj) Container;
	// At least one bucket, because bucket_for divides by their number.
	c->buckets.resize(n_buckets ? n_buckets : 1);
	c->hash_fn = hash_fn;
	c->cmp_fn = cmp_fn;
	return reinterpret_cast<ao2_container *>(c);
}

// The container takes its own reference and the caller keeps its own. Duplicates are not looked
// for: an object linked twice is stored twice, and one unlink removes one entry.
int __ao2_link(struct ao2_container *cont, void *obj, int, const char *tag, const char *file,
               int line, const char *func) {
	if (!cont || !obj)
		return 0;
	Container *c = container_of(cont);
	std::lock_guard<std::recursive_mutex> guard(c->lock);
	__ao2_ref(obj, +1, tag, file, line, func);
	c->buckets[bucket_for(c, obj, OBJ_SEARCH_OBJECT)].push_back(obj);
	++c->count;
	return 1;
}

static int same_object(void *obj, void *arg, int) { return obj == arg ? (CMP_MATCH | CMP_STOP) : 0; }

void *__ao2_unlink(struct ao2_container *cont, void *obj, int, const char *, const char *, int,
                   const char *) {
	// Without a search flag the walk compares pointers in bucket after bucket, so no hash is
	// needed; OBJ_NODATA makes it drop the container's reference.
	void *found = walk(cont, OBJ_UNLINK | OBJ_NODATA, same_object, obj);
	(void)found;
	return obj;
}

void *__ao2_find(struct ao2_container *cont, const void *arg, int flags, const char *, const char *,
                 int, const char *) {
	if (!cont)
		return nullptr;
	Container *c = container_of(cont);
	return walk(cont, flags, c->cmp_fn, const_cast<void *>(arg));
}

void *__ao2_callback(struct ao2_container *cont, int flags, ao2_callback_fn *cb_fn, void *arg,
                     const char *, const char *, int, const char *) {
	return walk(cont, flags, cb_fn, arg);
}

int ao2_container_count(struct ao2_container *cont) {
	if (!cont)
		return 0;
	Container *c = container_of(cont);
	std::lock_guard<std::recursive_mutex> guard(c->lock);
	return c->count;
}

// Takes a reference on each member under the lock, so later unlinks neither disturb the iteration
// nor free what it still has to visit. An empty container or a failed allocation gives an iterator
// that ends at once.
struct ao2_iterator ao2_iterator_init(struct ao2_container *cont, int) {
	ao2_iterator it{nullptr, 0, 0};
	if (!cont)
		return it;
	Container *c = container_of(cont);
	std::lock_guard<std::recursive_mutex> guard(c->lock);
	if (!c->count)
		return it;
	it.items = static_cast<void **>(malloc(sizeof(void *) * static_cast<size_t>(c->count)));
	if (!it.items)
		return it;
	for (auto &bucket : c->buckets)
		for (void *obj : bucket) {
			__ao2_ref(obj, +1, "iterator", __FILE__, __LINE__, __func__);
			it.items[it.count++] = obj;
		}
	return it;
}

void *__ao2_iterator_next(struct ao2_iterator *iter, const char *, const char *, int, const char *) {
	if (!iter || iter->next >= iter->count)
		return nullptr;
	void *obj = iter->items[iter->next++];
	// This reference belongs to the caller and outlasts ao2_iterator_destroy.
	__ao2_ref(obj, +1, "iterator next", __FILE__, __LINE__, __func__);
	return obj;
}

void ao2_iterator_destroy(struct ao2_iterator *iter) {
	if (!iter)
		return;
	for (size_t i = 0; i < iter->count; ++i)
		__ao2_ref(iter->items[i], -1, "iterator done", __FILE__, __LINE__, __func__);
	free(iter->items);
	iter->items = nullptr;
	iter->count = iter->next = 0;
}

long quex_ao2_live_objects(void) { return live_objects.load(); }

}  // extern "C"
