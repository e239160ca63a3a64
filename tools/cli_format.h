/* cli_format.h -- kelvo-cli's option parsing and reply formatting, header-only so that the
 * tool and its unit test share one copy.
 *
 * Two output forms. The human form, the default on a terminal, tags every reply with its
 * type: "(integer) 1", "(nil)", "(error) ERR ...", a bulk string quoted with escapes (UTF-8
 * text kept as it is), a status as its bare text, and arrays as numbered lines whose nested
 * arrays are indented under their number. A bulk string that is text of several lines (INFO,
 * CLIENT LIST) is printed as those lines, unquoted. The raw form, the default when standard output
 * is not a terminal, prints the bytes alone: strings, statuses and errors as they are, integers in
 * decimal, nil as nothing, and array elements one per line (nested arrays flattened). Both end with
 * a newline.
 *
 * Every function returns a new or grown `sds` that the caller frees; nothing here touches a
 * socket or global state. */
#ifndef KELVO_CLI_FORMAT_H
#define KELVO_CLI_FORMAT_H

#include <errno.h>
#include <stdint.h>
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
    int pipe = 0;    /* --pipe: send standard input's commands in bulk, count the replies */
    int latency = 0; /* --latency: measure PING round trips until interrupted */
    int stat = 0;    /* --stat: a line of server figures per interval until interrupted */
};

/* Length of the UTF-8 sequence at p (at most len bytes) when it is a valid encoding of a
 * printable character from U+00A0 on, else 0 (also for plain ASCII). */
inline size_t cliUtf8Printable(const unsigned char *p, size_t len) {
    unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0) return 0;
    return n;
}

/* Appends s quoted: printable ASCII and UTF-8 characters as they are, quote and backslash
 * escaped, \n \r \t \a \b by name, any other byte as \xHH. */
inline sds cliCatRepr(sds out, const char *s, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    out = sdscatlen(out, "\"", 1);
    for (size_t i = 0; i < len;) {
        size_t n = p[i] >= 0x80 ? cliUtf8Printable(p + i, len - i) : 0;
        if (n) {
            out = sdscatlen(out, s + i, n);
            i += n;
            continue;
        }
        size_t run = i; /* a run of bytes that need no escape */
        while (run < len && p[run] >= 0x20 && p[run] <= 0x7e && p[run] != '"' && p[run] != '\\')
            run++;
        if (run > i) {
            out = sdscatlen(out, s + i, run - i);
            i = run;
            continue;
        }
        char esc[5];
        switch (p[i]) {
        case '"':
            memcpy(esc, "\\\"", 3);
            break;
        case '\\':
            memcpy(esc, "\\\\", 3);
            break;
        case '\n':
            memcpy(esc, "\\n", 3);
            break;
        case '\r':
            memcpy(esc, "\\r", 3);
            break;
        case '\t':
            memcpy(esc, "\\t", 3);
            break;
        case '\a':
            memcpy(esc, "\\a", 3);
            break;
        case '\b':
            memcpy(esc, "\\b", 3);
            break;
        default:
            snprintf(esc, sizeof(esc), "\\x%02x", p[i]);
            break;
        }
        out = sdscat(out, esc);
        i++;
    }
    return sdscatlen(out, "\"", 1);
}

/* Whether s is text of several lines: it holds a newline, and every byte is printable ASCII,
 * a tab, a line end, or part of a printable UTF-8 character. */
inline bool cliIsMultilineText(const char *s, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    bool newline = false;
    for (size_t i = 0; i < len;) {
        if (p[i] >= 0x80) {
            size_t n = cliUtf8Printable(p + i, len - i);
            if (n == 0) return false;
            i += n;
            continue;
        }
        if (p[i] == '\n')
            newline = true;
        else if (p[i] < 0x20 && p[i] != '\r' && p[i] != '\t')
            return false;
        else if (p[i] == 0x7f)
            return false;
        i++;
    }
    return newline;
}

/* Appends multi-line text as its lines ("\r\n" ends a line like "\n"), each line after the
 * first under indent, with exactly one final newline. */
inline sds cliCatLines(sds out, const char *s, size_t len, const char *indent) {
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r'))
        len--;
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && s[i] != '\n') continue;
        size_t end = i;
        if (end > start && s[end - 1] == '\r') end--;
        if (start > 0) out = sdscat(out, indent);
        out = sdscatlen(out, s + start, end - start);
        out = sdscatlen(out, "\n", 1);
        start = i + 1;
    }
    return out;
}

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
        if (cliIsMultilineText(r->str, static_cast<size_t>(r->len)))
            return cliCatLines(out, r->str, static_cast<size_t>(r->len), indent);
        out = cliCatRepr(out, r->str, static_cast<size_t>(r->len));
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
        } else if (!strcmp(o, "--pipe")) {
            cfg->pipe = 1;
        } else if (!strcmp(o, "--latency")) {
            cfg->latency = 1;
        } else if (!strcmp(o, "--stat")) {
            cfg->stat = 1;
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
