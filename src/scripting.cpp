/* scripting.cpp -- the Lua script engine: EVAL, EVALSHA, SCRIPT and the `kelvo` table.
 *
 * One interpreter lives for the whole run (SCRIPT FLUSH builds a new one). Every script is a
 * global function "f_<sha1 of its body>"; server.lua_scripts maps the digest to the body and
 * is the only authority on which scripts exist: a global of that name that a script forged or
 * deleted never stands in for a missing entry. Scripts reach the append-only file and the
 * slaves as EVAL commands, so what they do must be the same on every replay: the random
 * generator is reseeded for every run, writes are refused once a command returned random
 * data, and the replies of commands whose order is undefined are sorted.
 *
 * Lua reports errors with longjmp. No object with a destructor may live in any frame between
 * a Lua entry point (lua_pcall, lua_call, the Lua API functions that may raise) and a
 * function that may raise (lua_error, luaL_error, luaL_check*, any allocating Lua API call
 * while a script runs): the jump would skip its destructor. Every function in this file and
 * in lua_struct.cpp and lua_cmsgpack.cpp that Lua calls is written in plain C style for that
 * reason; resources that must survive a jump are held in file-level statics and released on
 * the next entry. */
#include "kelvo.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "rand.h"
#include "sha1.h"

static constexpr const char *KELVO_FILE = "scripting.c";

extern "C" int luaopen_cjson(lua_State *L);
int luaopen_struct(lua_State *L);
int luaopen_cmsgpack(lua_State *L);

/* Instructions between two runs of the time-limit hook. */
static constexpr int LUA_HOOK_INSTRUCTIONS = 100000;
/* Tables nested deeper than this in a script's return value are replied as an error
 * element: a table that contains itself would otherwise recurse without end. */
static constexpr int LUA_REPLY_MAX_DEPTH = 256;

/* ---------------------------------------------------------------------------------------
 * Memory of the interpreter
 *
 * The interpreter allocates through the accounting allocator, so its heap is counted in used
 * memory. While a script runs, its heap may not grow past maxmemory (when one is set), and
 * an allocation the system refuses is refused to Lua instead of ending the process: either
 * way the script ends with Lua's "not enough memory" error. That bound only stops scripts
 * that grow without end; an ordinary script is never stopped by the dataset's size, and the
 * memory limit of write commands stays with kelvo.call.
 *
 * Outside a protected call a Lua error would end the process (Lua's panic), and a script can
 * make any garbage collection step raise one (a finalizer it installed with the debug
 * library). So the collector is stopped whenever no protected call runs: it works during the
 * script, and one protected step follows each script. For the same reason the server's own
 * accesses to the interpreter outside protected calls are raw: a script may replace the
 * metatable of the global table. */
static bool luaMemoryLimitActive = false;
static size_t luaHeapBytes = 0;

static void *luaZmallocAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)ud;
    if (ptr == nullptr) osize = 0; /* Lua passes the type of a new object there */
    if (nsize == 0) {
        zfree(ptr);
        luaHeapBytes -= osize;
        return nullptr;
    }
    /* Lua assumes that shrinking never fails. */
    if (nsize > osize && luaMemoryLimitActive && server.maxmemory &&
        luaHeapBytes + (nsize - osize) > server.maxmemory)
        return nullptr;
    void *p = ztryrealloc(ptr, nsize);
    if (p == nullptr) return nullptr;
    luaHeapBytes += nsize;
    luaHeapBytes -= osize;
    return p;
}

static int luaPanic(lua_State *lua) {
    const char *msg = lua_tostring(lua, -1);
    kelvoLog(KELVO_WARNING, "Lua error outside a protected call: %s", msg ? msg : "?");
    kelvoPanic("Lua error outside a protected call");
}

/* Raw reads and writes of globals, for use outside protected calls. */
static void luaRawGetGlobal(lua_State *lua, const char *name) {
    lua_pushstring(lua, name);
    lua_rawget(lua, LUA_GLOBALSINDEX);
}

static void luaRawSetGlobal(lua_State *lua, const char *name) {
    lua_pushstring(lua, name);
    lua_insert(lua, -2);
    lua_rawset(lua, LUA_GLOBALSINDEX);
}

static int luaGcStep(lua_State *lua) {
    lua_gc(lua, static_cast<int>(reinterpret_cast<intptr_t>(lua_touserdata(lua, 1))), 1);
    return 0;
}

/* One collector step (or a full collection) in protected mode; the collector is stopped
 * again afterwards, since a step re-arms it. */
static void luaCollectGarbage(lua_State *lua, int what) {
    if (lua_cpcall(lua, luaGcStep, reinterpret_cast<void *>(static_cast<intptr_t>(what))))
        lua_pop(lua, 1); /* a failing finalizer: its error is dropped */
    lua_gc(lua, LUA_GCSTOP, 0);
}

/* ---------------------------------------------------------------------------------------
 * Helpers */

/* 40 lower-case hex digits of the SHA-1 of s, and a NUL, into digest. */
static void sha1hex(char *digest, const char *s, size_t len) {
    static const char hex[] = "0123456789abcdef";
    SHA1_CTX ctx;
    unsigned char hash[20];
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(s), len);
    SHA1Final(hash, &ctx);
    for (int j = 0; j < 20; j++) {
        digest[j * 2] = hex[(hash[j] & 0xF0) >> 4];
        digest[j * 2 + 1] = hex[hash[j] & 0xF];
    }
    digest[40] = '\0';
}

