/*
 * Configuration of the host: its directories, configuration sections ("categories") with their
 * variables, and configuration files.
 *
 * The directory texts are set when libquexhost is loaded (from QUEX_VAR_DIR and QUEX_MODULE_DIR),
 * before any module's static initializers run; they are borrowed and live for the process.
 * A category owns its variables; texts that the find/retrieve calls return are borrowed from it.
 * A category or configuration is used by one thread at a time unless only read.
 */
#ifndef QUEX_CONFIG_H
#define QUEX_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

extern const char *quex_config_QUEX_VAR_DIR;     /* variable-data directory */
extern const char *quex_config_QUEX_MODULE_DIR;  /* module directory */

/* Stand-in: sets the directories (copied); null keeps the current one. */
void quex_config_set_dirs(const char *var_dir, const char *module_dir);

struct quex_variable {
	const char *name;
	const char *value;
	struct quex_variable *next;
	const char *file;
	int lineno;
	/* name, value and file are stored after this record, in the same block */
	char stuff[];
};

struct quex_category;
struct quex_config;

/* quex_config_load2 result when the file is invalid. */
#define CONFIG_STATUS_FILEMISSING ((struct quex_config *)0)
#define CONFIG_STATUS_FILEINVALID ((struct quex_config *)-2)

/* New empty category owned by the caller (destroy it), or null. */
struct quex_category *quex_category_new(const char *name, const char *in_file, int lineno);
void quex_category_destroy(struct quex_category *cat);
const char *quex_category_get_name(const struct quex_category *cat);
/* First variable (borrowed); follow `next` for the others. */
struct quex_variable *quex_category_first(struct quex_category *cat);

/* New variable owned by the caller until appended, or null. */
struct quex_variable *_quex_variable_new(const char *name, const char *value, const char *filename);
void quex_variables_destroy(struct quex_variable *var);
/* Appends `variable` (taken over) at the end of the category. */
void quex_variable_append(struct quex_category *cat, struct quex_variable *variable);
/* Replaces the value of `name` or appends it; 0 on success. */
int quex_variable_update(struct quex_category *cat, const char *name, const char *value);
/* Value of the first variable named `name` (borrowed) or null. */
const char *quex_variable_find(const struct quex_category *cat, const char *name);

/* Loads the configuration file `filename` (a path, or a name under the host's configuration
 * directory). Returns the configuration (caller destroys it), CONFIG_STATUS_FILEMISSING (null)
 * when it cannot be read, or CONFIG_STATUS_FILEINVALID (-2) when it does not parse. */
struct quex_config *quex_config_load2(const char *filename, const char *who_asked, int flags);
void quex_config_destroy(struct quex_config *config);
/* Value of `variable` in section `category` (borrowed) or null. */
const char *quex_variable_retrieve(struct quex_config *config, const char *category,
                                   const char *variable);
/* Section `name` of a configuration (borrowed) or null. */
struct quex_category *quex_category_get(struct quex_config *config, const char *name);

/* Writes `cat` as a one-section text file at `path` (replaced); 0 on success, -1 on failure.
 * The format: "[name]" then one "name = value" line per variable, with backslash, newline and
 * carriage return in values written as \\, \n and \r. quex_config_load2 reads it back. */
int quex_category_simple_text_file_save(const char *path, const struct quex_category *cat);

#ifdef __cplusplus
}
#endif
#endif
