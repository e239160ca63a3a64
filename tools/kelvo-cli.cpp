/* kelvo-cli -- the command-line client.
 *
 * With a command on the command line it runs it (-r times, -i seconds apart), prints the
 * reply and exits; without one it reads commands line by line. On a terminal (with libedit)
 * lines are edited with history, Tab completes command names, the arguments still to type are
 * shown at the right of the line, and Ctrl-C clears the line instead of leaving. Lines are
 * split like a shell splits them: double quotes take the escapes \n \r \t \b \a \\ \" and
 * \xHH, single quotes take \' only. `help <command>` shows a command's syntax and summary.
 * SUBSCRIBE, PSUBSCRIBE and MONITOR print every message as it arrives until interrupted.
 *
 * Other modes: --pipe sends the commands of standard input (protocol or one command per line)
 * without waiting for each reply, and counts replies and errors; --latency measures PING
 * round trips; --stat prints a line of server figures per interval (-i, default 1 second).
 *
 * Connections: a command is never sent twice. A connection the server closed while idle (a
 * timeout, a restart) is noticed before sending and re-established, repeating AUTH and
 * SELECT; one lost after sending is reported, since the server may have run the command, and
 * the next command reconnects. SHUTDOWN's closed connection is its success. A rejected -a
 * password or -n database stops the client. Exit status: 1 when the server could not be
 * reached, an option is wrong or, running a command from the command line, the server
 * replied with an error; 0 otherwise. */
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifdef KELVO_HAVE_LIBEDIT
#include <histedit.h>
#endif

#include "cli_format.h"
#include "cli_help.h"
#include "kelvocli.h"
#include "sds.h"
#include "zmalloc.h"

