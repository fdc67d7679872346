// Configuration: the host's directories, categories of variables and a small text file format
// ("[section]" lines and "name = value" lines with backslash escapes) of our own.
#include "quex/config.h"
#include "quex/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Holds settings as a config that owns categories, each owning a linked list of variables in file
// order. Loading trims each line, opens a category at a section line and appends the pairs that
// follow to it. Lookups walk the same lists and return borrowed pointers; saving writes one
// category back with its values escaped. The two directory pointers are separate global state,
// filled at library load and replaceable through quex_config_set_dirs.
const char *quex_config_QUEX_VAR_DIR = nullptr;
const char *quex_config_QUEX_MODULE_DIR = nullptr;

// Owns the nodes reachable from first. The last pointer is the tail, or null for an empty list,
// and spares appends a walk from the head.
struct quex_category {
	std::string name;
	std::string file;
	int lineno = 0;
	quex_variable *first = nullptr;
	quex_variable *last = nullptr;
};

struct quex_config {
	std::vector<quex_category *> categories;
};

namespace {

// Function-local, so that they are built on first use: load_host_dirs runs before the static
// initializers of this file, which would otherwise construct the texts again over what it set.
std::string &var_dir_text() {
	static std::string text;
	return text;
}
std::string &module_dir_text() {
	static std::string text;
	return text;
}

// Runs when libquexhost is loaded, so before the static initializers of any module.
__attribute__((constructor(101))) void load_host_dirs() {
	const char *var = getenv("QUEX_VAR_DIR");
	const char *mod = getenv("QUEX_MODULE_DIR");
	quex_config_set_dirs(var && *var ? var : "/var/lib/quex", mod && *mod ? mod : "/usr/lib/quex/modules");
}

// A raw line break would split the pair, as the loader reads one pair per line. Doubling the
// backslash keeps the reverse step unambiguous.
std::string escape_value(const char *v) {
	std::string out;
	for (const char *p = v ? v : ""; *p; ++p) {
		switch (*p) {
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		default: out += *p;
		}
	}
	return out;
}

std::string unescape_value(const std::string &v) {
	std::string out;
	for (size_t i = 0; i < v.size(); ++i) {
		if (v[i] == '\\' && i + 1 < v.size()) {
			// Consuming the next character here stops a doubled backslash from starting another
			// escape: \\n gives a backslash and an n, not a line break. A lone trailing backslash
			// is kept.
			char n = v[++i];
			out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
		} else {
			out += v[i];
		}
	}
	return out;
}

std::string trim(const std::string &s) {
	size_t b = s.find_first_not_of(" \t\r");
	if (b == std::string::npos)
		return "";
	size_t e = s.find_last_not_of(" \t\r");
	return s.substr(b, e - b + 1);
}

}  // namespace

