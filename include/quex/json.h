/*
 * JSON values of the host.
 *
 * Values are reference counted. Constructors and loaders return a new reference owned by the
 * caller; getters (object_get, array_get, string_get...) return borrowed values that live as long
 * as their holder. Setters and appenders take over the reference they are given ("_new" in their
 * contract, as in every host call that says so). Objects keep their members in insertion order.
 * Dump texts come from the host allocator: quex_json_free and __quex_free are interchangeable.
 * A value may be read from several threads; changing it needs the caller's own exclusion.
 */
#ifndef QUEX_JSON_H
#define QUEX_JSON_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quex_json quex_json;

enum quex_json_type {
	QUEX_JSON_OBJECT = 0,
	QUEX_JSON_ARRAY = 1,
	QUEX_JSON_STRING = 2,
	QUEX_JSON_INTEGER = 3,
	QUEX_JSON_REAL = 4,
	QUEX_JSON_TRUE = 5,
	QUEX_JSON_FALSE = 6,
	QUEX_JSON_NULL = 7,
};

/* Where and why a load failed; `text` is empty on success. Zero it before a load. */
typedef struct quex_json_error {
	int line;
	int column;
	int position;
	char source[80];
	char text[160];
} quex_json_error;

/* Dump flags. */
#define QUEX_JSON_COMPACT 0           /* 0: compact, no spaces */
#define QUEX_JSON_PRETTY 0x1          /* one member per line, indented */
#define QUEX_JSON_SORT_KEYS 0x2
#define QUEX_JSON_ENCODE_ANY 0x4      /* allow non-container top-level values */

/* Reference counting; unref accepts null. ref returns its argument. */
quex_json *quex_json_ref(quex_json *value);
void quex_json_unref(quex_json *value);

/* Loading; each returns a new value or null with `error` filled (error may be null). */
quex_json *quex_json_load_string(const char *input, quex_json_error *error);
quex_json *quex_json_load_buf(const char *buffer, size_t buflen, quex_json_error *error);
/* Reads one JSON text from an open stream (borrowed). */
quex_json *quex_json_load_file(FILE *input, int flags, quex_json_error *error);
/* Opens, reads and closes the file at `path`. */
quex_json *quex_json_load_new_file(const char *path, int flags, quex_json_error *error);

/* Dumping; texts are host-allocated, freed with quex_json_free. Null for a null value. */
char *quex_json_dump_string_format(const quex_json *value, int flags);
/* Writes to a new file at `path` (replaced); 0 on success, -1 on failure. */
int quex_json_dump_new_file_format(const quex_json *value, const char *path, int flags);
/* Writes to an open stream; 0 on success. */
int quex_json_dump_file_format(const quex_json *value, FILE *output, int flags);
/* Length of the dumped text; 0 for null. */
size_t quex_json_size_format(const quex_json *value, int flags);
void quex_json_free(void *text);

/* Types. quex_json_typeof of null is QUEX_JSON_NULL. */
enum quex_json_type quex_json_typeof(const quex_json *value);
int quex_json_is_object(const quex_json *value);
int quex_json_is_array(const quex_json *value);
int quex_json_is_string(const quex_json *value);
int quex_json_is_integer(const quex_json *value);
int quex_json_is_real(const quex_json *value);
int quex_json_is_number(const quex_json *value);
int quex_json_is_true(const quex_json *value);
int quex_json_is_null(const quex_json *value);

/* Constructors: new references. */
quex_json *quex_json_object_create(void);
quex_json *quex_json_array_create(void);
quex_json *quex_json_string_create(const char *value);
quex_json *quex_json_stringn_create(const char *value, size_t len);
quex_json *quex_json_integer_create(long long value);
quex_json *quex_json_real_create(double value);
quex_json *quex_json_boolean_create(int value);
quex_json *quex_json_null_create(void);
/* Builds a value from a format in the manner of jansson's json_pack ("o" takes the reference over). */
quex_json *quex_json_pack(const char *format, ...);
/* A deep copy: new reference. */
quex_json *quex_json_deep_copy(const quex_json *value);
/* 1 when both are equal in value. */
int quex_json_equal(const quex_json *a, const quex_json *b);

/* Scalars. string_get: borrowed text, null for a non-string. integer_get: 0 for a non-integer. */
const char *quex_json_string_get(const quex_json *value);
size_t quex_json_string_length(const quex_json *value);
/* Replaces the text of a string value; 0 on success, -1 otherwise. */
int quex_json_string_set(quex_json *value, const char *text);
long long quex_json_integer_get(const quex_json *value);
double quex_json_real_get(const quex_json *value);
/* A real or an integer as a double; 0.0 otherwise. */
double quex_json_number_value(const quex_json *value);

/* Objects. get: borrowed member or null (also for a null or non-object holder). size: 0 for null
 * and non-objects. set takes the reference of `value` over, also when it fails; 0 on success. */
quex_json *quex_json_object_get(const quex_json *object, const char *key);
size_t quex_json_object_size(const quex_json *object);
int quex_json_object_set(quex_json *object, const char *key, quex_json *value);
/* Removes and releases a member; 0 when it was there. */
int quex_json_object_del(quex_json *object, const char *key);
/* Copies every member of `other` into `object` (new references); 0 on success. */
int quex_json_object_update(quex_json *object, quex_json *other);

/* Object iteration in insertion order. */
typedef struct quex_json_iter quex_json_iter;
quex_json_iter *quex_json_object_iter(quex_json *object);
quex_json_iter *quex_json_object_iter_next(quex_json *object, quex_json_iter *iter);
const char *quex_json_object_iter_key(quex_json_iter *iter);
quex_json *quex_json_object_iter_value(quex_json_iter *iter);

/* Arrays. get: borrowed element or null. size: 0 for non-arrays. append takes the reference of
 * `value` over, also when it fails; 0 on success. */
size_t quex_json_array_size(const quex_json *array);
quex_json *quex_json_array_get(const quex_json *array, size_t index);
int quex_json_array_append(quex_json *array, quex_json *value);
int quex_json_array_insert(quex_json *array, size_t index, quex_json *value);
int quex_json_array_remove(quex_json *array, size_t index);
/* Appends every element of `other` (new references); 0 on success. */
int quex_json_array_extend(quex_json *array, quex_json *other);
int quex_json_array_clear(quex_json *array);

#ifdef __cplusplus
}
#endif
#endif
