/* kelvo-check-aof -- checks an append-only file and, with --fix, cuts it back to its last
 * complete command.
 *
 * The file is read with the server's own request parser (processMultibulkBuffer on a client
 * without a socket) and held to the loader's further rules: every command is in the
 * multibulk form with at least one argument, framed exactly as the server writes it, names a
 * command of the table with an argument count its arity allows, and a transaction opened by
 * MULTI is closed by EXEC or DISCARD before the end of the file. A file this tool accepts is
 * one the server loads.
 *
 * The report names the byte offset where the first bad or incomplete command starts (for a
 * transaction left open, its MULTI), and how many commands and bytes come before it. Exit
 * status: 0 for a valid file or a successful fix, 1 otherwise.
 *
 * --fix asks before cutting when standard input is a terminal (--yes skips the question; a
 * script must give it). The bytes to cut are first written to "<file>.cut-<offset>" and
 * synced, then the file is truncated and synced: nothing is lost if the cut was wrong. */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kelvo.h"

namespace {

constexpr size_t kReadChunk = 1024 * 1024;

struct aofCheck {
    long long commands = 0; /* complete, valid commands before `good` */
    off_t good = 0;         /* bytes of those commands: where the cut goes */
    off_t size = 0;         /* bytes in the file */
    std::string problem;    /* empty when the file is valid */
};

/* The command's problem against the table, or empty. */
std::string aofCommandProblem(kelvoClient *c) {
    sds name = static_cast<sds>(c->argv[0]->ptr);
    kelvoCommand *cmd = lookupCommand(name);
    if (cmd == nullptr) return "unknown command '" + std::string(name, sdslen(name)) + "'";
    if ((cmd->arity > 0 && cmd->arity != c->argc) || c->argc < -cmd->arity)
        return "wrong number of arguments for '" + std::string(name, sdslen(name)) + "'";
    return "";
}

/* Whether the command just parsed is framed exactly as the server writes it: "*<argc>\r\n",
 * then "$<len>\r\n<bytes>\r\n" for each argument. The request parser tolerates a damaged
 * line end that the loader, which reads header lines up to their "\n", would not; holding
 * the file to the written form keeps this tool from passing what the server refuses.
 * fetch(rel, buf, n) copies n bytes of the command from offset rel of its start. */
template <typename Fetch> bool aofFramedAsWritten(kelvoClient *c, Fetch fetch) {
    char want[48], got[48];
    off_t rel = 0;
    auto expect = [&](const char *s, size_t n) {
        if (!fetch(rel, got, n) || memcmp(got, s, n) != 0) return false;
        rel += static_cast<off_t>(n);
        return true;
    };
    int n = snprintf(want, sizeof(want), "*%d\r\n", c->argc);
    if (!expect(want, static_cast<size_t>(n))) return false;
    for (int j = 0; j < c->argc; j++) {
        size_t len = sdslen(static_cast<sds>(c->argv[j]->ptr));
        n = snprintf(want, sizeof(want), "$%zu\r\n", len);
        if (!expect(want, static_cast<size_t>(n))) return false;
        rel += static_cast<off_t>(len);
        if (!expect("\r\n", 2)) return false;
    }
    return true;
}

/* Reads fd to its end through the request parser; fills *res. KELVO_ERR on a read error. */
int aofScan(int fd, aofCheck *res) {
    kelvoClient *c = createClient(-1);
    off_t fed = 0;         /* bytes read from the file into the client's buffer */
    off_t start = 0;       /* where the command being parsed starts */
    size_t cmdpos = 0;     /* and where in the client's buffer */
    off_t multistart = -1; /* where an open transaction's MULTI starts */
    long long multicommands = 0;
    bool eof = false;
    auto unparsed = [&]() { return static_cast<off_t>(sdslen(c->querybuf) - c->qb_pos); };

    while (true) {
        /* Between commands: note where the next one starts. */
        if (c->multibulklen == 0 && c->argc == 0) {
            start = fed - unparsed();
            cmdpos = c->qb_pos;
        }
        bool parsed = false;
        if (c->qb_pos < sdslen(c->querybuf)) {
            if (c->multibulklen == 0 && c->querybuf[c->qb_pos] != '*') {
                res->problem = "not a command in the multibulk form";
                break;
            }
            parsed = processMultibulkBuffer(c) == KELVO_OK;
            if (c->flags & KELVO_CLOSE_AFTER_REPLY) {
                res->problem = "malformed command";
                break;
            }
        }
        if (parsed) {
            if (c->argc == 0) {
                res->problem = "a command without arguments";
                break;
            }
            /* A big argument was moved out of the buffer by the parser: read the framing
             * from the file instead. */
            bool moved = false;
            for (int j = 0; j < c->argc; j++)
                if (sdslen(static_cast<sds>(c->argv[j]->ptr)) >= KELVO_MBULK_BIG_ARG) moved = true;
            size_t cmdlen = c->qb_pos - cmdpos;
            bool framed = moved ? aofFramedAsWritten(c,
                                                     [&](off_t rel, char *buf, size_t n) {
                                                         return pread(fd, buf, n, start + rel) ==
                                                                static_cast<ssize_t>(n);
                                                     })
                                : aofFramedAsWritten(c, [&](off_t rel, char *buf, size_t n) {
                                      if (static_cast<size_t>(rel) + n > cmdlen) return false;
                                      memcpy(buf, c->querybuf + cmdpos + rel, n);
                                      return true;
                                  });
            if (!framed) {
                res->problem = "a command not framed as the server writes it";
                break;
            }
            res->problem = aofCommandProblem(c);
            if (!res->problem.empty()) break;
            sds name = static_cast<sds>(c->argv[0]->ptr);
            res->commands++;
            if (!strcasecmp(name, "multi") && multistart == -1) {
                multistart = start;
                multicommands = res->commands - 1;
            } else if (!strcasecmp(name, "exec") || !strcasecmp(name, "discard")) {
                multistart = -1;
            }
            resetClient(c);
            res->good = fed - unparsed();
            continue;
        }
        if (eof) {
            if (unparsed() > 0 || c->multibulklen) res->problem = "the file ends inside a command";
            break;
        }
        /* The parser needs more: drop what the command being parsed does not need, and
         * read the next block. Once the parser has moved a big argument out of the buffer
         * the buffer is its own until the command ends (its framing is then read from the
         * file). */
        bool bigSeen = c->bulklen >= KELVO_MBULK_BIG_ARG;
        for (int j = 0; j < c->argc; j++)
            if (sdslen(static_cast<sds>(c->argv[j]->ptr)) >= KELVO_MBULK_BIG_ARG) bigSeen = true;
        if (cmdpos > 0 && !bigSeen) {
            sdsrange(c->querybuf, static_cast<ssize_t>(cmdpos), -1);
            c->qb_pos -= cmdpos;
            cmdpos = 0;
        }
        c->querybuf = sdsMakeRoomFor(c->querybuf, kReadChunk);
        ssize_t n;
        do {
            n = read(fd, c->querybuf + sdslen(c->querybuf), kReadChunk);
        } while (n == -1 && errno == EINTR);
        if (n == -1) {
            freeClient(c);
            return KELVO_ERR;
        }
        if (n == 0) {
            eof = true;
            continue;
        }
        sdsIncrLen(c->querybuf, n);
        fed += n;
    }
    freeClient(c);
    res->size = fed;
    if (res->problem.empty() && multistart != -1) {
        res->problem = "a transaction (MULTI) that the file never closes with EXEC";
        res->good = multistart;
        res->commands = multicommands;
    } else if (!res->problem.empty()) {
        res->good = start;
    }
    return KELVO_OK;
}

/* Writes len bytes at offset of fd to a new file and syncs it. */
int aofWriteBackup(int fd, off_t offset, off_t len, const char *path) {
    int out = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out == -1) return KELVO_ERR;
    char buf[65536];
    while (len > 0) {
        ssize_t want = len < static_cast<off_t>(sizeof(buf)) ? len : sizeof(buf);
        ssize_t n = pread(fd, buf, want, offset);
        if (n <= 0 || write(out, buf, n) != n) {
            int saved = n == 0 ? EIO : errno;
            close(out);
            unlink(path);
            errno = saved;
            return KELVO_ERR;
        }
        offset += n;
        len -= n;
    }
    if (fsync(out) == -1 || close(out) == -1) return KELVO_ERR;
    return KELVO_OK;
}

