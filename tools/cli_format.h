/* cli_format.h -- kelvo-cli's option parsing and reply formatting, header-only so that the
 * tool and its unit test share one copy.
 *
 * Two output forms. The human form, the default on a terminal, tags every reply with its
 * type: "(integer) 1", "(nil)", "(error) ERR ...", a bulk string quoted with escapes, a status
 * as its bare text, and arrays as numbered lines whose nested arrays are indented under their
 * number. The raw form, the default when standard output is not a terminal, prints the bytes
 * alone: strings, statuses and errors as they are, integers in decimal, nil as nothing, and
 * array elements one per line (nested arrays flattened). Both end with a newline.
 *
 * Every function returns a new or grown `sds` that the caller frees; nothing here touches a
 * socket or global state. */
#ifndef KELVO_CLI_FORMAT_H
#define KELVO_CLI_FORMAT_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvocli.h"
#include "sds.h"

constexpr int CLI_OUTPUT_HUMAN = 0;
constexpr int CLI_OUTPUT_RAW = 1;

struct cliConfig {
    const char *hostip = "127.0.0.1";
    int hostport = 6379;
    const char *hostsocket = nullptr;
    const char *auth = nullptr;
    int dbnum = 0;
    long long repeat = 1; /* -r: times to run the command; -1 runs it until interrupted */
    double interval = 0;  /* -i: seconds between repeats */
    int stdinarg = 0;     /* -x: standard input is the command's last argument */
    int output = -1;      /* CLI_OUTPUT_*, or -1: decided by whether stdout is a terminal */
    int help = 0, version = 0;
};

/* Appends the human form of r. `indent` is what continues a line under the current array
 * element: the caller's indent plus the width of the element's number. */
inline sds cliFormatReplyHuman(sds out, const kelvoReply *r, const char *indent = "") {
    char buf[64];
    switch (r->type) {
    case KELVO_REPLY_ERROR:
        out = sdscat(out, "(error) ");
        out = sdscatlen(out, r->str, static_cast<size_t>(r->len));
        return sdscatlen(out, "\n", 1);
    case KELVO_REPLY_STATUS:
        out = sdscatlen(out, r->str, static_cast<size_t>(r->len));
        return sdscatlen(out, "\n", 1);
    case KELVO_REPLY_INTEGER: {
        int n = snprintf(buf, sizeof(buf), "(integer) %lld\n", r->integer);
        return sdscatlen(out, buf, static_cast<size_t>(n));
    }
    case KELVO_REPLY_STRING:
        out = sdscatrepr(out, r->str, static_cast<size_t>(r->len));
        return sdscatlen(out, "\n", 1);
    case KELVO_REPLY_NIL:
        return sdscat(out, "(nil)\n");
    case KELVO_REPLY_ARRAY: {
        if (r->elements == 0) return sdscat(out, "(empty list or set)\n");
        int width = snprintf(buf, sizeof(buf), "%zu", r->elements);
        sds inner = sdsempty();
        for (size_t i = 0; i < r->elements; i++) {
            if (i > 0) out = sdscat(out, indent); /* the first element continues the line */
            int n = snprintf(buf, sizeof(buf), "%*zu) ", width, i + 1);
            out = sdscatlen(out, buf, static_cast<size_t>(n));
            sdsclear(inner);
            inner = sdscat(inner, indent);
            for (int s = 0; s < n; s++)
                inner = sdscatlen(inner, " ", 1);
            out = cliFormatReplyHuman(out, r->element[i], inner);
        }
        sdsfree(inner);
        return out;
    }
    default: {
        int n = snprintf(buf, sizeof(buf), "(unknown reply type %d)\n", r->type);
        return sdscatlen(out, buf, static_cast<size_t>(n));
    }
    }
}

/* Appends the raw form of r, without the final newline. */
inline sds cliFormatReplyRawBody(sds out, const kelvoReply *r) {
    switch (r->type) {
    case KELVO_REPLY_ERROR:
    case KELVO_REPLY_STATUS:
    case KELVO_REPLY_STRING:
        return sdscatlen(out, r->str, static_cast<size_t>(r->len));
    case KELVO_REPLY_INTEGER:
        return sdscatprintf(out, "%lld", r->integer);
    case KELVO_REPLY_ARRAY:
        for (size_t i = 0; i < r->elements; i++) {
            if (i > 0) out = sdscatlen(out, "\n", 1);
            out = cliFormatReplyRawBody(out, r->element[i]);
        }
        return out;
    default:
        return out; /* nil: nothing */
    }
}

/* The whole text printed for one reply in the given form, newline included. */
inline sds cliFormatReply(const kelvoReply *r, int output) {
    if (output == CLI_OUTPUT_RAW) return sdscatlen(cliFormatReplyRawBody(sdsempty(), r), "\n", 1);
    return cliFormatReplyHuman(sdsempty(), r);
}

/* Strict integer option value; 0 when s is not one within [min, max]. */
inline int cliParseLong(const char *s, long long min, long long max, long long *out) {
    char *end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || end == s || *end != '\0' || v < min || v > max) return 0;
    *out = v;
    return 1;
}

/* Reads the options at the front of argv into cfg and returns the index of the first word
 * of the command (argc when there is none). On a bad option returns -1 with a message in
 * err. Options end at the first word that is not an option, so a command's own arguments
 * may start with "-". */
inline int cliParseOptions(cliConfig *cfg, int argc, char **argv, char *err, size_t errlen) {
    int i;
    for (i = 1; i < argc; i++) {
        const char *o = argv[i];
        int more = i + 1 < argc;
        long long v;
        if (!strcmp(o, "--raw")) {
            cfg->output = CLI_OUTPUT_RAW;
        } else if (!strcmp(o, "--no-raw")) {
            cfg->output = CLI_OUTPUT_HUMAN;
        } else if (!strcmp(o, "-x")) {
            cfg->stdinarg = 1;
        } else if (!strcmp(o, "--help")) {
            cfg->help = 1;
        } else if (!strcmp(o, "-v") || !strcmp(o, "--version")) {
            cfg->version = 1;
        } else if (!strcmp(o, "-h") && more) {
            cfg->hostip = argv[++i];
        } else if (!strcmp(o, "-p") && more) {
            if (!cliParseLong(argv[++i], 1, 65535, &v)) goto badvalue;
            cfg->hostport = static_cast<int>(v);
        } else if (!strcmp(o, "-s") && more) {
            cfg->hostsocket = argv[++i];
        } else if (!strcmp(o, "-a") && more) {
            cfg->auth = argv[++i];
        } else if (!strcmp(o, "-n") && more) {
            if (!cliParseLong(argv[++i], 0, 1 << 30, &v)) goto badvalue;
            cfg->dbnum = static_cast<int>(v);
        } else if (!strcmp(o, "-r") && more) {
            if (!cliParseLong(argv[++i], -1, 1LL << 62, &v)) goto badvalue;
            cfg->repeat = v;
        } else if (!strcmp(o, "-i") && more) {
            char *end;
            errno = 0;
            double d = strtod(argv[++i], &end);
            if (errno || end == argv[i] || *end != '\0' || !(d >= 0) || d > 1e6) goto badvalue;
            cfg->interval = d;
        } else if (o[0] == '-' && o[1] != '\0') {
            snprintf(err, errlen, "Unrecognized option or bad number of args for: '%s'", o);
            return -1;
        } else {
            break;
        }
        continue;
    badvalue:
        snprintf(err, errlen, "Invalid value for %s: '%s'", argv[i - 1], argv[i]);
        return -1;
    }
    return i;
}

#endif