/* Pushes the error table {err = text}, the text prefixed with the source and line of the
 * calling Lua function when known. */
static void luaPushErrorLength(lua_State *lua, const char *error, size_t len) {
    lua_Debug dbg;
    lua_newtable(lua);
    lua_pushstring(lua, "err");
    if (lua_getstack(lua, 1, &dbg) && lua_getinfo(lua, "nSl", &dbg)) {
        lua_pushfstring(lua, "%s: %d: ", dbg.source, dbg.currentline);
        lua_pushlstring(lua, error, len);
        lua_concat(lua, 2);
    } else {
        lua_pushlstring(lua, error, len);
    }
    lua_settable(lua, -3);
}

static void luaPushError(lua_State *lua, const char *error) {
    luaPushErrorLength(lua, error, strlen(error));
}

/* The text of a shared error reply ("-CODE text\r\n") as an error table. */
static void luaPushSharedError(lua_State *lua, robj *reply) {
    const char *s = static_cast<const char *>(reply->ptr);
    size_t len = sdslen(static_cast<sds>(reply->ptr));
    luaPushErrorLength(lua, s + 1, len - 3);
}

/* Raises the `err` field of the error table at the top of the stack. Never returns. */
static int luaRaiseError(lua_State *lua) {
    lua_pushstring(lua, "err");
    lua_gettable(lua, -2);
    return lua_error(lua);
}

/* Sorts the array at the top of the stack in place: with table.sort, and when that fails
 * (an array that mixes strings and false) with __kelvo__compare_helper. */
static void luaSortArray(lua_State *lua) {
    lua_getglobal(lua, "table");
    lua_pushstring(lua, "sort");
    lua_gettable(lua, -2);
    lua_pushvalue(lua, -3);
    if (lua_pcall(lua, 1, 0, 0)) {
        lua_pop(lua, 1); /* the error */
        lua_pushstring(lua, "sort");
        lua_gettable(lua, -2);
        lua_pushvalue(lua, -3);
        lua_getglobal(lua, "__kelvo__compare_helper");
        lua_call(lua, 2, 0);
    }
    lua_pop(lua, 1); /* table */
}

/* ---------------------------------------------------------------------------------------
 * Reply text -> Lua value. The text is the server's own output for the script client, so it
 * is well formed; each function converts one reply starting at p, pushes the value and
 * returns the position after it. */

static const char *kelvoProtocolToLuaType(lua_State *lua, const char *p);

static const char *luaLineEnd(const char *p) {
    return strchr(p, '\r');
}

static const char *kelvoProtocolToLuaTypeInt(lua_State *lua, const char *p) {
    const char *end = luaLineEnd(p);
    long long value = 0;
    string2ll(p + 1, end - p - 1, &value);
    lua_pushnumber(lua, static_cast<lua_Number>(value));
    return end + 2;
}

static const char *kelvoProtocolToLuaTypeBulk(lua_State *lua, const char *p) {
    const char *end = luaLineEnd(p);
    long long bulklen = -1;
    string2ll(p + 1, end - p - 1, &bulklen);
    if (bulklen == -1) {
        lua_pushboolean(lua, 0);
        return end + 2;
    }
    lua_pushlstring(lua, end + 2, static_cast<size_t>(bulklen));
    return end + 2 + bulklen + 2;
}

/* A status or error line: {field = text}. */
static const char *kelvoProtocolToLuaTypeLine(lua_State *lua, const char *p, const char *field) {
    const char *end = luaLineEnd(p);
    lua_newtable(lua);
    lua_pushstring(lua, field);
    lua_pushlstring(lua, p + 1, end - p - 1);
    lua_settable(lua, -3);
    return end + 2;
}

static const char *kelvoProtocolToLuaTypeMultiBulk(lua_State *lua, const char *p) {
    const char *end = luaLineEnd(p);
    long long mbulklen = -1;
    string2ll(p + 1, end - p - 1, &mbulklen);
    p = end + 2;
    if (mbulklen == -1) {
        lua_pushboolean(lua, 0);
        return p;
    }
    if (!lua_checkstack(lua, 3)) luaL_error(lua, "reply nested too deeply");
    lua_createtable(lua, mbulklen > INT_MAX ? INT_MAX : static_cast<int>(mbulklen), 0);
    for (long long j = 0; j < mbulklen; j++) {
        p = kelvoProtocolToLuaType(lua, p);
        lua_rawseti(lua, -2, static_cast<int>(j + 1));
    }
    return p;
}

static const char *kelvoProtocolToLuaType(lua_State *lua, const char *p) {
    switch (*p) {
    case ':':
        return kelvoProtocolToLuaTypeInt(lua, p);
    case '$':
        return kelvoProtocolToLuaTypeBulk(lua, p);
    case '+':
        return kelvoProtocolToLuaTypeLine(lua, p, "ok");
    case '-':
        return kelvoProtocolToLuaTypeLine(lua, p, "err");
    case '*':
        return kelvoProtocolToLuaTypeMultiBulk(lua, p);
    default: /* no reply at all: nothing to convert */
        lua_pushboolean(lua, 0);
        return p;
    }
}

/* ---------------------------------------------------------------------------------------
 * kelvo.call and kelvo.pcall */

/* What one kelvo.call holds while it runs. A Lua error can leave a call half-way (an
 * allocation refused while its reply is converted), so whatever the last call left behind is
 * released when the next one starts and when the script ends. */
static robj **luaArgv = nullptr;
static int luaArgvSize = 0;
static sds luaCallReply = nullptr;

