/* kelvo-check-rdb -- loads a snapshot file with the server's own validating loader, without
 * a server, and says what it holds or where it first goes wrong.
 *
 * A valid file is reported as its format version, the keys per database (with how many carry
 * an expire time), the values per type and encoding as a server with the default settings
 * would hold them, the keys already expired (a master drops them at load) and the CRC-64
 * verdict. A damaged one is reported as the byte offset of the entry where the loader stopped,
 * the key of that entry when it could be read, and the reason. Bytes after the checksum are
 * reported too: the server ignores them, but a save never writes them.
 * Exit status: 0 for a valid file, 1 otherwise. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kelvo.h"
#include "rdb.h"
#include "rio.h"

namespace {

constexpr const char *kTypeNames[] = {"string", "list", "set", "zset", "hash"};
constexpr int kTypes = 5;
constexpr int kEncodings = 16;

/* A key for a message: printable bytes as they are, others escaped, cut after 64 bytes. */
std::string rdbPrintableKey(sds key) {
    sds r = sdscatrepr(sdsempty(), key, sdslen(key) > 64 ? 64 : sdslen(key));
    std::string out(r, sdslen(r));
    sdsfree(r);
    if (sdslen(key) > 64) out += "...";
    return out;
}

void rdbCreateDatabases() {
    server.db = static_cast<kelvoDb *>(zmalloc(sizeof(kelvoDb) * server.dbnum));
    for (int j = 0; j < server.dbnum; j++) {
        server.db[j].dict = dictCreate(&dbDictType, nullptr);
        server.db[j].expires = dictCreate(&keyptrDictType, nullptr);
        server.db[j].blocking_keys = dictCreate(&keylistDictType, nullptr);
        server.db[j].ready_keys = dictCreate(&setDictType, nullptr);
        server.db[j].watched_keys = dictCreate(&keylistDictType, nullptr);
        server.db[j].id = j;
    }
}

/* Prints the databases' contents: keys per database, values per type and encoding. */
void rdbReportContents() {
    long long counts[kTypes][kEncodings] = {};
    long long keys = 0;
    for (int j = 0; j < server.dbnum; j++) {
        kelvoDb *db = server.db + j;
        if (dictSize(db->dict) == 0) continue;
        printf("db%d: %lu keys, %lu with an expire time\n", j, dictSize(db->dict),
               dictSize(db->expires));
        keys += static_cast<long long>(dictSize(db->dict));
        dictIterator *di = dictGetIterator(db->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            robj *o = static_cast<robj *>(dictGetVal(de));
            if (o->type < kTypes && o->encoding < kEncodings) counts[o->type][o->encoding]++;
        }
        dictReleaseIterator(di);
    }
    if (keys == 0) printf("no keys\n");
    for (int t = 0; t < kTypes; t++)
        for (int e = 0; e < kEncodings; e++)
            if (counts[t][e])
                printf("%s (%s): %lld\n", kTypeNames[t], strEncoding(e), counts[t][e]);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '-') {
        FILE *f = argc == 2 && !strcmp(argv[1], "--help") ? stdout : stderr;
        fprintf(f, "Usage: kelvo-check-rdb <file.rdb>\n"
                   "  Loads a snapshot file as the server would and reports its contents or its "
                   "first problem.\n");
        return f == stdout ? 0 : 1;
    }
    const char *filename = argv[1];

    initServerConfig();
    server.verbosity = KELVO_WARNING + 1; /* the verdict below says what the loader would log */
    createSharedObjects();
    rdbCreateDatabases();

    FILE *fp = fopen(filename, "r");
    struct stat sb;
    if (fp == nullptr || fstat(fileno(fp), &sb) == -1) {
        fprintf(stderr, "Cannot open %s: %s\n", filename, strerror(errno));
        return 1;
    }
    rio rdb;
    rioInitWithFile(&rdb, fp);
    int rdbver = 0;
    rdbLoadTrace trace;
    rdbLoadResult res = rdbLoadRio(&rdb, &rdbver, &trace);
    bool readError = ferror(fp) != 0;

    if (res != RDB_LOAD_OK) {
        printf("%s: %s at byte offset %llu", filename, readError ? strerror(errno) : trace.reason,
               static_cast<unsigned long long>(trace.offset));
        if (trace.key) printf(", key %s", rdbPrintableKey(trace.key).c_str());
        printf("\n");
        if (res == RDB_LOAD_BAD_VERSION)
            printf("format version %d; this build reads 1 to %d\n", rdbver, KELVO_RDB_VERSION);
        printf("%llu of %lld bytes read\n", static_cast<unsigned long long>(rdb.processed),
               static_cast<long long>(sb.st_size));
        sdsfree(trace.key);
        return 1;
    }

    printf("%s: format version %d, %lld bytes\n", filename, rdbver,
           static_cast<long long>(sb.st_size));
    rdbReportContents();
    if (trace.expired)
        printf("%lld keys already expired (a master drops them at load)\n", trace.expired);
    off_t end = static_cast<off_t>(trace.offset);
    if (rdbver < 5) {
        printf("checksum: none (format version %d has none)\n", rdbver);
    } else {
        unsigned char cbuf[8];
        uint64_t stored = 0;
        if (pread(fileno(fp), cbuf, 8, end) == 8)
            for (int i = 7; i >= 0; i--)
                stored = (stored << 8) | cbuf[i];
        if (stored == 0)
            printf("checksum: not checked (the file was saved with checksums off)\n");
        else
            printf("checksum: CRC-64 %016llx matches\n", static_cast<unsigned long long>(stored));
        end += 8;
    }
    if (sb.st_size > end) {
        printf("%lld bytes follow the end of the snapshot at byte offset %lld: the server "
               "ignores them, but a save never writes them\n",
               static_cast<long long>(sb.st_size - end), static_cast<long long>(end));
        return 1;
    }
    printf("valid\n");
    return 0;
}
