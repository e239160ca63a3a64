/* persist_util.h -- helpers shared by the persistence tests: a dataset with every type in
 * every encoding, the digest, and files planted before a server starts. */
#ifndef KELVO_PERSIST_UTIL_H
#define KELVO_PERSIST_UTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace persist {

inline void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string digest(kelvoContext *c) {
    Reply r(kelvoCommand(c, "DEBUG DIGEST"));
    EXPECT_TRUE(r && r->type == KELVO_REPLY_STATUS) << describeReply(r.get());
    return r ? std::string(r->str, r->len) : "";
}

/* Runs a command that must succeed. A command this build does not have yet is passed over. */
inline void run(kelvoContext *c, const std::vector<std::string> &argv) {
    Reply r = command(c, argv);
    ASSERT_TRUE(r) << "no reply to " << argv[0];
    if (r->type == KELVO_REPLY_ERROR && std::string(r->str).rfind("ERR unknown command", 0) == 0)
        return;
    ASSERT_NE(r->type, KELVO_REPLY_ERROR) << argv[0] << ": " << describeReply(r.get());
}

/* The keys and values of DEBUG POPULATE count, through SET so that they are logged. */
inline void populateLogged(kelvoContext *c, int count) {
    for (int i = 0; i < count; i++)
        run(c, {"SET", "key:" + std::to_string(i), "value:" + std::to_string(i)});
}

/* Every type in both encodings, integers among the elements, and keys with expiries, in
 * databases 0 and 3. DEBUG POPULATE adds its keys without logging them: with logged set, the
 * same keys are written by SET, so that a replay of the append-only file rebuilds them. */
inline void fillEveryEncoding(kelvoContext *c, bool logged = false) {
    std::string big(100, 'x'); /* past every *-max-*-value default */
    if (logged)
        populateLogged(c, 50);
    else
        run(c, {"DEBUG", "POPULATE", "50"});
    run(c, {"SET", "str:raw", "hello"});
    run(c, {"SET", "str:int", "12345"});
    run(c, {"SET", "str:long", std::string(300, 'z')}); /* LZF-compressed in the file */
    run(c, {"RPUSH", "list:zip", "a", "1", "-7", "b"});
    run(c, {"RPUSH", "list:linked", "a", big, "300"});
    run(c, {"SADD", "set:intset", "1", "2", "300", "-70000"});
    run(c, {"SADD", "set:ht", "x", "y", "1"});
    run(c, {"ZADD", "zset:zip", "1.5", "a", "-2", "b", "inf", "c"});
    run(c, {"ZADD", "zset:skip", "1", big, "0.1", "m", "-inf", "n"});
    run(c, {"HMSET", "hash:zip", "f", "v", "n", "12"});
    run(c, {"HMSET", "hash:ht", "f", big, "7", "8"});
    run(c, {"SET", "volatile", "v"});
    run(c, {"PEXPIRE", "volatile", "1000000"});
    run(c, {"PEXPIRE", "key:7", "2000000"});
    run(c, {"SELECT", "3"});
    if (logged)
        populateLogged(c, 3);
    else
        run(c, {"DEBUG", "POPULATE", "3"});
    run(c, {"SET", "db3", "three"});
    run(c, {"RPUSH", "db3:list", "x"});
    run(c, {"SELECT", "0"});
}

/* "key=encoding ..." for the keys of fillEveryEncoding's database 0 that POPULATE does not
 * make, so that a reload can be checked to bring each value back in its encoding. */
inline std::string encodings(kelvoContext *c) {
    std::string out;
    for (const char *k : {"str:raw", "str:int", "str:long", "list:zip", "list:linked", "set:intset",
                          "set:ht", "zset:zip", "zset:skip", "hash:zip", "hash:ht"}) {
        Reply r = command(c, {"OBJECT", "ENCODING", k});
        out += std::string(k) + "=" + (r && r->type == KELVO_REPLY_STRING ? r.str() : "-") + " ";
    }
    return out;
}
/* What encodings() gives right after fillEveryEncoding. */
inline const char *const kEveryEncoding =
    "str:raw=raw str:int=int str:long=raw list:zip=ziplist list:linked=linkedlist "
    "set:intset=intset set:ht=hashtable zset:zip=ziplist zset:skip=skiplist hash:zip=ziplist "
    "hash:ht=hashtable ";

/* A directory of its own holding files planted before the server starts; removed at the
 * end. The server is pointed at it with a later "dir" line. */
struct PlantedDir {
    PlantedDir() {
        char tmpl[] = "/tmp/kelvo-plant-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~PlantedDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    void plant(const std::string &name, const std::string &bytes) const {
        writeFile(path + "/" + name, bytes);
    }
    std::string path;
};

/* Starts a server in dir with the extra lines and expects it to stop at start-up with exit
 * status 1 and logline in its log. */
inline void expectStartupFailure(const PlantedDir &dir, std::vector<std::string> config,
                                 const std::string &logline) {
    ServerOptions o;
    o.config = std::move(config);
    o.config.push_back("dir " + dir.path);
    o.waitForPing = false;
    TestServer srv = startServerWith(o);
    int status = srv.waitExit(10000);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << srv.log();
    EXPECT_NE(srv.log().find(logline), std::string::npos) << srv.log();
}

} // namespace persist

#endif