static void luaReleaseCallState() {
    kelvoClient *c = server.lua_client;
    if (c) {
        for (int j = 0; j < c->argc; j++)
            decrRefCount(c->argv[j]);
        /* A command that rewrote its vector freed ours and left one of its own. */
        if (c->argv && c->argv != luaArgv) {
            zfree(c->argv);
            luaArgv = nullptr;
            luaArgvSize = 0;
        }
        c->argv = nullptr;
        c->argv_len = 0;
        c->argc = 0;
        c->cmd = nullptr;
    }
    if (luaCallReply) {
        sdsfree(luaCallReply);
        luaCallReply = nullptr;
    }
}

/* The error table for kelvo.call is raised, for kelvo.pcall returned. */
static int luaCallError(lua_State *lua, int raise_error) {
    return raise_error ? luaRaiseError(lua) : 1;
}

static int luaKelvoGenericCommand(lua_State *lua, int raise_error) {
    int argc = lua_gettop(lua);
    kelvoClient *c = server.lua_client;

    luaReleaseCallState();
    if (argc == 0) {
        luaPushError(lua, "Please specify at least one argument for kelvo.call()");
        return luaCallError(lua, raise_error);
    }
    /* Every argument is checked before any object exists, so an error leaves nothing to
     * release. */
    for (int j = 1; j <= argc; j++) {
        int t = lua_type(lua, j);
        if (t != LUA_TSTRING && t != LUA_TNUMBER) {
            luaPushError(lua, "Lua kelvo() command arguments must be strings or integers");
            return luaCallError(lua, raise_error);
        }
    }
    if (argc > luaArgvSize) {
        luaArgv = static_cast<robj **>(zrealloc(luaArgv, sizeof(robj *) * argc));
        luaArgvSize = argc;
    }
    for (int j = 0; j < argc; j++) {
        size_t len;
        const char *s = lua_tolstring(lua, j + 1, &len); /* numbers become their text */
        luaArgv[j] = createStringObject(s, len);
    }
    c->argv = luaArgv;
    c->argv_len = luaArgvSize;
    c->argc = argc;

    kelvoCommand *cmd = lookupCommand(static_cast<sds>(c->argv[0]->ptr));
    if (!cmd) {
        luaReleaseCallState();
        luaPushError(lua, "Unknown Kelvo command called from Lua script");
        return luaCallError(lua, raise_error);
    }
    if ((cmd->arity > 0 && cmd->arity != argc) || (argc < -cmd->arity)) {
        luaReleaseCallState();
        luaPushError(lua, "Wrong number of args calling Kelvo command From Lua script");
        return luaCallError(lua, raise_error);
    }
    if (cmd->flags & KELVO_CMD_NOSCRIPT) {
        luaReleaseCallState();
        luaPushError(lua, "This Kelvo command is not allowed from scripts");
        return luaCallError(lua, raise_error);
    }
    if (cmd->flags & KELVO_CMD_WRITE) {
        robj *refused = nullptr;
        if (server.lua_random_dirty) {
            luaReleaseCallState();
            luaPushError(lua, "Write commands not allowed after non deterministic commands");
            return luaCallError(lua, raise_error);
        } else if (server.masterhost && server.repl_slave_ro && !server.loading &&
                   !(server.lua_caller->flags & KELVO_MASTER)) {
            refused = shared.roslaveerr;
        } else if (server.stop_writes_on_bgsave_err && server.saveparamslen > 0 &&
                   server.lastbgsave_status == KELVO_ERR) {
            refused = shared.bgsaveerr;
        }
        if (refused) {
            luaReleaseCallState();
            luaPushSharedError(lua, refused);
            return luaCallError(lua, raise_error);
        }
    }
    /* Once a script has written, it is never stopped half-way by the memory limit. */
    if (server.maxmemory && !server.lua_write_dirty && (cmd->flags & KELVO_CMD_DENYOOM) &&
        freeMemoryIfNeeded() == KELVO_ERR) {
        luaReleaseCallState();
        luaPushSharedError(lua, shared.oomerr);
        return luaCallError(lua, raise_error);
    }
    if (cmd->flags & KELVO_CMD_RANDOM) server.lua_random_dirty = 1;
    if (cmd->flags & KELVO_CMD_WRITE) server.lua_write_dirty = 1;

    c->cmd = cmd;
    /* The script itself is propagated, not the commands it runs. */
    call(c, KELVO_CALL_SLOWLOG | KELVO_CALL_STATS);

    /* The reply is read from the fixed buffer in place when it all fits there. */
    const char *reply;
    if (listLength(c->reply) == 0) {
        if (c->bufpos == KELVO_REPLY_CHUNK_BYTES) {
            luaCallReply = sdsnewlen(c->buf, c->bufpos); /* no room for the terminator */
            reply = luaCallReply;
        } else {
            c->buf[c->bufpos] = '\0';
            reply = c->buf;
        }
    } else {
        luaCallReply = sdsnewlen(c->buf, c->bufpos);
        while (listLength(c->reply)) {
            listNode *ln = listFirst(c->reply);
            robj *o = static_cast<robj *>(listNodeValue(ln));
            if (o->ptr) luaCallReply = sdscatsds(luaCallReply, static_cast<sds>(o->ptr));
            listDelNode(c->reply, ln);
        }
        reply = luaCallReply;
    }
    c->bufpos = 0;
    c->reply_bytes = 0;
    int is_error = reply[0] == '-';

    kelvoProtocolToLuaType(lua, reply);
    if ((cmd->flags & KELVO_CMD_SORT_FOR_SCRIPT) && reply[0] == '*' && reply[1] != '-')
        luaSortArray(lua);
    luaReleaseCallState();

    if (raise_error && is_error) return luaRaiseError(lua);
    return 1;
}

