/*
 * Directory helpers of the host. Thread-safe (they touch only the file system).
 */
#ifndef QUEX_DIRS_H
#define QUEX_DIRS_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates `path` and its missing parents (like mkdir -p). 0 also when it exists; -1 with errno. */
int quex_mkdir(const char *path, mode_t mode);
/* Removes `path` with everything in it. A symbolic link is removed, never followed.
 * 0 on success (or when nothing was there), -1 with errno otherwise. */
int quex_rmdir(const char *path);

/* Called for every entry (files and directories, "." and ".." excluded) with the directory,
 * the entry's name and `obj`. A non-zero result stops the walk and is returned. */
typedef int (*quex_file_on_file)(const char *dir_name, const char *filename, void *obj);
/* Walks `dir_name` to `max_depth` levels (1: only its own entries; -1 unlimited), entries of each
 * directory in sorted order. Returns 0, the callback's non-zero result, or -1 when `dir_name`
 * cannot be opened. */
int quex_file_read_dirs(const char *dir_name, quex_file_on_file on_file, void *obj, int max_depth);

#ifdef __cplusplus
}
#endif
#endif