extern "C" {

void quex_config_set_dirs(const char *var_dir, const char *module_dir) {
	if (var_dir) {
		var_dir_text() = var_dir;
		// Assigning can move the text, so the public pointer is taken again, and pointers read
		// earlier must not be kept across a call. A null argument leaves its directory unchanged.
		quex_config_QUEX_VAR_DIR = var_dir_text().c_str();
	}
	if (module_dir) {
		module_dir_text() = module_dir;
		quex_config_QUEX_MODULE_DIR = module_dir_text().c_str();
	}
}

struct quex_category *quex_category_new(const char *name, const char *in_file, int lineno) {
	auto *cat = new (std::nothrow) quex_category;
	if (!cat)
		return nullptr;
	cat->name = name ? name : "";
	cat->file = in_file ? in_file : "";
	cat->lineno = lineno;
	return cat;
}

void quex_category_destroy(struct quex_category *cat) {
	if (!cat)
		return;
	quex_variables_destroy(cat->first);
	delete cat;
}

const char *quex_category_get_name(const struct quex_category *cat) { return cat ? cat->name.c_str() : nullptr; }

struct quex_variable *quex_category_first(struct quex_category *cat) { return cat ? cat->first : nullptr; }

struct quex_variable *_quex_variable_new(const char *name, const char *value, const char *filename) {
	if (!name || !value)
		return nullptr;
	if (!filename)
		filename = "";
	size_t nl = strlen(name) + 1, vl = strlen(value) + 1, fl = strlen(filename) + 1;
	// One block holds the struct and the three texts with their terminators, so a single free
	// releases everything. Name "a", value "bc" and an empty file add 2 + 3 + 1 bytes.
	auto *var = static_cast<quex_variable *>(
		__quex_calloc(1, sizeof(quex_variable) + nl + vl + fl, __FILE__, __LINE__, __func__));
	if (!var)
		return nullptr;
	char *p = var->stuff;
	memcpy(p, name, nl);
	var->name = p;
	p += nl;
	memcpy(p, value, vl);
	var->value = p;
	p += vl;
	memcpy(p, filename, fl);
	var->file = p;
	return var;
}

void quex_variables_destroy(struct quex_variable *var) {
	while (var) {
		quex_variable *next = var->next;
		__quex_free(var, __FILE__, __LINE__, __func__);
		var = next;
	}
}

void quex_variable_append(struct quex_category *cat, struct quex_variable *variable) {
	if (!cat || !variable)
		return;
	if (cat->last)
		cat->last->next = variable;
	else
		cat->first = variable;
	cat->last = variable;
	// The argument may head a whole chain, so last moves on to its real tail. The category owns
	// these nodes from now on.
	while (cat->last->next)
		cat->last = cat->last->next;
}

int quex_variable_update(struct quex_category *cat, const char *name, const char *value) {
	if (!cat || !name || !value)
		return -1;
	// Built before the old node is touched, so a failure changes nothing and value may even point
	// into the node being replaced.
	quex_variable *fresh = _quex_variable_new(name, value, "");
	if (!fresh)
		return -1;
	quex_variable **link = &cat->first;
	quex_variable *prev = nullptr;
	for (quex_variable *v = cat->first; v; prev = v, link = &v->next, v = v->next) {
		if (strcmp(v->name, name) == 0) {
			// The new node takes the old one's position; later duplicates stay. A pointer to the
			// old value from quex_variable_find ends with the old node.
			fresh->next = v->next;
			*link = fresh;
			if (cat->last == v)
				cat->last = fresh;
			__quex_free(v, __FILE__, __LINE__, __func__);
			return 0;
		}
	}
	(void)prev;
	quex_variable_append(cat, fresh);
	return 0;
}

const char *quex_variable_find(const struct quex_category *cat, const char *name) {
	if (!cat || !name)
		return nullptr;
	for (const quex_variable *v = cat->first; v; v = v->next)
		if (strcmp(v->name, name) == 0)
			return v->value;
	return nullptr;
}

struct quex_config *quex_config_load2(const char *filename, const char *, int) {
	if (!filename)
		return CONFIG_STATUS_FILEMISSING;
	std::ifstream in(filename);
	if (!in)
		return CONFIG_STATUS_FILEMISSING;
	auto *cfg = new quex_config;
	quex_category *current = nullptr;
	std::string line;
	int lineno = 0;
	while (std::getline(in, line)) {
		++lineno;
		std::string t = trim(line);
		if (t.empty() || t[0] == ';' || t[0] == '#')
			continue;
		if (t[0] == '[') {
			size_t close = t.find(']');
			if (close == std::string::npos) {
				quex_config_destroy(cfg);
				return CONFIG_STATUS_FILEINVALID;
			}
			current = quex_category_new(t.substr(1, close - 1).c_str(), filename, lineno);
			cfg->categories.push_back(current);
			continue;
		}
		size_t eq = t.find('=');
		// A pair before the first section, or a line without '=', rejects the whole file.
		if (eq == std::string::npos || !current) {
			quex_config_destroy(cfg);
			return CONFIG_STATUS_FILEINVALID;
		}
		std::string name = trim(t.substr(0, eq));
		// The split is at the first '=', so "k = a=b" yields "a=b". Trimming precedes unescaping,
		// so an escaped \r at the end survives while the raw one of a CRLF line goes.
		std::string value = unescape_value(trim(t.substr(eq + 1)));
		quex_variable_append(current, _quex_variable_new(name.c_str(), value.c_str(), filename));
	}
	return cfg;
}

void quex_config_destroy(struct quex_config *config) {
	// The invalid status is a marker rather than an object, so it must not be dereferenced.
	if (!config || config == CONFIG_STATUS_FILEINVALID)
		return;
	for (quex_category *c : config->categories)
		quex_category_destroy(c);
	delete config;
}

// Repeated sections stay separate categories, and the first one is returned.
struct quex_category *quex_category_get(struct quex_config *config, const char *name) {
	if (!config || config == CONFIG_STATUS_FILEINVALID || !name)
		return nullptr;
	for (quex_category *c : config->categories)
		if (c->name == name)
			return c;
	return nullptr;
}

const char *quex_variable_retrieve(struct quex_config *config, const char *category,
                                   const char *variable) {
	return quex_variable_find(quex_category_get(config, category), variable);
}

int quex_category_simple_text_file_save(const char *path, const struct quex_category *cat) {
	if (!path || !cat)
		return -1;
	FILE *f = fopen(path, "w");
	if (!f)
		return -1;
	fprintf(f, "[%s]\n", cat->name.c_str());
	for (const quex_variable *v = cat->first; v; v = v->next)
		fprintf(f, "%s = %s\n", v->name, escape_value(v->value).c_str());
	// Read before fclose ends the stream. Closing flushes buffered text, so its failure counts as
	// well.
	int bad = ferror(f);
	if (fclose(f) != 0)
		bad = 1;
	return bad ? -1 : 0;
}

}  // extern "C"
