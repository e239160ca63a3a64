/* Lua scripts: the conversions between Lua values and replies, every error text of the
 * engine, deterministic randomness and sorted replies, the script cache commands, the
 * sandbox, the memory bound, the time limit (BUSY, SCRIPT KILL, UNKILLABLE, SHUTDOWN
 * NOSAVE) and the append-only file replaying scripts to the same dataset. */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "harness.h"
#include "persist_util.h"
#include "raw_socket.h"

namespace {

using proto::array;
using proto::bulk;
using proto::error;
using proto::integer;
using proto::nil;
using proto::status;

/* The digest EVAL computes for a body, as SCRIPT LOAD replies it. */
std::string shaOf(kelvoContext *c, const std::string &body) {
    Reply r = command(c, {"SCRIPT", "LOAD", body});
    return r && r->type == KELVO_REPLY_STRING ? r.str() : "";
}

/* The error of a script that failed while running: the engine's prefix, the function name
 * (masked), the message, and the line break that ends the engine's text, sent as a space. */
std::string runError(const std::string &msg) {
    return error("ERR Error running script (call to f_" + std::string(40, '?') + "): " + msg + " ");
}

class ScriptingTest : public SharedServerTest<ScriptingTest> {
  protected:
    /* EVAL body with no keys. */
    bool eval(const std::string &body, std::string_view expected,
              std::source_location loc = std::source_location::current()) {
        return ex({"EVAL", body, "0"}, expected, loc);
    }
    /* The error text of EVAL body with the function's digest masked, so that a table of
     * cases needs no digests. */
    std::string evalError(const std::string &body) {
        Reply r = cmd({"EVAL", body, "0"});
        if (!r || r->type != KELVO_REPLY_ERROR) return "not an error: " + describeReply(r.get());
        std::string s = r.str();
        size_t at = s.find("(call to f_");
        if (at != std::string::npos) s.replace(at + 11, 40, std::string(40, '?'));
        return "-" + s + "\r\n";
    }
};

TEST_F(ScriptingTest, LuaValuesBecomeReplies) {
    run({
        {{"EVAL", "return {1, 2, {3, 'x'}, nil, 5}", "0"},
         array({integer(1), integer(2), array({integer(3), bulk("x")})})},
        {{"EVAL", "return 3.99", "0"}, integer(3)},
        {{"EVAL", "return -3.99", "0"}, integer(-3)},
        {{"EVAL", "return 'text'", "0"}, bulk("text")},
        {{"EVAL", "return true", "0"}, integer(1)},
        {{"EVAL", "return false", "0"}, nil()},
        {{"EVAL", "return nil", "0"}, nil()},
        {{"EVAL", "return {true, false, 'a'}", "0"}, array({integer(1), nil(), bulk("a")})},
        {{"EVAL", "return {}", "0"}, array({})},
        {{"EVAL", "return {err = 'MINE went\\r\\nwrong'}", "0"}, error("MINE went  wrong")},
        {{"EVAL", "return {ok = 'fine\\n'}", "0"}, status("fine ")},
        {{"EVAL", "return {err = 'e', ok = 'o'}", "0"}, error("e")},
        {{"EVAL", "return {ok = 5}", "0"}, array({})}, /* not a string: an array */
        {{"EVAL", "return kelvo.error_reply('E1')", "0"}, error("E1")},
        {{"EVAL", "return kelvo.status_reply('S1')", "0"}, status("S1")},
        {{"EVAL", "return {kelvo.status_reply('a'), {kelvo.error_reply('b')}}", "0"},
         array({status("a"), array({error("b")})})},
        {{"EVAL", "return function() end", "0"}, nil()},
        {{"EVAL", "return 0/0 ~= 0/0 and 1e300", "0"}, integer(LLONG_MIN)},
        {{"EVAL", "return {KEYS[1], KEYS[2], ARGV[1], #ARGV}", "2", "k1", "k2", "a1"},
         array({bulk("k1"), bulk("k2"), bulk("a1"), integer(1)})},
    });
}

TEST_F(ScriptingTest, RepliesBecomeLuaValues) {
    run({
        {{"SET", "s", "v"}, status("OK")},
        {{"RPUSH", "l", "a", "b"}, integer(2)},
        /* a status is {ok = text}, an error {err = text}, a null bulk false */
        {{"EVAL", "return kelvo.call('set', 'k', 'v').ok", "0"}, bulk("OK")},
        {{"EVAL", "return kelvo.pcall('incr', 'l').err", "0"},
         bulk("WRONGTYPE Operation against a key holding the wrong kind of value")},
        {{"EVAL", "return type(kelvo.call('get', 'missing'))", "0"}, bulk("boolean")},
        {{"EVAL", "return kelvo.call('get', 'missing')", "0"}, nil()},
        {{"EVAL", "return type(kelvo.call('incr', 'n'))", "0"}, bulk("number")},
        {{"EVAL", "return kelvo.call('lrange', 'l', 0, -1)", "0"}, array({bulk("a"), bulk("b")})},
        {{"EVAL", "return type(kelvo.call('lrange', 'none', 0, -1))", "0"}, bulk("table")},
        /* numbers passed to commands become their text */
        {{"EVAL", "return kelvo.call('set', 'num', 1.5)", "0"}, status("OK")},
        {{"GET", "num"}, bulk("1.5")},
        /* a reply bigger than the fixed reply buffer */
        {{"EVAL",
          "kelvo.call('set', 'big', string.rep('x', 40000)) "
          "return #kelvo.call('get', 'big')",
          "0"},
         integer(40000)},
    });
}

/* Every error the engine builds, with its exact text. */
TEST_F(ScriptingTest, ErrorTexts) {
    const std::string at = "@user_script:1: @user_script: 1: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"return kelvo.call()",
         runError(at + "Please specify at least one argument for kelvo.call()")},
        {"return kelvo.call('get', {})",
         runError(at + "Lua kelvo() command arguments must be strings or integers")},
        {"return kelvo.call('nosuch')",
         runError(at + "Unknown Kelvo command called from Lua script")},
        {"return kelvo.call('get')",
         runError(at + "Wrong number of args calling Kelvo command From Lua script")},
        {"return kelvo.call('script', 'flush')",
         runError(at + "This Kelvo command is not allowed from scripts")},
        {"kelvo.call('randomkey') return kelvo.call('set', 'x', 1)",
         runError(at + "Write commands not allowed after non deterministic commands")},
        {"return kelvo.call('incr', 'nan')",
         runError("@user_script:1: ERR value is not an integer or out of range")},
        {"kelvo.log(1)", runError(at + "kelvo.log() requires two arguments or more.")},
        {"kelvo.log('x', 'y')", runError(at + "First argument must be a number (log level).")},
        {"kelvo.log(4, 'y')", runError(at + "Invalid debug level.")},
        {"return math.random(0)",
         runError("@user_script:1: user_script:1: bad argument #1 to 'random' (interval is "
                  "empty)")},
        {"return math.random(3, 2)",
         runError("@user_script:1: user_script:1: bad argument #2 to 'random' (interval is "
                  "empty)")},
        {"return math.random(1, 2, 3)",
         runError("@user_script:1: user_script:1: wrong number of arguments")},
        {"x = 1", runError("@enable_strict_lua:8: user_script:1: Script attempted to create global "
                           "variable 'x'")},
        {"return y", runError("@enable_strict_lua:15: user_script:1: Script attempted to access "
                              "unexisting global variable 'y'")},
        {"error('mine')", runError("@user_script:1: user_script:1: mine")},
        {"return (", error("ERR Error compiling script (new function): user_script:1: "
                           "unexpected symbol near 'end' ")},
    };
    ASSERT_TRUE(ex({"SET", "nan", "x"}, status("OK")));
    for (const auto &[body, expected] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(evalError(body), expected);
    }
    run({
        /* error tables returned, not raised */
        {{"EVAL", "return kelvo.sha1hex()", "0"},
         error("@user_script: 1: wrong number of arguments")},
        {{"EVAL", "return kelvo.error_reply(1)", "0"},
         error("@user_script: 1: wrong number or type of arguments")},
        {{"EVAL", "return kelvo.status_reply('a', 'b')", "0"},
         error("@user_script: 1: wrong number or type of arguments")},
        {{"EVAL", "return kelvo.pcall('nosuch')", "0"},
         error("@user_script: 1: Unknown Kelvo command called from Lua script")},
        {{"EVAL", "return 1", "2", "a"},
         error("ERR Number of keys can't be greater than number of args")},
        {{"EVAL", "return 1", "-1"}, error("ERR Number of keys can't be negative")},
        {{"EVAL", "return 1", "x"}, error("ERR value is not an integer or out of range")},
        {{"EVALSHA", std::string(40, 'a'), "0"},
         error("NOSCRIPT No matching script. Please use EVAL.")},
        {{"EVALSHA", "abc", "0"}, error("NOSCRIPT No matching script. Please use EVAL.")},
        {{"SCRIPT", "KILL"}, error("NOTBUSY No scripts in execution right now.")},
        {{"SCRIPT", "LOAD"}, error("ERR Unknown SCRIPT subcommand or wrong # of args.")},
        {{"SCRIPT", "BOGUS"}, error("ERR Unknown SCRIPT subcommand or wrong # of args.")},
        {{"SCRIPT", "LOAD", "return ("},
         error("ERR Error compiling script (new function): user_script:1: unexpected symbol "
               "near 'end' ")},
    });
}