static int luaKelvoCallCommand(lua_State *lua) {
    return luaKelvoGenericCommand(lua, 1);
}

static int luaKelvoPCallCommand(lua_State *lua) {
    return luaKelvoGenericCommand(lua, 0);
}

/* ---------------------------------------------------------------------------------------
 * The rest of the kelvo table, and the replacements of math.random */

static int luaKelvoSha1hexCommand(lua_State *lua) {
    if (lua_gettop(lua) != 1) {
        luaPushError(lua, "wrong number of arguments");
        return 1;
    }
    size_t len;
    const char *s = lua_tolstring(lua, 1, &len);
    if (s == nullptr) s = "", len = 0; /* a value that has no text hashes as the empty one */
    char digest[41];
    sha1hex(digest, s, len);
    lua_pushstring(lua, digest);
    return 1;
}

/* {field = the single string argument}, or the error table when called otherwise. */
static int luaKelvoReturnSingleFieldTable(lua_State *lua, const char *field) {
    if (lua_gettop(lua) != 1 || lua_type(lua, -1) != LUA_TSTRING) {
        luaPushError(lua, "wrong number or type of arguments");
        return 1;
    }
    lua_newtable(lua);
    lua_pushstring(lua, field);
    lua_pushvalue(lua, -3);
    lua_settable(lua, -3);
    return 1;
}

static int luaKelvoErrorReplyCommand(lua_State *lua) {
    return luaKelvoReturnSingleFieldTable(lua, "err");
}

static int luaKelvoStatusReplyCommand(lua_State *lua) {
    return luaKelvoReturnSingleFieldTable(lua, "ok");
}

static int luaLogCommand(lua_State *lua) {
    int argc = lua_gettop(lua);
    if (argc < 2) {
        luaPushError(lua, "kelvo.log() requires two arguments or more.");
        return luaRaiseError(lua);
    }
    if (!lua_isnumber(lua, 1)) {
        luaPushError(lua, "First argument must be a number (log level).");
        return luaRaiseError(lua);
    }
    lua_Number level = lua_tonumber(lua, 1);
    if (!(level >= KELVO_DEBUG && level <= KELVO_WARNING)) {
        luaPushError(lua, "Invalid debug level.");
        return luaRaiseError(lua);
    }
    int lvl = static_cast<int>(level);
    if (lvl < server.verbosity) return 0;
    /* The message is joined on the Lua stack, so a refused allocation leaks nothing. */
    int parts = 0;
    for (int j = 2; j <= argc; j++) {
        if (!lua_isstring(lua, j)) continue;
        if (parts) {
            lua_pushlstring(lua, " ", 1);
            parts++;
        }
        lua_pushvalue(lua, j);
        parts++;
        if (parts >= 16) { /* keep the stack short for many arguments */
            lua_concat(lua, parts);
            parts = 1;
        }
    }
    if (parts == 0)
        lua_pushliteral(lua, "");
    else
        lua_concat(lua, parts);
    kelvoLogRaw(lvl, lua_tostring(lua, -1));
    return 0;
}

static int kelvo_math_random(lua_State *L) {
    /* The % keeps the result below 1 whatever the generator's range. */
    lua_Number r =
        static_cast<lua_Number>(kelvoLrand48() % 2147483647) / static_cast<lua_Number>(2147483647);
    switch (lua_gettop(L)) {
    case 0:
        lua_pushnumber(L, r);
        break;
    case 1: {
        int u = luaL_checkint(L, 1);
        luaL_argcheck(L, 1 <= u, 1, "interval is empty");
        lua_pushnumber(L, floor(r * u) + 1);
        break;
    }
    case 2: {
        int l = luaL_checkint(L, 1);
        int u = luaL_checkint(L, 2);
        luaL_argcheck(L, l <= u, 2, "interval is empty");
        lua_pushnumber(L, floor(r * (static_cast<lua_Number>(u) - l + 1)) + l);
        break;
    }
    default:
        return luaL_error(L, "wrong number of arguments");
    }
    return 1;
}

static int kelvo_math_randomseed(lua_State *L) {
    kelvoSrand48(luaL_checkint(L, 1));
    return 0;
}

/* ---------------------------------------------------------------------------------------
 * Building the interpreter */

static void luaLoadLib(lua_State *lua, const char *name, lua_CFunction openf, bool setglobal) {
    lua_pushcfunction(lua, openf);
    lua_pushstring(lua, name);
    lua_call(lua, 1, 1);
    if (setglobal)
        lua_setglobal(lua, name);
    else
        lua_pop(lua, 1);
}

static void luaLoadLibraries(lua_State *lua) {
    /* The standard openers register their globals themselves. */
    luaLoadLib(lua, "", luaopen_base, false);
    luaLoadLib(lua, LUA_TABLIBNAME, luaopen_table, false);
    luaLoadLib(lua, LUA_STRLIBNAME, luaopen_string, false);
    luaLoadLib(lua, LUA_MATHLIBNAME, luaopen_math, false);
    luaLoadLib(lua, LUA_DBLIBNAME, luaopen_debug, false);
    luaLoadLib(lua, "cjson", luaopen_cjson, true);
    luaLoadLib(lua, "struct", luaopen_struct, true);
    luaLoadLib(lua, "cmsgpack", luaopen_cmsgpack, true);
}

