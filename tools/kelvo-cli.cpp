/* kelvo-cli -- the command-line client.
 *
 * With a command on the command line it runs it (-r times, -i seconds apart), prints the
 * reply and exits; without one it reads commands line by line, with line editing and
 * history when standard input is a terminal. Lines are split like a shell splits them:
 * double quotes take the escapes \n \r \t \b \a \\ \" and \xHH, single quotes take \' only.
 * SUBSCRIBE, PSUBSCRIBE and MONITOR print every message as it arrives until interrupted.
 *
 * A command that finds the connection gone reconnects once (repeating AUTH and SELECT) and
 * is sent again. Exit status: 1 when the server could not be reached for some command or an
 * option is wrong, 0 otherwise (error replies included). */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#ifdef KELVO_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

#include "cli_format.h"
#include "kelvocli.h"
#include "sds.h"
#include "zmalloc.h"

namespace {

constexpr char kCliVersion[] = "kelvo-cli 0.1";

cliConfig config;
kelvoContext *context;

const char *cliPeerName(char *buf, size_t len) {
    if (config.hostsocket)
        snprintf(buf, len, "%s", config.hostsocket);
    else
        snprintf(buf, len, "%s:%d", config.hostip, config.hostport);
    return buf;
}

/* Sends argv and waits for the reply on the current context; null with context->err set on
 * a connection or protocol failure. */
kelvoReply *cliSend(int argc, const char **argv, const size_t *argvlen) {
    return static_cast<kelvoReply *>(kelvoCommandArgv(context, argc, argv, argvlen));
}

/* AUTH or SELECT on a fresh connection. An error reply is reported and tolerated (the
 * commands after it will say what is wrong); a lost connection is not. */
int cliConnectCommand(const char **argv) {
    kelvoReply *r = cliSend(2, argv, nullptr);
    if (r == nullptr) {
        fprintf(stderr, "Error: %s\n", context->errstr);
        kelvoFree(context);
        context = nullptr;
        return KELVO_ERR;
    }
    if (r->type == KELVO_REPLY_ERROR) fprintf(stderr, "%s: %s\n", argv[0], r->str);
    freeReplyObject(r);
    return KELVO_OK;
}

/* (Re)connects and repeats AUTH and SELECT. KELVO_OK, or KELVO_ERR after printing why. */
int cliConnect() {
    if (context != nullptr) kelvoFree(context);
    context = config.hostsocket ? kelvoConnectUnix(config.hostsocket)
                                : kelvoConnect(config.hostip, config.hostport);
    if (context == nullptr || context->err) {
        char peer[300];
        fprintf(stderr, "Could not connect to kelvo at %s: %s\n", cliPeerName(peer, sizeof(peer)),
                context ? context->errstr : "Out of memory");
        if (context) kelvoFree(context);
        context = nullptr;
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

/* Runs one command `repeat` times. KELVO_ERR when the server could not be reached. */
int cliSendCommand(int argc, const char **argv, const size_t *argvlen, long long repeat) {
    const char *name = argv[0];
    int streaming = !strcasecmp(name, "subscribe") || !strcasecmp(name, "psubscribe") ||
                    !strcasecmp(name, "monitor");
    for (long long i = 0; repeat < 0 || i < repeat; i++) {
        if (context == nullptr && cliConnect() != KELVO_OK) return KELVO_ERR;
        kelvoReply *r = cliSend(argc, argv, argvlen);
        if (r == nullptr) {
            /* The connection dropped (idle timeout, restart): one fresh attempt. */
            if (cliConnect() != KELVO_OK) return KELVO_ERR;
            r = cliSend(argc, argv, argvlen);
            if (r == nullptr) {
                fprintf(stderr, "Error: %s\n", context->errstr);
                kelvoFree(context);
                context = nullptr;
                return KELVO_ERR;
            }
        }
        cliPrintReply(r);
        if (!strcasecmp(name, "select") && argc == 2 && r->type != KELVO_REPLY_ERROR)
            config.dbnum = atoi(argv[1]); /* the prompt and later reconnects follow it */
        freeReplyObject(r);
        if (streaming) {
            cliStream();
            return KELVO_OK;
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
    return KELVO_OK;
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
               "  --help         This help\n"
               "  --version      Version\n"
               "Without a command, commands are read line by line; 'quit' or end of input ends.\n");
}

char *cliReadLine(const char *prompt, int tty) {
#ifdef KELVO_HAVE_LIBEDIT
    if (tty) {
        char *line = readline(prompt);
        if (line != nullptr && line[0] != '\0') add_history(line);
        return line; /* readline's malloc */
    }
#endif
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

/* KELVO_ERR when some command could not reach the server. */
int cliRepl() {
    int status = KELVO_OK;
    int tty = isatty(STDIN_FILENO);
    char histfile[1024] = "";
#ifdef KELVO_HAVE_LIBEDIT
    const char *home = getenv("HOME");
    if (tty && home != nullptr) {
        snprintf(histfile, sizeof(histfile), "%s/.kelvocli_history", home);
        using_history();
        read_history(histfile);
    }
#endif
    if (context == nullptr) cliConnect(); /* a failure shows in the prompt; lines retry */
    for (;;) {
        char prompt[400], peer[300];
        cliPeerName(peer, sizeof(peer));
        if (context == nullptr)
            snprintf(prompt, sizeof(prompt), "not connected> ");
        else if (config.dbnum)
            snprintf(prompt, sizeof(prompt), "%s[%d]> ", peer, config.dbnum);
        else
            snprintf(prompt, sizeof(prompt), "%s> ", peer);
        char *line = cliReadLine(prompt, tty);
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
            if (cliSendCommand(argc, const_cast<const char **>(argv), lens, 1) != KELVO_OK)
                status = KELVO_ERR;
            zfree(lens);
        }
        sdsfreesplitres(argv, argc);
    }
#ifdef KELVO_HAVE_LIBEDIT
    if (histfile[0] != '\0') write_history(histfile);
#endif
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

    int nargs = argc - first;
    if (nargs == 0 && !config.stdinarg) {
        int status = cliRepl();
        if (context) kelvoFree(context);
        return status == KELVO_OK ? 0 : 1;
    }
    if (cliConnect() != KELVO_OK) return 1;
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
    int status = total == 0 ? KELVO_OK : cliSendCommand(total, cargv, lens, config.repeat);
    sdsfree(in);
    zfree(cargv);
    zfree(lens);
    if (context) kelvoFree(context);
    return status == KELVO_OK ? 0 : 1;
}