TEST_F(ScriptingTest, ScriptCacheCommands) {
    const std::string body = "return 'cached'";
    const std::string sha = "952f49ffc8f7b098d8ab5da45d3164ca36ed18b1";
    ASSERT_TRUE(ex({"SCRIPT", "EXISTS", sha}, array({integer(0)})));
    ASSERT_TRUE(ex({"EVAL", body, "0"}, bulk("cached")));
    ASSERT_TRUE(ex({"EVAL", body, "0"}, bulk("cached")));
    std::string upper = sha;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(ch));
    run({
        {{"SCRIPT", "EXISTS", sha, upper, "nope"}, array({integer(1), integer(1), integer(0)})},
        {{"EVALSHA", upper, "0"}, bulk("cached")},
        {{"SCRIPT", "LOAD", body}, bulk(sha)},
        {{"EVAL", "return kelvo.sha1hex(ARGV[1])", "0", body}, bulk(sha)},
        {{"SCRIPT", "FLUSH"}, status("OK")},
        {{"SCRIPT", "EXISTS", sha}, array({integer(0)})},
        {{"EVALSHA", sha, "0"}, error("NOSCRIPT No matching script. Please use EVAL.")},
    });
}

/* A script's random numbers are the same on every run: the generator starts from seed 0. */
TEST_F(ScriptingTest, RandomIsDeterministic) {
    const std::string body = "return {math.random(100), math.random(5, 10), "
                             "tostring(math.random())}";
    const std::string expected = array({integer(18), integer(9), bulk("0.09637165539729")});
    ASSERT_TRUE(eval(body, expected));
    ASSERT_TRUE(eval(body, expected));
    ASSERT_TRUE(eval("math.randomseed(0) math.random() math.randomseed(0) "
                     "return math.random(100)",
                     integer(18)));
}