/* loadfile and dofile would read the server's files. */
static void luaRemoveUnsupportedFunctions(lua_State *lua) {
    lua_pushnil(lua);
    lua_setglobal(lua, "loadfile");
    lua_pushnil(lua);
    lua_setglobal(lua, "dofile");
}

static void luaSetTableFunction(lua_State *lua, const char *name, lua_CFunction f) {
    lua_pushstring(lua, name);
    lua_pushcfunction(lua, f);
    lua_settable(lua, -3);
}

static void luaSetTableNumber(lua_State *lua, const char *name, lua_Number n) {
    lua_pushstring(lua, name);
    lua_pushnumber(lua, n);
    lua_settable(lua, -3);
}

/* Runs a chunk of our own at start-up; it cannot fail. */
static void luaRunInitChunk(lua_State *lua, const char *code, const char *name) {
    int err = luaL_loadbuffer(lua, code, strlen(code), name) || lua_pcall(lua, 0, 0, 0);
    if (err) {
        kelvoLog(KELVO_WARNING, "Error in the script engine's chunk %s: %s", name,
                 lua_tostring(lua, -1));
        kelvoPanic("Can't set up the script engine");
    }
}

static const char luaCompareHelper[] = "function __kelvo__compare_helper(a,b)\n"
                                       "  if a == false then a = '' end\n"
                                       "  if b == false then b = '' end\n"
                                       "  return a<b\n"
                                       "end\n";

/* Keeps its own reference to the debug library: a script may replace the global. */
static const char luaErrorHandler[] = "local dbg = debug\n"
                                      "function __kelvo__err__handler(err)\n"
                                      "  local i = dbg.getinfo(2,'nSl')\n"
                                      "  if i and i.what == 'C' then\n"
                                      "    i = dbg.getinfo(3,'nSl')\n"
                                      "  end\n"
                                      "  if i then\n"
                                      "    return i.source .. ':' .. i.currentline .. ': ' .. err\n"
                                      "  else\n"
                                      "    return err\n"
                                      "  end\n"
                                      "end\n";

/* New globals may be created only by main chunks and C code; reading a missing global from
 * Lua code is an error. Both errors point at the offending line (level 2). */
static const char luaStrictGlobals[] =
    "local dbg=debug\n"
    "local mt = {}\n"
    "setmetatable(_G, mt)\n"
    "mt.__newindex = function (t, n, v)\n"
    "  if dbg.getinfo(2) then\n"
    "    local w = dbg.getinfo(2, \"S\").what\n"
    "    if w ~= \"main\" and w ~= \"C\" then\n"
    "      error(\"Script attempted to create global variable '\"..tostring(n)..\"'\", 2)\n"
    "    end\n"
    "  end\n"
    "  rawset(t, n, v)\n"
    "end\n"
    "mt.__index = function (t, n)\n"
    "  if dbg.getinfo(2) and dbg.getinfo(2, \"S\").what ~= \"C\" then\n"
    "    error(\"Script attempted to access unexisting global variable '\"..tostring(n)..\"'\", "
    "2)\n"
    "  end\n"
    "  return rawget(t, n)\n"
    "end\n";

void scriptingInit() {
    lua_State *lua = lua_newstate(luaZmallocAlloc, nullptr);
    if (lua == nullptr) kelvoPanic("Can't create the Lua interpreter");
    lua_atpanic(lua, luaPanic);

    luaLoadLibraries(lua);
    luaRemoveUnsupportedFunctions(lua);

    server.lua_scripts = dictCreate(&shaScriptObjectDictType, nullptr);

    lua_newtable(lua);
    luaSetTableFunction(lua, "call", luaKelvoCallCommand);
    luaSetTableFunction(lua, "pcall", luaKelvoPCallCommand);
    luaSetTableFunction(lua, "log", luaLogCommand);
    luaSetTableNumber(lua, "LOG_DEBUG", KELVO_DEBUG);
    luaSetTableNumber(lua, "LOG_VERBOSE", KELVO_VERBOSE);
    luaSetTableNumber(lua, "LOG_NOTICE", KELVO_NOTICE);
    luaSetTableNumber(lua, "LOG_WARNING", KELVO_WARNING);
    luaSetTableFunction(lua, "sha1hex", luaKelvoSha1hexCommand);
    luaSetTableFunction(lua, "error_reply", luaKelvoErrorReplyCommand);
    luaSetTableFunction(lua, "status_reply", luaKelvoStatusReplyCommand);
    lua_setglobal(lua, "kelvo");

    lua_getglobal(lua, "math");
    luaSetTableFunction(lua, "random", kelvo_math_random);
    luaSetTableFunction(lua, "randomseed", kelvo_math_randomseed);
    lua_setglobal(lua, "math");

    luaRunInitChunk(lua, luaCompareHelper, "@cmp_func_def");
    luaRunInitChunk(lua, luaErrorHandler, "@err_handler_def");

    /* The script client is created once: SCRIPT FLUSH keeps it. */
    if (server.lua_client == nullptr) {
        server.lua_client = createClient(-1);
        server.lua_client->flags |= KELVO_LUA_CLIENT;
    }

    luaRunInitChunk(lua, luaStrictGlobals, "@enable_strict_lua");
    lua_gc(lua, LUA_GCSTOP, 0);
    server.lua = lua;
}

void scriptingReset() {
    dictRelease(server.lua_scripts);
    lua_close(static_cast<lua_State *>(server.lua));
    scriptingInit();
}

