// JSON values on jansson, allocating through the host allocator so that dump texts can be freed
// with either quex_json_free or __quex_free.
#include "quex/json.h"
#include "quex/memory.h"

#include <jansson.h>

#include <cstdarg>
#include <cstring>

namespace {

// jansson passes no call site, so its blocks all carry the same fixed tag.
void *json_host_malloc(size_t size) { return __quex_malloc(size, "json", 0, "jansson"); }
void json_host_free(void *ptr) { __quex_free(ptr, "json", 0, "jansson"); }

struct JsonAllocInstaller {
	// Runs during static initialisation and must come before any jansson allocation. A dump text
	// made with plain malloc would lack the host's block header, and freeing it through
	// __quex_free would abort.
	JsonAllocInstaller() { json_set_alloc_funcs(json_host_malloc, json_host_free); }
} json_alloc_installer;

// A quex_json is a json_t under another type name; these casts change no reference count.
json_t *J(quex_json *v) { return reinterpret_cast<json_t *>(v); }
const json_t *J(const quex_json *v) { return reinterpret_cast<const json_t *>(v); }
quex_json *Q(json_t *v) { return reinterpret_cast<quex_json *>(v); }

// A null target means the caller wants no details. Text too long for the target is cut and still
// terminated.
void copy_error(const json_error_t &from, quex_json_error *to) {
	if (!to)
		return;
	to->line = from.line;
	to->column = from.column;
	to->position = from.position;
	snprintf(to->source, sizeof to->source, "%s", from.source);
	snprintf(to->text, sizeof to->text, "%s", from.text);
}

size_t dump_flags(int flags) {
	// JSON_ENCODE_ANY lets a bare string or number be dumped, not just an object or array.
	size_t f = JSON_ENCODE_ANY | JSON_PRESERVE_ORDER;
	f |= (flags & QUEX_JSON_PRETTY) ? JSON_INDENT(2) : JSON_COMPACT;
	if (flags & QUEX_JSON_SORT_KEYS)
		f |= JSON_SORT_KEYS;
	return f;
}

// The counterpart of JSON_ENCODE_ANY: a text such as 42 loads as a value, so whatever is dumped
// can be loaded again.
constexpr size_t kLoadFlags = JSON_DECODE_ANY;

}  // namespace