/* kelvo.log joins the arguments that have text, at the level given, under the verbosity. */
TEST_F(ScriptingTest, LogWritesAtTheLevelGiven) {
    run({
        {{"EVAL", "kelvo.log(kelvo.LOG_DEBUG, 'hidden', 'debug')", "0"}, nil()},
        {{"EVAL", "kelvo.log(kelvo.LOG_WARNING, 'from', 'script', 7, {}, 'end')", "0"}, nil()},
    });
    ASSERT_TRUE(srv_->waitForLog(" # from script 7 end\n"));
    EXPECT_EQ(srv_->log().find("hidden debug"), std::string::npos);
}

/* Commands whose order is undefined reply sorted to scripts; SORT without ordering does too. */
TEST_F(ScriptingTest, UnorderedRepliesAreSorted) {
    std::vector<std::string> sadd = {"SADD", "s"};
    for (int i = 1; i <= 40; i++)
        sadd.push_back("m" + std::to_string(i * 7 % 41));
    ASSERT_EQ(cmd(sadd)->integer, 40);
    std::vector<std::string> members =
        elements(cmd({"EVAL", "return kelvo.call('smembers', 's')", "0"}));
    ASSERT_EQ(members.size(), 40u);
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(ex({"SET", "key" + std::to_string(i * 13 % 40), "v"}, status("OK")));
    std::vector<std::string> keys =
        elements(cmd({"EVAL", "return kelvo.call('keys', 'key*')", "0"}));
    ASSERT_EQ(keys.size(), 40u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    ASSERT_TRUE(ex({"SADD", "t", "c", "a", "b"}, integer(3)));
    ASSERT_TRUE(eval("return kelvo.call('sort', 't', 'by', 'nosort')",
                     array({bulk("a"), bulk("b"), bulk("c")})));
    ASSERT_TRUE(eval("return kelvo.call('sunion', 't')", array({bulk("a"), bulk("b"), bulk("c")})));
}

/* SELECT in a script moves the caller into that database. */
TEST_F(ScriptingTest, SelectInsideScriptMovesTheCaller) {
    run({
        {{"EVAL", "kelvo.call('select', 5) return kelvo.call('set', 'in5', 'yes')", "0"},
         status("OK")},
        {{"GET", "in5"}, bulk("yes")},
        {{"SELECT", "0"}, status("OK")},
        {{"GET", "in5"}, nil()},
    });
}

/* Commands that rewrite their own argument vector, and a CLIENT KILL of the script's caller,
 * leave the engine and the server sound. */
TEST_F(ScriptingTest, CommandsThatReplaceTheirVectorOrKillTheCaller) {
    run({
        {{"EVAL",
          "kelvo.call('set', 'f', '1') kelvo.call('incrbyfloat', 'f', '1.5') "
          "kelvo.call('set', 'e', '1') kelvo.call('expire', 'e', -1) "
          "kelvo.call('incrbyfloat', 'f', '1') return kelvo.call('get', 'f')",
          "0"},
         bulk("3.5")},
        {{"EVAL", "return kelvo.call('incrbyfloat', 'f', '0.5')", "0"}, bulk("4")},
    });
    kelvoContext *tcp = srv_->connectTcp();
    ASSERT_TRUE(tcp && !tcp->err);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(tcp->fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    Reply r(kelvoCommand(tcp, "EVAL %s 0 %s", "return kelvo.call('client', 'kill', ARGV[1])",
                         addr.c_str()));
    EXPECT_TRUE(!r || replyMatches(r.get(), status("OK")));
    kelvoFree(tcp);
    EXPECT_TRUE(ex({"PING"}, status("PONG")));
}

/* Nothing a script does reaches files or processes or takes the server down. */
TEST_F(ScriptingTest, Sandbox) {
    const std::vector<std::string> missing = {"loadfile", "dofile",  "os",    "io",
                                              "package",  "require", "module"};
    for (const auto &name : missing) {
        SCOPED_TRACE(name);
        EXPECT_EQ(evalError("return " + name + "('/etc/passwd')"),
                  runError("@enable_strict_lua:15: user_script:1: Script attempted to "
                           "access unexisting global variable '" +
                           name + "'"));
    }
    run({
        /* a table that holds itself is cut at a fixed depth instead of recursing */
        {{"EVAL", "local t = {} t[1] = t return #cjson.encode({1})", "0"}, integer(3)},
        /* a finalizer that raises is harmless wherever the collector runs: in the script it
         * fails the script, outside it is dropped */
        {{"EVAL",
          "local u = newproxy(true) getmetatable(u).__gc = function() error('gc') end "
          "u = nil collectgarbage() return 1",
          "0"},
         error("ERR Error running script (call to f_ce678382884f9d095bedf26360e0ee548d0fb910): "
               "@user_script:1: user_script:1: gc ")},
        {{"EVAL",
          "for i = 1, 10 do local u = newproxy(true) "
          "getmetatable(u).__gc = function() error('gc') end end return 2",
          "0"},
         integer(2)},
        {{"EVAL", "for i = 1, 30 do pcall(collectgarbage) end return 3", "0"}, integer(3)},
        {{"PING"}, status("PONG")},
    });
    /* Deeper than the client library reads: the bytes themselves. */
    RawConn raw(*srv_);
    ASSERT_TRUE(raw.send(proto::request({"EVAL", "local t = {} t[1] = t return t", "0"})));
    std::string expected;
    for (int i = 0; i < 256; i++)
        expected += "*1\r\n";
    expected += error("ERR reached lua stack limit");
    EXPECT_EQ(raw.read(expected.size()), expected);
    EXPECT_TRUE(ex({"PING"}, status("PONG")));

    /* A script that breaks the global table's metatable breaks only scripts, until FLUSH. */
    ASSERT_TRUE(eval("getmetatable(_G).__index = function() error('x') end "
                     "getmetatable(_G).__newindex = function() end return 1",
                     integer(1)));
    ASSERT_TRUE(
        eval("return 'new'", error("ERR Error running script (new function): the function was not "
                                   "defined")));
    ASSERT_TRUE(ex({"SCRIPT", "FLUSH"}, status("OK")));
    ASSERT_TRUE(eval("return 'new'", bulk("new")));
    /* A forged script function does not make its digest known, and a deleted one comes
     * back from the recorded body. */
    const std::string body = "return 'real'";
    const std::string sha = "858e6562c8cef190d3b4fb22c051b1783f674e9b";
    const std::string forge = "rawset(_G, 'f_' .. kelvo.sha1hex(ARGV[1]), ARGV[2] == 'fake' and "
                              "function() return 'fake' end or nil) return 1";
    run({
        {{"EVAL", forge, "0", body, "fake"}, integer(1)},
        {{"EVALSHA", sha, "0"}, error("NOSCRIPT No matching script. Please use EVAL.")},
        {{"EVAL", body, "0"}, bulk("real")},
        {{"EVAL", forge, "0", body, "delete"}, integer(1)},
        {{"EVALSHA", sha, "0"}, bulk("real")},
    });
}

TEST_F(ScriptingTest, Modules) {
    run({
        {{"EVAL", "return cjson.encode(cjson.decode('{\"a\":[1,2,{\"b\":null}]}'))", "0"},
         bulk("{\"a\":[1,2,{\"b\":null}]}")},
        {{"EVAL", "return cmsgpack.unpack(cmsgpack.pack({1, 'two', {3}}))", "0"},
         array({integer(1), bulk("two"), array({integer(3)})})},
        {{"EVAL", "return {struct.unpack('>hBs', struct.pack('>hBs', -2, 255, 'ab'))}", "0"},
         array({integer(-2), integer(255), bulk("ab"), integer(7)})},
        /* hostile input fails inside the script, not the server */
        {{"EVAL", "return pcall(cmsgpack.unpack, '\\220\\255\\255')", "0"}, nil()},
        {{"EVAL", "return pcall(cjson.decode, string.rep('[', 100000))", "0"}, nil()},
    });
}

/* Scripts may not grow without bound: the heap stops at maxmemory with a clear error. */
class ScriptingMemoryTest : public SharedServerTest<ScriptingMemoryTest> {
  protected:
    static void SetUpTestSuite() {
        startSuiteServer(withConfig({"maxmemory 20mb", "maxmemory-policy noeviction"}));
    }
};

TEST_F(ScriptingMemoryTest, UnboundedAllocationFailsCleanly) {
    std::string err = "";
    Reply r =
        cmd({"EVAL", "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end", "0"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, KELVO_REPLY_ERROR) << describeReply(r.get());
    EXPECT_NE(r.str().find("not enough memory"), std::string::npos) << r.str();
    EXPECT_TRUE(ex({"PING"}, status("PONG")));
    EXPECT_TRUE(ex({"EVAL", "return kelvo.call('set', 'after', 'ok')", "0"}, status("OK")));
    EXPECT_TRUE(ex({"GET", "after"}, bulk("ok")));
}

/* A script over its time limit: the other clients get BUSY until it is killed or the server
 * is shut down; the caller's next requests wait for it. */
class ScriptTimeoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = startServer({}, {"lua-time-limit 50"});
        ASSERT_TRUE(srv_.running());
        caller_ = srv_.connect();
        other_ = srv_.connect();
        struct timeval tv = {10, 0};
        kelvoSetTimeout(caller_, tv);
        kelvoSetTimeout(other_, tv);
    }
    void TearDown() override {
        kelvoFree(caller_);
        kelvoFree(other_);
        stopServer(srv_);
    }
    /* Sends without waiting for the reply. */
    static void send(kelvoContext *c, const std::vector<std::string> &argv) {
        sendCommand(c, argv);
    }
    static Reply next(kelvoContext *c) {
        void *raw = nullptr;
        EXPECT_EQ(kelvoGetReply(c, &raw), KELVO_OK) << c->errstr;
        return Reply(raw);
    }
    /* Waits until the other client is refused with BUSY. */
    bool waitBusy() {
        return waitUntil([&] {
            Reply r = command(other_, {"GET", "k"});
            return r && r->type == KELVO_REPLY_ERROR && r.str().rfind("BUSY", 0) == 0;
        });
    }

    TestServer srv_;
    kelvoContext *caller_ = nullptr;
    kelvoContext *other_ = nullptr;
};

TEST_F(ScriptTimeoutTest, KillStopsAReadOnlyScript) {
    send(caller_, {"EVAL", "local i = 0 while true do i = i + 1 end", "0"});
    send(caller_, {"PING"}); /* waits for the script */
    ASSERT_TRUE(waitBusy());
    EXPECT_TRUE(expectReply(other_, {"SHUTDOWN"},
                            error("BUSY Kelvo is busy running a script. You can only call "
                                  "SCRIPT KILL or SHUTDOWN NOSAVE.")));
    EXPECT_TRUE(expectReply(other_, {"SCRIPT", "KILL"}, status("OK")));
    Reply r = next(caller_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, KELVO_REPLY_ERROR);
    EXPECT_NE(r.str().find("@user_script:1: Script killed by user with SCRIPT KILL..."),
              std::string::npos)
        << r.str();
    EXPECT_TRUE(replyMatches(next(caller_).get(), status("PONG")));
    EXPECT_TRUE(expectReply(other_, {"SCRIPT", "KILL"},
                            error("NOTBUSY No scripts in execution right now.")));
    EXPECT_TRUE(srv_.waitForLog("Lua slow script detected: still in execution after"));
    EXPECT_TRUE(srv_.waitForLog("Lua script killed by user with SCRIPT KILL."));
}

TEST_F(ScriptTimeoutTest, AScriptThatWroteIsUnkillable) {
    send(caller_, {"EVAL", "kelvo.call('set', 'k', 'v') while true do end", "0"});
    ASSERT_TRUE(waitBusy());
    EXPECT_TRUE(expectReply(
        other_, {"SCRIPT", "KILL"},
        error("UNKILLABLE Sorry the script already executed write commands against the "
              "dataset. You can either wait the script termination or kill the server in an "
              "hard way using the SHUTDOWN NOSAVE command.")));
    send(other_, {"SHUTDOWN", "NOSAVE"});
    int status = srv_.waitExit(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/* The append-only file replays scripts to the same dataset: EVALSHA after a rewrite (the new
 * file has no bodies), random numbers, EVALSHA of a script whose first runs wrote nothing and
 * went nowhere, and a script that writes and then changes database. */
TEST(ScriptAofTest, ReplayReachesTheSameDigest) {
    TestServer srv = startServer({}, {"appendonly yes", "appendfsync always"});
    ASSERT_TRUE(srv.running());
    kelvoContext *c = srv.connect();
    using persist::run;
    const std::string unlock = "if kelvo.call('get', KEYS[1]) == ARGV[1] then "
                               "return kelvo.call('del', KEYS[1]) end return 0";
    const std::string sha = shaOf(c, unlock);
    ASSERT_EQ(sha.size(), 40u);
    run(c, {"SET", "lock", "me"});
    run(c, {"EVALSHA", sha, "1", "lock", "me"});
    run(c, {"BGREWRITEAOF"});
    ASSERT_TRUE(waitUntil([&] {
        Reply r = command(c, {"INFO", "persistence"});
        return r && r.str().find("aof_rewrite_in_progress:0") != std::string::npos &&
               r.str().find("aof_rewrite_scheduled:0") != std::string::npos;
    }));
    run(c, {"SET", "lock", "me"});
    run(c, {"EVALSHA", sha, "1", "lock", "me"});

    run(c, {"EVAL", "for i = 1, 20 do kelvo.call('rpush', 'r', math.random(1000)) end", "0"});

    const std::string incr = "if ARGV[1] == 'go' then return kelvo.call('incr', KEYS[1]) end";
    Reply digestReply = command(c, {"EVAL", "return kelvo.sha1hex(ARGV[1])", "0", incr});
    const std::string incrSha = digestReply.str();
    run(c, {"EVAL", incr, "1", "n", "wait"});       /* read-only: sent nowhere */
    run(c, {"EVALSHA", incrSha, "1", "n", "wait"}); /* read-only again */
    run(c, {"EVALSHA", incrSha, "1", "n", "go"});   /* writes: must carry its body */

    run(c, {"EVAL",
            "kelvo.call('set', 'a', 'in0') kelvo.call('select', 2) "
            "kelvo.call('set', 'b', 'in2')",
            "0"});
    run(c, {"SELECT", "0"});
    std::string before = persist::digest(c);
    kelvoFree(c);

    ASSERT_TRUE(srv.restart());
    c = srv.connect();
    EXPECT_EQ(persist::digest(c), before);
    expectReply(c, {"GET", "a"}, bulk("in0"));
    expectReply(c, {"GET", "n"}, bulk("1"));
    expectReply(c, {"SELECT", "2"}, status("OK"));
    expectReply(c, {"GET", "b"}, bulk("in2"));
    kelvoFree(c);
    stopServer(srv);
}

} // namespace
