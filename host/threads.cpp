// Tracked threads, the recursive host mutex, object-id thread association and descriptor flags.
#include "quex/threads.h"
#include "quex/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>

namespace {

// Starts threads through a trampoline that names them and counts them in running until their
// routine returns, and can refuse starts on demand through fail_next. Both counters are
// process-wide atomics, while the object id association is kept per thread. Thread creation
// reports errors as negative errno values, the mutex wrappers as positive ones.
std::atomic<int> fail_next{0};
std::atomic<int> running{0};

struct StartRecord {
	void *(*routine)(void *);
	void *data;
	std::string name;
};

void *thread_trampoline(void *arg) {
	StartRecord *rec = static_cast<StartRecord *>(arg);
	void *(*routine)(void *) = rec->routine;
	void *data = rec->data;
	// Linux allows 16 bytes for a thread name with its terminator and rejects longer ones, so the
	// name is cut to 15.
	if (!rec->name.empty())
		pthread_setname_np(pthread_self(), rec->name.substr(0, 15).c_str());
	// The new thread owns the record; routine and data were copied out first.
	delete rec;
	void *result = routine(data);
	running.fetch_sub(1);
	return result;
}

thread_local bool objid_set = false;
thread_local unsigned long long objid_value = 0;

}  // namespace

extern "C" {

int quex_pthread_create_stack(pthread_t *thread, pthread_attr_t *attr,
                              void *(*start_routine)(void *), void *data, size_t stacksize,
                              const char *file, const char *caller, int line,
                              const char *start_fn, const char *thread_name) {
	int f = fail_next.load();
	while (f > 0) {
		// A failed exchange reloads f, so concurrent starts each use up one refusal: a count of 2
		// refuses exactly two calls.
		if (fail_next.compare_exchange_weak(f, f - 1)) {
			quex_log(QUEX_LOG_DEBUG, file, line, caller, "thread start of %s refused by fault switch\n",
			         start_fn ? start_fn : "");
			return -EAGAIN;
		}
	}
	if (!thread || !start_routine)
		return -EINVAL;
	pthread_attr_t local;
	pthread_attr_t *use = attr;
	if (!use) {
		pthread_attr_init(&local);
		use = &local;
	}
	// Zero keeps the size already in the attributes; otherwise a caller's own attr is modified.
	if (stacksize)
		pthread_attr_setstacksize(use, stacksize < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN) : stacksize);
	auto *rec = new (std::nothrow) StartRecord{start_routine, data, thread_name ? thread_name : ""};
	int r = rec ? 0 : ENOMEM;
	// Counting before the start keeps a thread that finishes at once from taking the count below
	// zero.
	running.fetch_add(1);
	if (rec)
		r = pthread_create(thread, use, thread_trampoline, rec);
	// The trampoline never ran, so the record and the count are still this function's to undo.
	if (r != 0) {
		running.fetch_sub(1);
		delete rec;
	}
	if (!attr)
		pthread_attr_destroy(&local);
	return r ? -r : 0;
}

size_t quex_background_stacksize(void) { return 2 * 1024 * 1024; }

void quex_threads_fail_next(int n) { fail_next.store(n > 0 ? n : 0); }

int quex_threads_running(void) { return running.load(); }

int __quex_pthread_mutex_lock(const char *, int, const char *, const char *, quex_mutex_t *t) {
	return t ? pthread_mutex_lock(&t->mutex) : EINVAL;
}

int __quex_pthread_mutex_unlock(const char *, int, const char *, const char *, quex_mutex_t *t) {
	return t ? pthread_mutex_unlock(&t->mutex) : EINVAL;
}

void quex_objid_threadassoc_change(unsigned long long objid) {
	objid_set = true;
	objid_value = objid;
}

void quex_objid_threadassoc_remove(void) {
	objid_set = false;
	objid_value = 0;
}

// An id of 0 can be set or absent; only *set tells them apart.
unsigned long long quex_objid_threadassoc_get(int *set) {
	if (set)
		*set = objid_set;
	return objid_value;
}

int __quex_fd_set_flags(int fd, int flags, int op) {
	int cur = fcntl(fd, F_GETFL);
	if (cur < 0)
		return -1;
	// Starting from the current flags preserves the others; op 0 adds, any other value removes.
	int next = op == 0 ? (cur | flags) : (cur & ~flags);
	return fcntl(fd, F_SETFL, next) < 0 ? -1 : 0;
}

}  // extern "C"
