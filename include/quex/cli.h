/*
 * Command-line interface of the host: modules register entries, each with a
 * handler that fills in its command words and usage text when the host
 * initialises the entry and that runs the command later; all output goes
 * through quex_cli to the descriptor of the connection that gave the command.
 *
 * Ownership: entries stay the module's; the host keeps pointers to them from
 * register to unregister. Argument words are borrowed for the handler call.
 *
 * Threads: register, unregister and quex_cli_command may be called from any
 * thread; a handler runs on the thread that runs the command.
 */
#ifndef QUEX_CLI_H
#define QUEX_CLI_H

#ifdef __cplusplus
extern "C" {
#endif

struct quex_module;

/* What a handler is called for. */
enum quex_cli_command {
    QUEX_CLI_INIT = -2,     /* fill in command and usage; return null */
    QUEX_CLI_GENERATE = -3, /* offer a completion; return null for none */
    QUEX_CLI_HANDLER = 0,   /* run the command */
};

struct quex_cli_args {
    int fd;                  /* where quex_cli writes the output */
    int argc;                /* number of words, the command words included */
    const char *const *argv; /* borrowed words */
};

struct quex_cli_entry;
typedef char *(*quex_cli_handler)(struct quex_cli_entry *entry, int cmd, struct quex_cli_args *args);

/* Handler results: done, or show the entry's usage. */
#define QUEX_CLI_SUCCESS ((char *)0)
#define QUEX_CLI_SHOWUSAGE ((char *)1)

struct quex_cli_entry {
    const char *command; /* words separated by single blanks; set by the handler at init */
    const char *summary;
    const char *usage;   /* set by the handler at init */
    quex_cli_handler handler;
    struct quex_module *module; /* set by the host at register */
};

/* Registers `len` entries, calling each handler with QUEX_CLI_INIT; 0 on
 * success, -1 when an entry has no handler or no command after init. */
int __quex_cli_register_multiple(struct quex_cli_entry *entries, int len, struct quex_module *module);
/* Unregisters `len` entries; 0 on success. */
int quex_cli_unregister_multiple(struct quex_cli_entry *entries, int len);

/* Writes formatted output to a CLI connection's descriptor. */
void quex_cli(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Host side: runs the command whose words begin `argv` (the longest entry
 * whose command words all match). Writes the usage when the handler asks for
 * it. 0 done, 1 usage shown, -1 no such command. */
int quex_cli_command(int fd, int argc, const char *const *argv);

#ifdef __cplusplus
}
#endif

#endif
