/* fatal.h -- the one path every broken invariant takes, in every module.
 *
 * kelvoAssertFailed() hands the failed expression, the file name diagnostics use and the line
 * to the installed handler and stops the process if the handler returns. Until the server
 * installs its own (the assertion report and crash report of debug.cpp, from
 * initServerConfig), the handler prints "=== ASSERTION FAILED ===" and "==> file:line 'expr'
 * is not true" on standard error and aborts: the leaf modules, the client library and the
 * tools share the same path and the same text. */
#ifndef KELVO_FATAL_H
#define KELVO_FATAL_H

using kelvoAssertHandler = void (*)(const char *estr, const char *file, int line);

[[noreturn]] void kelvoAssertFailed(const char *estr, const char *file, int line);
/* Installs handler (null: the default one); returns the previous one. */
kelvoAssertHandler kelvoSetAssertHandler(kelvoAssertHandler handler);

/* The expression's own text is the message. file: the module's name in diagnostics. */
#define kelvoAssertIn(file, e) ((e) ? (void)0 : kelvoAssertFailed(#e, file, __LINE__))

#endif