/* ---------------------------------------------------------------------------------------
 * Lua value -> reply */

static void luaReplyToKelvoReplyDepth(kelvoClient *c, lua_State *lua, int depth);

/* The string field `field` of the table at the top of the stack, or null; the stack is left
 * as it was. */
static const char *luaTableStringField(lua_State *lua, const char *field, size_t *len) {
    lua_pushstring(lua, field);
    lua_rawget(lua, -2);
    const char *s = nullptr;
    if (lua_type(lua, -1) == LUA_TSTRING) s = lua_tolstring(lua, -1, len);
    lua_pop(lua, 1); /* the string stays alive: the table holds it */
    return s;
}

/* "-text\r\n" or "+text\r\n" with line breaks in the text turned into spaces. */
static void luaAddReplyLine(kelvoClient *c, char prefix, const char *s, size_t len) {
    sds line = sdsnewlen(&prefix, 1);
    line = sdscatlen(line, s, len);
    line = sdsmapchars(line, "\r\n", "  ", 2);
    line = sdscatlen(line, "\r\n", 2);
    addReplySds(c, line);
}

/* Converts the value at the top of the stack and pops it. Runs outside any protected call
 * and with no memory limit, so nothing here raises. */
static void luaReplyToKelvoReplyDepth(kelvoClient *c, lua_State *lua, int depth) {
    int t = lua_type(lua, -1);
    switch (t) {
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(lua, -1, &len);
        addReplyBulkCBuffer(c, s, len);
        break;
    }
    case LUA_TBOOLEAN:
        addReply(c, lua_toboolean(lua, -1) ? shared.cone : shared.nullbulk);
        break;
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(lua, -1);
        /* Out of range and NaN give LLONG_MIN explicitly rather than by an undefined cast. */
        long long ll = (n >= -9223372036854775808.0 && n < 9223372036854775808.0)
                           ? static_cast<long long>(n)
                           : LLONG_MIN;
        addReplyLongLong(c, ll);
        break;
    }
    case LUA_TTABLE: {
        size_t len;
        const char *s;
        if (depth >= LUA_REPLY_MAX_DEPTH || !lua_checkstack(lua, 4)) {
            addReplyError(c, "reached lua stack limit");
        } else if ((s = luaTableStringField(lua, "err", &len)) != nullptr) {
            luaAddReplyLine(c, '-', s, len);
        } else if ((s = luaTableStringField(lua, "ok", &len)) != nullptr) {
            luaAddReplyLine(c, '+', s, len);
        } else {
            listNode *replylen = addDeferredMultiBulkLength(c);
            int j = 1, mbulklen = 0;
            while (true) {
                lua_rawgeti(lua, -1, j++);
                if (lua_type(lua, -1) == LUA_TNIL) {
                    lua_pop(lua, 1);
                    break;
                }
                luaReplyToKelvoReplyDepth(c, lua, depth + 1);
                mbulklen++;
            }
            setDeferredMultiBulkLength(c, replylen, mbulklen);
        }
        break;
    }
    default:
        addReply(c, shared.nullbulk);
    }
    lua_pop(lua, 1);
}

void luaReplyToKelvoReply(kelvoClient *c, lua_State *lua) {
    luaReplyToKelvoReplyDepth(c, lua, 0);
}

/* ---------------------------------------------------------------------------------------
 * Running scripts */

/* While a script is over its time limit, the loop serves other clients from the hook. The
 * caller's own events are taken off meanwhile: its further requests wait for the script,
 * and no write to it can fail and free it while its command still runs. Its queued output
 * is handed back to the loop when the script ends. */
static void luaDetachCaller(kelvoClient *c) {
    if (c->fd == -1) return;
    aeDeleteFileEvent(server.el, c->fd, AE_READABLE | AE_WRITABLE);
    if (c->flags & KELVO_PENDING_WRITE) {
        clientQueueForget(&server.clients_pending_write, c);
        c->flags &= ~KELVO_PENDING_WRITE;
    }
}

static void luaReattachCaller(kelvoClient *c) {
    if (c->fd == -1) return;
    aeCreateFileEvent(server.el, c->fd, AE_READABLE, readQueryFromClient, c);
    if ((c->bufpos || listLength(c->reply)) && !(c->flags & KELVO_PENDING_WRITE)) {
        clientQueuePush(&server.clients_pending_write, c);
        c->flags |= KELVO_PENDING_WRITE;
    }
}

static void luaMaskCountHook(lua_State *lua, lua_Debug *ar) {
    (void)ar;
    long long elapsed = mstime() - server.lua_time_start;
    if (elapsed >= server.lua_time_limit && server.lua_timedout == 0) {
        kelvoLog(KELVO_WARNING,
                 "Lua slow script detected: still in execution after %lld milliseconds. You can "
                 "try killing the script using the SCRIPT KILL command.",
                 elapsed);
        server.lua_timedout = 1;
        luaDetachCaller(server.lua_caller);
    }
    if (server.lua_timedout) processEventsWhileBlocked();
    if (server.lua_kill) {
        kelvoLog(KELVO_WARNING, "Lua script killed by user with SCRIPT KILL.");
        lua_pushstring(lua, "Script killed by user with SCRIPT KILL...");
        lua_error(lua);
    }
}

/* Everything Lua code runs under starts here: the script client in the caller's database,
 * the caller recorded for the time limit, the flags of the run cleared. */