extern "C" {

// Values are shared between threads by reference. jansson's json_incref and
// json_decref test the count with a plain read before they change it
// atomically, which races with another thread's change: here every access to
// the count is atomic, and the last release sees all earlier ones.
quex_json *quex_json_ref(quex_json *value) {
	json_t *json = J(value);
	// A count of -1 marks jansson's shared true, false and null, which are never counted or freed.
	// Relaxed order is enough because the caller already holds a reference.
	if (json && __atomic_load_n(&json->refcount, __ATOMIC_RELAXED) != static_cast<size_t>(-1))
		__atomic_add_fetch(&json->refcount, 1, __ATOMIC_RELAXED);
	return value;
}
void quex_json_unref(quex_json *value) {
	json_t *json = J(value);
	// The result of the subtraction decides who deletes. If two threads release a count of 2, one
	// gets 1 and the other 0, and only the latter calls json_delete.
	if (json && __atomic_load_n(&json->refcount, __ATOMIC_RELAXED) != static_cast<size_t>(-1) &&
	    __atomic_sub_fetch(&json->refcount, 1, __ATOMIC_ACQ_REL) == 0)
		json_delete(json);
}

quex_json *quex_json_load_string(const char *input, quex_json_error *error) {
	json_error_t e;
	// Zeroed so that the fields are defined even when jansson is not called. The caller's error is
	// written only on failure.
	memset(&e, 0, sizeof e);
	if (!input) {
		snprintf(e.text, sizeof e.text, "no text");
		copy_error(e, error);
		return nullptr;
	}
	json_t *v = json_loads(input, kLoadFlags, &e);
	if (!v)
		copy_error(e, error);
	return Q(v);
}

quex_json *quex_json_load_buf(const char *buffer, size_t buflen, quex_json_error *error) {
	json_error_t e;
	memset(&e, 0, sizeof e);
	// Exactly buflen bytes are parsed, so the buffer needs no terminator.
	json_t *v = buffer ? json_loadb(buffer, buflen, kLoadFlags, &e) : nullptr;
	if (!v) {
		// jansson was not called in this case, so the reason has to be supplied here.
		if (!buffer)
			snprintf(e.text, sizeof e.text, "no buffer");
		copy_error(e, error);
	}
	return Q(v);
}

quex_json *quex_json_load_file(FILE *input, int, quex_json_error *error) {
	json_error_t e;
	memset(&e, 0, sizeof e);
	// Reads from the current position to the end of the stream. The stream is left open for the
	// caller to close.
	json_t *v = input ? json_loadf(input, kLoadFlags, &e) : nullptr;
	if (!v) {
		if (!input)
			snprintf(e.text, sizeof e.text, "no stream");
		copy_error(e, error);
	}
	return Q(v);
}

quex_json *quex_json_load_new_file(const char *path, int, quex_json_error *error) {
	json_error_t e;
	memset(&e, 0, sizeof e);
	json_t *v = path ? json_load_file(path, kLoadFlags, &e) : nullptr;
	if (!v) {
		if (!path)
			snprintf(e.text, sizeof e.text, "no path");
		copy_error(e, error);
	}
	return Q(v);
}

char *quex_json_dump_string_format(const quex_json *value, int flags) {
	// The text comes from the host allocator and belongs to the caller. Null means a null value or
	// a failed dump.
	return value ? json_dumps(J(value), dump_flags(flags)) : nullptr;
}

int quex_json_dump_new_file_format(const quex_json *value, const char *path, int flags) {
	if (!value || !path)
		return -1;
	return json_dump_file(J(value), path, dump_flags(flags)) == 0 ? 0 : -1;
}

int quex_json_dump_file_format(const quex_json *value, FILE *output, int flags) {
	if (!value || !output)
		return -1;
	return json_dumpf(J(value), output, dump_flags(flags)) == 0 ? 0 : -1;
}

size_t quex_json_size_format(const quex_json *value, int flags) {
	// With no buffer jansson writes nothing and returns the bytes needed, without a terminator:
	// {"a":1} in compact form gives 7. A failed dump gives 0.
	return value ? json_dumpb(J(value), nullptr, 0, dump_flags(flags)) : 0;
}

void quex_json_free(void *text) { __quex_free(text, __FILE__, __LINE__, __func__); }

enum quex_json_type quex_json_typeof(const quex_json *value) {
	// The cast needs quex_json_type to keep the same numbering as jansson's json_type.
	return value ? static_cast<quex_json_type>(json_typeof(J(value))) : QUEX_JSON_NULL;
}
int quex_json_is_object(const quex_json *v) { return v && json_is_object(J(v)); }
int quex_json_is_array(const quex_json *v) { return v && json_is_array(J(v)); }
int quex_json_is_string(const quex_json *v) { return v && json_is_string(J(v)); }
int quex_json_is_integer(const quex_json *v) { return v && json_is_integer(J(v)); }
int quex_json_is_real(const quex_json *v) { return v && json_is_real(J(v)); }
int quex_json_is_number(const quex_json *v) { return v && json_is_number(J(v)); }
int quex_json_is_true(const quex_json *v) { return v && json_is_true(J(v)); }
// Unlike the other tests, a null pointer answers yes here, in line with quex_json_typeof.
int quex_json_is_null(const quex_json *v) { return !v || json_is_null(J(v)); }

// The create functions hand the caller a reference to release with quex_json_unref, or null on
// failure.
quex_json *quex_json_object_create(void) { return Q(json_object()); }
quex_json *quex_json_array_create(void) { return Q(json_array()); }
quex_json *quex_json_string_create(const char *value) { return value ? Q(json_string(value)) : nullptr; }
// The explicit length allows zero bytes inside the string.
quex_json *quex_json_stringn_create(const char *value, size_t len) {
	return value ? Q(json_stringn(value, len)) : nullptr;
}
quex_json *quex_json_integer_create(long long value) { return Q(json_integer(value)); }
quex_json *quex_json_real_create(double value) { return Q(json_real(value)); }
quex_json *quex_json_boolean_create(int value) { return Q(json_boolean(value)); }
quex_json *quex_json_null_create(void) { return Q(json_null()); }

quex_json *quex_json_pack(const char *format, ...) {
	va_list ap;
	va_start(ap, format);
	// No error record is passed, so a bad format or argument shows only as a null result.
	json_t *v = json_vpack_ex(nullptr, 0, format, ap);
	va_end(ap);
	return Q(v);
}

quex_json *quex_json_deep_copy(const quex_json *value) { return value ? Q(json_deep_copy(J(value))) : nullptr; }
// A null pointer equals nothing, not even another null pointer.
int quex_json_equal(const quex_json *a, const quex_json *b) { return json_equal(J(a), J(b)); }

// The text lives inside the value and must not be freed or used after the value goes. A value that
// is not a string gives null.
const char *quex_json_string_get(const quex_json *value) { return value ? json_string_value(J(value)) : nullptr; }
// Counts UTF-8 bytes, not characters: "é" gives 2.
size_t quex_json_string_length(const quex_json *value) { return value ? json_string_length(J(value)) : 0; }
int quex_json_string_set(quex_json *value, const char *text) {
	return value && text ? json_string_set(J(value), text) : -1;
}
long long quex_json_integer_get(const quex_json *value) { return value ? json_integer_value(J(value)) : 0; }
double quex_json_real_get(const quex_json *value) { return value ? json_real_value(J(value)) : 0.0; }
// Accepts both number types. For an integer 3 this gives 3.0, while quex_json_real_get gives 0.0.
double quex_json_number_value(const quex_json *value) { return value ? json_number_value(J(value)) : 0.0; }

quex_json *quex_json_object_get(const quex_json *object, const char *key) {
	// The result is borrowed from the object; call quex_json_ref to keep it beyond the object or
	// the entry.
	return object && key ? Q(json_object_get(J(object), key)) : nullptr;
}
size_t quex_json_object_size(const quex_json *object) { return object ? json_object_size(J(object)) : 0; }
int quex_json_object_set(quex_json *object, const char *key, quex_json *value) {
	// The caller's reference to value is used up on failure as well as on success, so it must not
	// be released again after the call.
	if (!object || !key || !json_is_object(J(object))) {
		quex_json_unref(value);
		return -1;
	}
	return json_object_set_new(J(object), key, J(value));
}
int quex_json_object_del(quex_json *object, const char *key) {
	return object && key ? json_object_del(J(object), key) : -1;
}
int quex_json_object_update(quex_json *object, quex_json *other) {
	// A shallow merge: keys already present are overwritten, and both objects then share the
	// values.
	return object && other ? json_object_update(J(object), J(other)) : -1;
}

quex_json_iter *quex_json_object_iter(quex_json *object) {
	return object ? static_cast<quex_json_iter *>(json_object_iter(J(object))) : nullptr;
}
quex_json_iter *quex_json_object_iter_next(quex_json *object, quex_json_iter *iter) {
	// Null marks the end. Fetch the next iterator before deleting the current key, since the
	// iterator points into that entry.
	return object && iter ? static_cast<quex_json_iter *>(json_object_iter_next(J(object), iter)) : nullptr;
}
const char *quex_json_object_iter_key(quex_json_iter *iter) { return iter ? json_object_iter_key(iter) : nullptr; }
quex_json *quex_json_object_iter_value(quex_json_iter *iter) {
	return iter ? Q(json_object_iter_value(iter)) : nullptr;
}

size_t quex_json_array_size(const quex_json *array) { return array ? json_array_size(J(array)) : 0; }
quex_json *quex_json_array_get(const quex_json *array, size_t index) {
	// Borrowed like an object member; an index past the end gives null.
	return array ? Q(json_array_get(J(array), index)) : nullptr;
}
int quex_json_array_append(quex_json *array, quex_json *value) {
	// As in quex_json_object_set, value is used up whatever the outcome.
	if (!array || !json_is_array(J(array))) {
		quex_json_unref(value);
		return -1;
	}
	return json_array_append_new(J(array), J(value));
}
int quex_json_array_insert(quex_json *array, size_t index, quex_json *value) {
	if (!array || !json_is_array(J(array))) {
		quex_json_unref(value);
		return -1;
	}
	// An index equal to the size appends; a larger one fails, and jansson releases value.
	return json_array_insert_new(J(array), index, J(value));
}
int quex_json_array_remove(quex_json *array, size_t index) {
	// Later elements move down. After removing index 0 of [a, b, c], b is at 0, so a removing loop
	// must not advance.
	return array ? json_array_remove(J(array), index) : -1;
}
int quex_json_array_extend(quex_json *array, quex_json *other) {
	// The elements are shared, not copied, and other keeps its own references.
	return array && other ? json_array_extend(J(array), J(other)) : -1;
}
int quex_json_array_clear(quex_json *array) { return array ? json_array_clear(J(array)) : -1; }

}  // extern "C"