/* Syncs the directory holding path, so that a new or shortened file's entry is on disk. */
void aofSyncDir(const char *path) {
    std::string copy(path);
    int dfd = open(dirname(copy.data()), O_RDONLY | O_DIRECTORY);
    if (dfd == -1) return;
    fsync(dfd);
    close(dfd);
}

bool aofConfirm(off_t cut, const aofCheck &res) {
    printf("Cut the last %lld bytes, keeping %lld commands (%lld bytes)? [y/N] ",
           static_cast<long long>(cut), res.commands, static_cast<long long>(res.good));
    fflush(stdout);
    char answer[16];
    if (fgets(answer, sizeof(answer), stdin) == nullptr) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

void aofUsage(FILE *f) {
    fprintf(f, "Usage: kelvo-check-aof [--fix [--yes]] <file.aof>\n"
               "  Checks an append-only file command by command.\n"
               "  --fix  cut the file back to its last complete command, after writing the\n"
               "         bytes cut to <file.aof>.cut-<offset>\n"
               "  --yes  do not ask before cutting (needed when input is not a terminal)\n");
}

} // namespace

int main(int argc, char **argv) {
    bool fix = false, yes = false;
    const char *filename = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--fix")) {
            fix = true;
        } else if (!strcmp(argv[i], "--yes")) {
            yes = true;
        } else if (!strcmp(argv[i], "--help")) {
            aofUsage(stdout);
            return 0;
        } else if (argv[i][0] == '-' || filename != nullptr) {
            aofUsage(stderr);
            return 1;
        } else {
            filename = argv[i];
        }
    }
    if (filename == nullptr) {
        aofUsage(stderr);
        return 1;
    }

    initServerConfig();
    server.verbosity = KELVO_WARNING + 1; /* the parser's own log lines stay quiet */
    createSharedObjects();

    int fd = open(filename, fix ? O_RDWR : O_RDONLY);
    if (fd == -1) {
        fprintf(stderr, "Cannot open %s: %s\n", filename, strerror(errno));
        return 1;
    }
    aofCheck res;
    if (aofScan(fd, &res) != KELVO_OK) {
        fprintf(stderr, "Cannot read %s: %s\n", filename, strerror(errno));
        return 1;
    }
    if (res.problem.empty()) {
        printf("%s: valid, %lld commands in %lld bytes\n", filename, res.commands,
               static_cast<long long>(res.size));
        return 0;
    }
    off_t cut = res.size - res.good;
    printf("%s: %s at byte offset %lld\n", filename, res.problem.c_str(),
           static_cast<long long>(res.good));
    printf("%lld commands in %lld bytes precede it; %lld bytes from there to the end\n",
           res.commands, static_cast<long long>(res.good), static_cast<long long>(cut));
    if (!fix) {
        printf("Run kelvo-check-aof --fix %s to cut the file there\n", filename);
        return 1;
    }

    if (!yes) {
        if (!isatty(STDIN_FILENO)) {
            fprintf(stderr, "Not cutting without confirmation: standard input is not a terminal "
                            "(add --yes)\n");
            return 1;
        }
        if (!aofConfirm(cut, res)) {
            printf("Nothing changed\n");
            return 1;
        }
    }
    std::string backup = std::string(filename) + ".cut-" + std::to_string(res.good);
    if (aofWriteBackup(fd, res.good, cut, backup.c_str()) != KELVO_OK) {
        fprintf(stderr, "Cannot write the backup %s: %s; nothing changed\n", backup.c_str(),
                strerror(errno));
        return 1;
    }
    if (ftruncate(fd, res.good) == -1 || fsync(fd) == -1) {
        fprintf(stderr, "Cannot truncate %s: %s\n", filename, strerror(errno));
        return 1;
    }
    close(fd);
    aofSyncDir(filename);
    printf("Cut %lld bytes (saved in %s); %s now holds %lld commands in %lld bytes\n",
           static_cast<long long>(cut), backup.c_str(), filename, res.commands,
           static_cast<long long>(res.good));
    return 0;
}