static void luaScriptBegin(kelvoClient *c) {
    kelvoSrand48(0);
    server.lua_random_dirty = 0;
    server.lua_write_dirty = 0;
    selectDb(server.lua_client, c->db->id);
    server.lua_caller = c;
    server.lua_time_start = mstime();
    server.lua_kill = 0;
}

/* A SELECT inside the script changes the caller's database. */
static void luaScriptEnd(kelvoClient *c) {
    if (server.lua_timedout) {
        server.lua_timedout = 0;
        luaReattachCaller(c);
    }
    server.lua_caller = nullptr;
    selectDb(c, server.lua_client->db->id);
}

/* lua_pcall of the function below its nargs arguments, under the time limit (a slave runs
 * its master's scripts to the end, however long they take), the memory bound and a running
 * collector. */
static int luaProtectedCall(lua_State *lua, int nresults, int errfunc) {
    bool hooked = server.lua_time_limit > 0 && server.masterhost == nullptr;
    if (hooked) lua_sethook(lua, luaMaskCountHook, LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
    luaMemoryLimitActive = true;
    lua_gc(lua, LUA_GCRESTART, 0);
    int err = lua_pcall(lua, 0, nresults, errfunc);
    lua_gc(lua, LUA_GCSTOP, 0);
    luaMemoryLimitActive = false;
    if (hooked) lua_sethook(lua, nullptr, 0, 0);
    luaReleaseCallState(); /* what a call cut short by an error left */
    return err;
}

/* Defines the global funcname (f_<digest>) from body and, unless the digest is known
 * already, records the script. KELVO_ERR with the error replied when the body does not
 * compile or its chunk fails. Called between luaScriptBegin and luaScriptEnd: a body can
 * close the function early and run code of its own when the chunk runs. */
int luaCreateFunction(kelvoClient *c, lua_State *lua, const char *funcname, robj *body) {
    sds funcdef = sdsempty();
    funcdef = sdscat(funcdef, "function ");
    funcdef = sdscatlen(funcdef, funcname, 42);
    funcdef = sdscatlen(funcdef, "() ", 3);
    funcdef = sdscatlen(funcdef, body->ptr, sdslen(static_cast<sds>(body->ptr)));
    funcdef = sdscatlen(funcdef, " end", 4);

    if (luaL_loadbuffer(lua, funcdef, sdslen(funcdef), "@user_script")) {
        const char *msg = lua_tostring(lua, -1);
        addReplyErrorFormat(c, "Error compiling script (new function): %s\n",
                            msg ? msg : "(error object is not a string)");
        lua_pop(lua, 1);
        sdsfree(funcdef);
        return KELVO_ERR;
    }
    sdsfree(funcdef);
    if (luaProtectedCall(lua, 0, 0)) {
        const char *msg = lua_tostring(lua, -1);
        addReplyErrorFormat(c, "Error running script (new function): %s\n",
                            msg ? msg : "(error object is not a string)");
        lua_pop(lua, 1);
        return KELVO_ERR;
    }
    /* A script may have replaced the global table's metatable so that the definition went
     * nowhere. */
    luaRawGetGlobal(lua, funcname);
    int defined = lua_isfunction(lua, -1);
    lua_pop(lua, 1);
    if (!defined) {
        addReplyError(c, "Error running script (new function): the function was not defined");
        return KELVO_ERR;
    }

    sds sha = sdsnewlen(funcname + 2, 40);
    if (dictFind(server.lua_scripts, sha) == nullptr) {
        /* A compact copy: the argument may sit in a large query buffer. */
        robj *copy = createStringObject(static_cast<const char *>(body->ptr),
                                        sdslen(static_cast<sds>(body->ptr)));
        int retval = dictAdd(server.lua_scripts, sha, copy);
        kelvoAssertWithInfo(c, nullptr, retval == DICT_OK);
    } else {
        sdsfree(sha);
    }
    return KELVO_OK;
}

/* Sets the global `var` to an array of the elements' strings. */
static void luaSetGlobalArray(lua_State *lua, const char *var, robj **elev, int elec) {
    lua_createtable(lua, elec, 0);
    for (int j = 0; j < elec; j++) {
        robj *o = getDecodedObject(elev[j]);
        lua_pushlstring(lua, static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr)));
        decrRefCount(o);
        lua_rawseti(lua, -2, j + 1);
    }
    luaRawSetGlobal(lua, var);
}

/* ---------------------------------------------------------------------------------------
 * EVAL and EVALSHA */