namespace {

constexpr char kCliVersion[] = "kelvo-cli 0.1";
constexpr int CLI_REPLY_ERROR = 1; /* cliSendCommand: the server answered with an error */

cliConfig config;
kelvoContext *context;

const char *cliPeerName(char *buf, size_t len) {
    if (config.hostsocket)
        snprintf(buf, len, "%s", config.hostsocket);
    else
        snprintf(buf, len, "%s:%d", config.hostip, config.hostport);
    return buf;
}

long long cliUstime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void cliDisconnect() {
    if (context != nullptr) kelvoFree(context);
    context = nullptr;
}

/* Sends argv and waits for the reply on the current context; null with context->err set on
 * a connection or protocol failure. */
kelvoReply *cliSend(int argc, const char **argv, const size_t *argvlen) {
    return static_cast<kelvoReply *>(kelvoCommandArgv(context, argc, argv, argvlen));
}

/* AUTH or SELECT on a fresh connection. A rejection of what the command line asked for ends
 * the client: running commands as the wrong user or in the wrong database is worse. */
int cliConnectCommand(const char **argv) {
    kelvoReply *r = cliSend(2, argv, nullptr);
    if (r == nullptr) {
        fprintf(stderr, "Error: %s\n", context->errstr);
        cliDisconnect();
        return KELVO_ERR;
    }
    if (r->type == KELVO_REPLY_ERROR) {
        fprintf(stderr, "%s failed: %s\n", argv[0], r->str);
        freeReplyObject(r);
        cliDisconnect();
        exit(1);
    }
    freeReplyObject(r);
    return KELVO_OK;
}

/* (Re)connects and repeats AUTH and SELECT. KELVO_OK, or KELVO_ERR after printing why. */
int cliConnect() {
    cliDisconnect();
    context = config.hostsocket ? kelvoConnectUnix(config.hostsocket)
                                : kelvoConnect(config.hostip, config.hostport);
    if (context == nullptr || context->err) {
        char peer[300];
        fprintf(stderr, "Could not connect to kelvo at %s: %s\n", cliPeerName(peer, sizeof(peer)),
                context ? context->errstr : "Out of memory");
        cliDisconnect();
        return KELVO_ERR;
    }
    char db[16];
    snprintf(db, sizeof(db), "%d", config.dbnum);
    const char *authArgv[2] = {"AUTH", config.auth};
    const char *selectArgv[2] = {"SELECT", db};
    if (config.auth != nullptr && cliConnectCommand(authArgv) != KELVO_OK) return KELVO_ERR;
    if (config.dbnum != 0 && cliConnectCommand(selectArgv) != KELVO_OK) return KELVO_ERR;
    return KELVO_OK;
}

/* Whether the idle connection is still open: the server may have closed it (a timeout, a
 * restart) since the last reply. Nothing is sent, so reconnecting is safe. */
bool cliConnectionOpen() {
    pollfd p = {context->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    char b;
    ssize_t n = recv(context->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

/* A connection to send on: the open one, or a new one. KELVO_ERR after printing why not. */
int cliEnsureConnected() {
    if (context != nullptr && cliConnectionOpen()) return KELVO_OK;
    return cliConnect();
}

void cliPrintReply(const kelvoReply *r) {
    sds out = cliFormatReply(r, config.output);
    fwrite(out, 1, sdslen(out), stdout);
    fflush(stdout); /* streamed messages must show as they come, also through a pipe */
    sdsfree(out);
}

/* Prints every further reply until the connection ends: the feed of SUBSCRIBE or MONITOR. */
void cliStream() {
    for (;;) {
        void *reply;
        if (kelvoGetReply(context, &reply) != KELVO_OK || reply == nullptr) {
            fprintf(stderr, "Error: %s\n", context->errstr);
            return;
        }
        cliPrintReply(static_cast<kelvoReply *>(reply));
        freeReplyObject(reply);
    }
}

/* Prints `help` or `help <topic>`. */
void cliHelp(int argc, const char **argv) {
    if (argc < 2) {
        printf("%s\n"
               "Type a command and its arguments, as in: set greeting \"hello world\"\n"
               "  help <command>   the command's syntax and what it does\n"
               "  help @<group>    the commands of a group: keys, string, list, set, "
               "sorted_set,\n"
               "                   hash, pubsub, transactions, scripting, connection, server, "
               "cluster\n"
               "  quit             leave\n"
               "On a terminal, Tab completes command names, the arguments still to type show "
               "at the\nright of the line, and Ctrl-C clears the line.\n",
               kCliVersion);
    } else {
        sds topic = sdsempty();
        for (int i = 1; i < argc; i++)
            topic = sdscat(sdscat(topic, i > 1 ? " " : ""), argv[i]);
        sds text = cliHelpText(sdsempty(), topic);
        if (text == nullptr)
            printf("No help for '%s': help alone lists the ways to ask\n", topic);
        else
            fwrite(text, 1, sdslen(text), stdout);
        sdsfree(text);
        sdsfree(topic);
    }
    fflush(stdout);
}

/* Runs one command `repeat` times. KELVO_OK; CLI_REPLY_ERROR when some reply was an error;
 * KELVO_ERR when the server could not be reached or the connection was lost. */
int cliSendCommand(int argc, const char **argv, const size_t *argvlen, long long repeat) {
    const char *name = argv[0];
    if (!strcasecmp(name, "help")) {
        cliHelp(argc, argv);
        return KELVO_OK;
    }
    int streaming = !strcasecmp(name, "subscribe") || !strcasecmp(name, "psubscribe") ||
                    !strcasecmp(name, "monitor");
    int status = KELVO_OK;
    for (long long i = 0; repeat < 0 || i < repeat; i++) {
        if (cliEnsureConnected() != KELVO_OK) return KELVO_ERR;
        kelvoReply *r = cliSend(argc, argv, argvlen);
        if (r == nullptr) {
            /* The request may have reached the server: it is not sent again. */
            bool closed = context->err == KELVO_ERR_EOF ||
                          (context->err == KELVO_ERR_IO && strstr(context->errstr, "reset"));
            if (!strcasecmp(name, "shutdown") && closed) {
                cliDisconnect(); /* the server stopped, as asked */
                return status;
            }
            fprintf(stderr, "Error: %s\n", context->errstr);
            cliDisconnect();
            return KELVO_ERR;
        }
        cliPrintReply(r);
        if (r->type == KELVO_REPLY_ERROR) {
            status = CLI_REPLY_ERROR;
        } else if (!strcasecmp(name, "select") && argc == 2) {
            config.dbnum = atoi(argv[1]); /* the prompt and later reconnects follow it */
        } else if (!strcasecmp(name, "auth") && argc == 2) {
            static sds auth = nullptr; /* later reconnects authenticate the same way */
            sdsfree(auth);
            auth = sdsnewlen(argv[1], argvlen ? argvlen[1] : strlen(argv[1]));
            config.auth = auth;
        } else if (!strcasecmp(name, "quit")) {
            cliDisconnect(); /* the server closes it */
        }
        freeReplyObject(r);
        if (streaming) {
            cliStream();
            return status;
        }
        if (config.interval > 0 && (repeat < 0 || i + 1 < repeat)) {
            timespec ts;
            ts.tv_sec = static_cast<time_t>(config.interval);
            ts.tv_nsec =
                static_cast<long>((config.interval - static_cast<double>(ts.tv_sec)) * 1e9);
            while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
            }
        }
    }
    return status;
}

void cliUsage(FILE *f) {
    fprintf(f, "Usage: kelvo-cli [OPTIONS] [cmd [arg [arg ...]]]\n"
               "  -h <hostname>  Server hostname (default: 127.0.0.1)\n"
               "  -p <port>      Server port (default: 6379)\n"
               "  -s <socket>    Server socket (overrides hostname and port)\n"
               "  -a <password>  Password to use when connecting to the server\n"
               "  -n <db>        Database number\n"
               "  -r <repeat>    Execute the command N times (-1: until interrupted)\n"
               "  -i <interval>  Wait <interval> seconds between repeats (decimals allowed)\n"
               "  -x             Read the last argument from standard input\n"
               "  --raw          Raw output (the default when output is not a terminal)\n"
               "  --no-raw       Human output even when output is not a terminal\n"
               "  --pipe         Send the commands of standard input (protocol, or one per\n"
               "                 line) without waiting for each reply; print a summary\n"
               "  --latency      Measure PING round trips until interrupted\n"
               "  --stat         Print keys, memory, clients and requests every interval\n"
               "  --help         This help\n"
               "  --version      Version\n"
               "Without a command, commands are read line by line; 'help' for help, 'quit' or\n"
               "end of input ends.\n");
}

/* ---------------------------------------------------------------------------------------
 * Line input */

char prompt[400];

void cliUpdatePrompt() {
    char peer[300];
    cliPeerName(peer, sizeof(peer));
    if (context == nullptr)
        snprintf(prompt, sizeof(prompt), "not connected> ");
    else if (config.dbnum)
        snprintf(prompt, sizeof(prompt), "%s[%d]> ", peer, config.dbnum);
    else
        snprintf(prompt, sizeof(prompt), "%s> ", peer);
}

/* A line from a pipe or file, without its line end; null at the end of input. */
char *cliReadPlainLine(int tty) {
    if (tty) {
        fputs(prompt, stdout);
        fflush(stdout);
    }
    size_t cap = 0;
    char *line = nullptr;
    ssize_t n = getline(&line, &cap, stdin);
    if (n < 0) {
        free(line);
        return nullptr;
    }
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return line;
}

#ifdef KELVO_HAVE_LIBEDIT
EditLine *editor;
History *history_;
char histfile[1024];
sds hint; /* shown at the right of the line */

const char *cliPromptFn(EditLine *) {
    return prompt;
}
const char *cliHintFn(EditLine *) {
    return hint ? hint : "";
}

/* The line typed so far, up to the cursor. */
sds cliLineToCursor(EditLine *el) {
    const LineInfo *li = el_line(el);
    return sdsnewlen(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
}

void cliUpdateHint(EditLine *el) {
    const LineInfo *li = el_line(el);
    sds line = sdsnewlen(li->buffer, static_cast<size_t>(li->lastchar - li->buffer));
    sdsfree(hint);
    hint = cliHint(line);
    sdsfree(line);
}

/* Space: inserts it and brings the hint up to date for the next argument. */
unsigned char cliSpaceFn(EditLine *el, int) {
    if (el_insertstr(el, " ") == -1) return CC_ERROR;
    cliUpdateHint(el);
    return CC_REFRESH;
}

/* Backspace: deletes the character before the cursor and brings the hint up to date. */
unsigned char cliBackspaceFn(EditLine *el, int) {
    const LineInfo *li = el_line(el);
    if (li->cursor == li->buffer) return CC_ERROR;
    el_deletestr(el, 1);
    cliUpdateHint(el);
    return CC_REFRESH;
}

/* Ctrl-C: the line is dropped, the client stays. */
unsigned char cliClearFn(EditLine *el, int) {
    const LineInfo *li = el_line(el);
    el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
    li = el_line(el);
    el_deletestr(el, static_cast<int>(li->lastchar - li->buffer));
    sdsfree(hint);
    hint = nullptr;
    return CC_REFRESH;
}

/* Tab: completes the command name under the cursor; several candidates complete to their
 * common start, then show as a list. */
unsigned char cliCompleteFn(EditLine *el, int) {
    sds typed = cliLineToCursor(el);
    if (strchr(typed, ' ') != nullptr || strchr(typed, '\t') != nullptr) {
        sdsfree(typed);
        return CC_ERROR; /* only command names complete */
    }
    sds matches[kCliNumCommands];
    size_t n = cliCompleteCommand(typed, matches, kCliNumCommands);
    unsigned char ret = CC_REFRESH;
    if (n == 0) {
        ret = CC_ERROR;
    } else if (n == 1) {
        el_insertstr(el, matches[0] + sdslen(typed));
        el_insertstr(el, " ");
        cliUpdateHint(el);
    } else {
        size_t common = sdslen(matches[0]);
        for (size_t i = 1; i < n; i++) {
            size_t j = 0;
            while (j < common && matches[i][j] == matches[0][j])
                j++;
            common = j;
        }
        if (common > sdslen(typed)) {
            sds more = sdsnewlen(matches[0] + sdslen(typed), common - sdslen(typed));
            el_insertstr(el, more);
            sdsfree(more);
        } else {
            fputs("\n", stdout);
            for (size_t i = 0; i < n; i++)
                printf("%s%s", matches[i], i + 1 < n ? "  " : "\n");
            fflush(stdout);
            ret = CC_REDISPLAY;
        }
    }
    for (size_t i = 0; i < n; i++)
        sdsfree(matches[i]);
    sdsfree(typed);
    return ret;
}

void cliEditorStart() {
    /* Characters beyond ASCII are edited and sent as typed only in a UTF-8 locale. */
    setlocale(LC_CTYPE, "");
    if (MB_CUR_MAX == 1) setlocale(LC_CTYPE, "C.UTF-8");
    editor = el_init("kelvo-cli", stdin, stdout, stderr);
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    const char *home = getenv("HOME");
    if (home != nullptr) {
        snprintf(histfile, sizeof(histfile), "%s/.kelvocli_history", home);
        history(history_, &ev, H_LOAD, histfile);
    }
    el_set(editor, EL_EDITOR, "emacs");
    el_set(editor, EL_HIST, history, history_);
    el_set(editor, EL_PROMPT, cliPromptFn);
    el_set(editor, EL_RPROMPT, cliHintFn);
    el_set(editor, EL_SIGNAL, 1);
    /* While a line is edited Ctrl-C is a key (it clears the line), not a signal; a running
     * command is still interrupted by it. */
    el_set(editor, EL_SETTY, "-d", "-isig", nullptr);
    /* Wide names: the narrow form of EL_ADDFN keeps converted copies that are never freed. */
    el_wset(editor, EL_ADDFN, L"kelvo-complete", L"Complete a command name", cliCompleteFn);
    el_wset(editor, EL_ADDFN, L"kelvo-clear", L"Clear the line", cliClearFn);
    el_wset(editor, EL_ADDFN, L"kelvo-space", L"Insert a space and update the hint", cliSpaceFn);
    el_wset(editor, EL_ADDFN, L"kelvo-backspace", L"Delete a character and update the hint",
            cliBackspaceFn);
    el_set(editor, EL_BIND, "^I", "kelvo-complete", nullptr);
    el_set(editor, EL_BIND, "^C", "kelvo-clear", nullptr);
    el_set(editor, EL_BIND, " ", "kelvo-space", nullptr);
    el_set(editor, EL_BIND, "^?", "kelvo-backspace", nullptr);
    el_set(editor, EL_BIND, "^H", "kelvo-backspace", nullptr);
}

void cliEditorStop() {
    if (editor == nullptr) return;
    HistEvent ev;
    if (histfile[0] != '\0') history(history_, &ev, H_SAVE, histfile);
    history_end(history_);
    el_end(editor);
    editor = nullptr;
    sdsfree(hint);
    hint = nullptr;
}

char *cliReadLine(int tty) {
    if (!tty) return cliReadPlainLine(0);
    sdsfree(hint);
    hint = nullptr;
    int count;
    const char *line = el_gets(editor, &count);
    if (line == nullptr || count <= 0) return nullptr;
    sds copy = sdsnew(line);
    sdstrim(copy, "\r\n");
    if (sdslen(copy) > 0) {
        HistEvent ev;
        history(history_, &ev, H_ENTER, copy);
    }
    char *out = strdup(copy);
    sdsfree(copy);
    return out;
}
#else
void cliEditorStart() {}
void cliEditorStop() {}
char *cliReadLine(int tty) {
    return cliReadPlainLine(tty);
}
#endif

/* KELVO_ERR when some command could not reach the server. */
int cliRepl() {
    int status = KELVO_OK;
    int tty = isatty(STDIN_FILENO);
    if (tty) cliEditorStart();
    if (context == nullptr) cliConnect(); /* a failure shows in the prompt; lines retry */
    for (;;) {
        cliUpdatePrompt();
        char *line = cliReadLine(tty);
        if (line == nullptr) break;
        int argc;
        sds *argv = sdssplitargs(line, &argc);
        free(line);
        if (argv == nullptr) {
            printf("Invalid argument(s)\n");
            fflush(stdout);
            continue;
        }
        if (argc > 0) {
            if (!strcasecmp(argv[0], "quit") || !strcasecmp(argv[0], "exit")) {
                sdsfreesplitres(argv, argc);
                break;
            }
            size_t *lens = static_cast<size_t *>(zmalloc(sizeof(size_t) * argc));
            for (int i = 0; i < argc; i++)
                lens[i] = sdslen(argv[i]);
            if (cliSendCommand(argc, const_cast<const char **>(argv), lens, 1) == KELVO_ERR)
                status = KELVO_ERR;
            zfree(lens);
        }
        sdsfreesplitres(argv, argc);
    }
    if (tty) cliEditorStop();
    return status;
}

/* The whole of standard input, for -x. */
sds cliReadStdin() {
    sds buf = sdsempty();
    char chunk[16384];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf = sdscatlen(buf, chunk, static_cast<size_t>(n));
    }
    return buf;
}

/* ---------------------------------------------------------------------------------------
 * --pipe */

constexpr size_t kPipeChunk = 64 * 1024;
constexpr size_t kPipeMaxPending = 1024 * 1024; /* encoded bytes held before reading on */
constexpr int kPipeShownErrors = 10;

/* Encodes the complete lines of `in` (one inline command each) onto out and drops them from
 * in; with `last`, an unterminated final line too. Lines that do not split count as errors. */
sds cliPipeEncodeLines(sds out, sds *in, bool last, long long *badLines, long long *lineno) {
    size_t start = 0, len = sdslen(*in);
    for (size_t i = 0; i < len || (last && start < len); i++) {
        if (i < len && (*in)[i] != '\n') continue;
        size_t end = i < len ? i : len;
        sds line = sdsnewlen(*in + start, end - start);
        start = end + 1;
        ++*lineno;
        sdstrim(line, "\r");
        int argc;
        sds *argv = sdssplitargs(line, &argc);
        if (argv == nullptr) {
            if (++*badLines <= kPipeShownErrors)
                fprintf(stderr, "Line %lld: invalid argument(s), not sent\n", *lineno);
        } else if (argc > 0) {
            char head[32];
            out = sdscatlen(out, head,
                            static_cast<size_t>(snprintf(head, sizeof(head), "*%d\r\n", argc)));
            for (int j = 0; j < argc; j++) {
                int n = snprintf(head, sizeof(head), "$%zu\r\n", sdslen(argv[j]));
                out = sdscatlen(out, head, static_cast<size_t>(n));
                out = sdscatlen(out, argv[j], sdslen(argv[j]));
                out = sdscatlen(out, "\r\n", 2);
            }
        }
        if (argv) sdsfreesplitres(argv, argc);
        sdsfree(line);
        if (i >= len) break;
    }
    sdsrange(*in, static_cast<ssize_t>(start > len ? len : start), -1);
    return out;
}

/* Sends standard input in bulk while reading the replies, then a marker ECHO whose reply
 * proves every command before it was answered. 0 when every reply was a success. */
int cliPipe() {
    if (cliConnect() != KELVO_OK) return 1;
    int fd = context->fd;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    kelvoReader *reader = kelvoReaderCreate();
    unsigned char rnd[20];
    char marker[41];
    unsigned long long seed = static_cast<unsigned long long>(cliUstime() ^ getpid());
    for (int i = 0; i < 20; i++) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        rnd[i] = static_cast<unsigned char>(seed >> 33);
        snprintf(marker + 2 * i, 3, "%02x", rnd[i]);
    }
    sds obuf = sdsempty(), inbuf = sdsempty();
    size_t opos = 0;
    int mode = 0; /* 0 undecided, 1 protocol, 2 lines */
    bool inputDone = false, markerSent = false, done = false, lost = false;
    long long replies = 0, errors = 0, badLines = 0, lineno = 0;
    while (!done) {
        /* Take more input while little is pending for the socket. */
        if (!inputDone && sdslen(obuf) - opos < kPipeMaxPending) {
            char chunk[kPipeChunk];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                inputDone = true;
            } else {
                inbuf = sdscatlen(inbuf, chunk, static_cast<size_t>(n));
            }
            if (mode == 0) {
                size_t k = 0;
                while (k < sdslen(inbuf) && (inbuf[k] == ' ' || inbuf[k] == '\r' ||
                                             inbuf[k] == '\n' || inbuf[k] == '\t'))
                    k++;
                if (k < sdslen(inbuf)) mode = inbuf[k] == '*' ? 1 : 2;
            }
            if (mode == 1) {
                obuf = sdscatlen(obuf, inbuf, sdslen(inbuf));
                sdsclear(inbuf);
            } else if (mode == 2) {
                obuf = cliPipeEncodeLines(obuf, &inbuf, inputDone, &badLines, &lineno);
            }
            if (inputDone && !markerSent) {
                obuf = sdscatprintf(obuf, "*2\r\n$4\r\nECHO\r\n$40\r\n%s\r\n", marker);
                markerSent = true;
            }
        }
        pollfd p = {fd, POLLIN, 0};
        if (opos < sdslen(obuf)) p.events |= POLLOUT;
        /* Without pending output and with input left, poll only briefly, then read input. */
        int timeout = (opos < sdslen(obuf) || inputDone) ? 1000 : 0;
        if (poll(&p, 1, timeout) < 0 && errno != EINTR) break;
        if (p.revents & POLLOUT) {
            ssize_t n = write(fd, obuf + opos, sdslen(obuf) - opos);
            if (n > 0)
                opos += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                lost = true;
                break;
            }
            if (opos == sdslen(obuf)) {
                sdsclear(obuf);
                opos = 0;
            } else if (opos > kPipeMaxPending) {
                sdsrange(obuf, static_cast<ssize_t>(opos), -1);
                opos = 0;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                lost = true;
                break;
            }
            if (n > 0 && kelvoReaderFeed(reader, buf, static_cast<size_t>(n)) != KELVO_OK) break;
            void *reply;
            while (kelvoReaderGetReply(reader, &reply) == KELVO_OK && reply != nullptr) {
                auto *r = static_cast<kelvoReply *>(reply);
                if (markerSent && r->type == KELVO_REPLY_STRING && r->len == 40 &&
                    memcmp(r->str, marker, 40) == 0) {
                    done = true;
                } else {
                    replies++;
                    if (r->type == KELVO_REPLY_ERROR && ++errors <= kPipeShownErrors)
                        fprintf(stderr, "%s\n", r->str);
                }
                freeReplyObject(r);
            }
            if (reader->err) {
                fprintf(stderr, "Error: %s\n", reader->errstr);
                break;
            }
        }
    }
    if (!done && lost) fprintf(stderr, "Error: the server closed the connection\n");
    if (errors > kPipeShownErrors)
        fprintf(stderr, "(%lld more errors not shown)\n", errors - kPipeShownErrors);
    printf("%s: %lld replies, %lld errors",
           done ? "All commands sent and answered" : "Stopped before the end", replies, errors);
    if (badLines) printf(", %lld lines not sent", badLines);
    printf("\n");
    kelvoReaderFree(reader);
    sdsfree(obuf);
    sdsfree(inbuf);
    return done && errors == 0 && badLines == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------------------------
 * --latency and --stat */

/* PING round trips until interrupted: the minimum, maximum and average in milliseconds. A
 * terminal sees one line updated in place, anything else one line per second. */
int cliLatency() {
    if (cliConnect() != KELVO_OK) return 1;
    bool tty = isatty(STDOUT_FILENO);
    long long min = -1, max = 0, total = 0, count = 0, lastPrint = 0;
    const char *ping[1] = {"PING"};
    for (;;) {
        long long start = cliUstime();
        kelvoReply *r = cliSend(1, ping, nullptr);
        if (r == nullptr) {
            fprintf(stderr, "\nError: %s\n", context->errstr);
            return 1;
        }
        bool failed = r->type == KELVO_REPLY_ERROR;
        if (failed) fprintf(stderr, "\nError: %s\n", r->str);
        freeReplyObject(r);
        if (failed) return 1;
        long long us = cliUstime() - start;
        if (min < 0 || us < min) min = us;
        if (us > max) max = us;
        total += us;
        count++;
        long long now = cliUstime();
        if (tty || now - lastPrint >= 1000000) {
            printf("%smin: %.3f, max: %.3f, avg: %.3f ms (%lld samples)%s", tty ? "\r\x1b[2K" : "",
                   min / 1000.0, max / 1000.0, static_cast<double>(total) / count / 1000.0, count,
                   tty ? "" : "\n");
            fflush(stdout);
            lastPrint = now;
        }
        usleep(10000);
    }
}

/* The value of "field:" in an INFO text, or -1. */
long long cliInfoField(const char *info, const char *field) {
    size_t flen = strlen(field);
    for (const char *p = info; p != nullptr && *p; p = strchr(p, '\n'), p = p ? p + 1 : p) {
        if (strncmp(p, field, flen) == 0 && p[flen] == ':')
            return strtoll(p + flen + 1, nullptr, 10);
    }
    return -1;
}

/* The keys of every database, from the "dbN:keys=..." lines. */
long long cliInfoKeys(const char *info) {
    long long keys = 0;
    for (const char *p = strstr(info, "\ndb"); p != nullptr; p = strstr(p + 1, "\ndb")) {
        const char *k = strstr(p, ":keys=");
        const char *eol = strchr(p + 1, '\n');
        if (k != nullptr && (eol == nullptr || k < eol)) keys += strtoll(k + 6, nullptr, 10);
    }
    return keys;
}

/* A byte count in the largest unit that keeps it at or above 1. */
void cliHumanBytes(char *buf, size_t len, long long n) {
    if (n < 1024)
        snprintf(buf, len, "%lldB", n);
    else if (n < 1024 * 1024)
        snprintf(buf, len, "%.2fK", n / 1024.0);
    else if (n < 1024LL * 1024 * 1024)
        snprintf(buf, len, "%.2fM", n / 1048576.0);
    else
        snprintf(buf, len, "%.2fG", n / 1073741824.0);
}

/* One line per interval: keys, memory, clients, blocked clients, requests (and how many since
 * the line before), connections received. A header every 20 lines. */
int cliStat() {
    if (cliConnect() != KELVO_OK) return 1;
    const char *info[1] = {"INFO"};
    long long lastRequests = -1;
    double interval = config.interval > 0 ? config.interval : 1.0;
    for (long long line = 0;; line++) {
        kelvoReply *r = cliSend(1, info, nullptr);
        if (r == nullptr || r->type != KELVO_REPLY_STRING) {
            fprintf(stderr, "Error: %s\n", r ? r->str : context->errstr);
            freeReplyObject(r);
            return 1;
        }
        if (line % 20 == 0)
            printf("%-12s %-10s %-8s %-8s %-24s %s\n", "keys", "memory", "clients", "blocked",
                   "requests", "connections");
        long long requests = cliInfoField(r->str, "total_commands_processed");
        char mem[32], req[48];
        cliHumanBytes(mem, sizeof(mem), cliInfoField(r->str, "used_memory"));
        if (lastRequests < 0)
            snprintf(req, sizeof(req), "%lld", requests);
        else
            snprintf(req, sizeof(req), "%lld (+%lld)", requests, requests - lastRequests);
        lastRequests = requests;
        printf("%-12lld %-10s %-8lld %-8lld %-24s %lld\n", cliInfoKeys(r->str), mem,
               cliInfoField(r->str, "connected_clients"), cliInfoField(r->str, "blocked_clients"),
               req, cliInfoField(r->str, "total_connections_received"));
        fflush(stdout);
        freeReplyObject(r);
        usleep(static_cast<useconds_t>(interval * 1e6));
    }
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    char err[256];
    int first = cliParseOptions(&config, argc, argv, err, sizeof(err));
    if (first < 0) {
        fprintf(stderr, "%s\n", err);
        cliUsage(stderr);
        return 1;
    }
    if (config.help) {
        cliUsage(stdout);
        return 0;
    }
    if (config.version) {
        printf("%s\n", kCliVersion);
        return 0;
    }
    if (config.output < 0)
        config.output = isatty(STDOUT_FILENO) ? CLI_OUTPUT_HUMAN : CLI_OUTPUT_RAW;

    if (config.pipe) return cliPipe();
    if (config.latency) return cliLatency();
    if (config.stat) return cliStat();

    int nargs = argc - first;
    if (nargs == 0 && !config.stdinarg) {
        int status = cliRepl();
        cliDisconnect();
        return status == KELVO_ERR ? 1 : 0;
    }
    int total = nargs + (config.stdinarg ? 1 : 0);
    auto **cargv = static_cast<const char **>(zmalloc(sizeof(char *) * total));
    auto *lens = static_cast<size_t *>(zmalloc(sizeof(size_t) * total));
    for (int i = 0; i < nargs; i++) {
        cargv[i] = argv[first + i];
        lens[i] = strlen(argv[first + i]);
    }
    sds in = nullptr;
    if (config.stdinarg) {
        in = cliReadStdin();
        cargv[nargs] = in;
        lens[nargs] = sdslen(in);
    }
    bool help = total > 0 && !strcasecmp(cargv[0], "help");
    int status = KELVO_OK;
    if (!help && cliConnect() != KELVO_OK)
        status = KELVO_ERR;
    else if (total > 0)
        status = cliSendCommand(total, cargv, lens, config.repeat);
    sdsfree(in);
    zfree(cargv);
    zfree(lens);
    cliDisconnect();
    return status == KELVO_OK ? 0 : 1;
}