void evalGenericCommand(kelvoClient *c, int evalsha) {
    lua_State *lua = static_cast<lua_State *>(server.lua);
    char funcname[43];
    static sds shakey = nullptr; /* the digest as a lookup key, reused */
    long long numkeys;

    if (getLongLongFromObjectOrReply(c, c->argv[2], &numkeys, nullptr) != KELVO_OK) return;
    if (numkeys > (c->argc - 3)) {
        addReplyError(c, "Number of keys can't be greater than number of args");
        return;
    }
    if (numkeys < 0) {
        addReplyError(c, "Number of keys can't be negative");
        return;
    }

    funcname[0] = 'f';
    funcname[1] = '_';
    sds arg1 = static_cast<sds>(c->argv[1]->ptr);
    if (!evalsha) {
        sha1hex(funcname + 2, arg1, sdslen(arg1));
    } else {
        if (sdslen(arg1) != 40) {
            addReply(c, shared.noscripterr);
            return;
        }
        for (int j = 0; j < 40; j++)
            funcname[j + 2] = static_cast<char>(tolower(static_cast<unsigned char>(arg1[j])));
        funcname[42] = '\0';
    }
    if (shakey == nullptr) shakey = sdsnewlen(nullptr, 40);
    memcpy(shakey, funcname + 2, 40);
    /* Only the recorded scripts exist, whatever globals a script left behind. */
    dictEntry *known = dictFind(server.lua_scripts, shakey);
    if (evalsha && known == nullptr) {
        addReply(c, shared.noscripterr);
        return;
    }

    long long dirty = server.dirty;
    luaScriptBegin(c);
    luaRawGetGlobal(lua, "__kelvo__err__handler");
    luaRawGetGlobal(lua, funcname);
    if (known == nullptr || !lua_isfunction(lua, -1)) {
        lua_pop(lua, 1);
        robj *body = known ? static_cast<robj *>(dictGetVal(known)) : c->argv[1];
        if (luaCreateFunction(c, lua, funcname, body) == KELVO_ERR) {
            lua_pop(lua, 1); /* the error handler */
            luaScriptEnd(c);
            return;
        }
        luaRawGetGlobal(lua, funcname);
    }

    luaSetGlobalArray(lua, "KEYS", c->argv + 3, static_cast<int>(numkeys));
    luaSetGlobalArray(lua, "ARGV", c->argv + 3 + numkeys, c->argc - 3 - static_cast<int>(numkeys));

    int err = luaProtectedCall(lua, 1, -2);
    luaScriptEnd(c);

    if (err) {
        const char *msg = lua_tostring(lua, -1);
        addReplyErrorFormat(c, "Error running script (call to %s): %s\n", funcname,
                            msg ? msg : "(error object is not a string)");
        lua_pop(lua, 2); /* the error and the handler */
    } else {
        luaReplyToKelvoReply(c, lua);
        lua_pop(lua, 1); /* the handler */
    }
    luaCollectGarbage(lua, err == LUA_ERRMEM ? LUA_GCCOLLECT : LUA_GCSTEP);

    /* A slave or the log may not know this script: send the body. Only a script that
     * changed the dataset reaches both of them for sure, so only that one marks the digest
     * as known; an EVALSHA that ran read-only and is sent nowhere leaves the cache alone,
     * and the next one that writes still carries its body. */
    if (evalsha && !replicationScriptCacheExists(shakey)) {
        bool propagated =
            server.dirty != dirty || (c->flags & (KELVO_FORCE_AOF | KELVO_FORCE_REPL));
        if (propagated) {
            robj *script = static_cast<robj *>(dictFetchValue(server.lua_scripts, shakey));
            kelvoAssertWithInfo(c, nullptr, script != nullptr);
            static robj *evalName = nullptr;
            if (evalName == nullptr) evalName = createStringObject("EVAL", 4);
            if (server.dirty != dirty) replicationScriptCacheAdd(shakey);
            rewriteClientCommandArgument(c, 0, evalName);
            rewriteClientCommandArgument(c, 1, script);
        }
    }
}

void evalCommand(kelvoClient *c) {
    evalGenericCommand(c, 0);
}

void evalShaCommand(kelvoClient *c) {
    evalGenericCommand(c, 1);
}

/* ---------------------------------------------------------------------------------------
 * SCRIPT */

void scriptCommand(kelvoClient *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (c->argc == 2 && !strcasecmp(sub, "flush")) {
        scriptingReset();
        addReply(c, shared.ok);
        replicationScriptCacheFlush();
        server.dirty++; /* propagated: a slave or the log forgets the scripts too */
    } else if (c->argc >= 2 && !strcasecmp(sub, "exists")) {
        addReplyMultiBulkLen(c, c->argc - 2);
        for (int j = 2; j < c->argc; j++) {
            sds sha = static_cast<sds>(c->argv[j]->ptr);
            addReply(c, dictFind(server.lua_scripts, sha) ? shared.cone : shared.czero);
        }
    } else if (c->argc == 3 && !strcasecmp(sub, "load")) {
        char funcname[43];
        sds body = static_cast<sds>(c->argv[2]->ptr);
        funcname[0] = 'f';
        funcname[1] = '_';
        sha1hex(funcname + 2, body, sdslen(body));
        funcname[42] = '\0';
        sds sha = sdsnewlen(funcname + 2, 40);
        int known = dictFind(server.lua_scripts, sha) != nullptr;
        sdsfree(sha);
        if (!known) {
            luaScriptBegin(c);
            int retval =
                luaCreateFunction(c, static_cast<lua_State *>(server.lua), funcname, c->argv[2]);
            luaScriptEnd(c);
            if (retval == KELVO_ERR) return;
        }
        addReplyBulkCBuffer(c, funcname + 2, 40);
        forceCommandPropagation(c, KELVO_PROPAGATE_REPL | KELVO_PROPAGATE_AOF);
    } else if (c->argc == 2 && !strcasecmp(sub, "kill")) {
        if (server.lua_caller == nullptr) {
            addReplySds(c, sdsnew("-NOTBUSY No scripts in execution right now.\r\n"));
        } else if (server.lua_write_dirty) {
            addReplySds(c, sdsnew("-UNKILLABLE Sorry the script already executed write commands "
                                  "against the dataset. You can either wait the script "
                                  "termination or kill the server in an hard way using the "
                                  "SHUTDOWN NOSAVE command.\r\n"));
        } else {
            server.lua_kill = 1;
            addReply(c, shared.ok);
        }
    } else {
        addReplyError(c, "Unknown SCRIPT subcommand or wrong # of args.");
    }
}
