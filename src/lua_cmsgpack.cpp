/* lua_cmsgpack.cpp -- the `cmsgpack` Lua module: Lua values to and from MessagePack.
 *
 *   cmsgpack.pack(v1, v2, ...)                 -> the encodings of the values, concatenated
 *   cmsgpack.unpack(s)                         -> every value encoded in s
 *   cmsgpack.unpack_one(s [, offset])          -> next offset, the value at byte offset
 *   cmsgpack.unpack_limit(s, limit [, offset]) -> next offset, up to limit values (0: all)
 * Offsets count bytes from 0; the next offset is -1 once s is used up.
 *
 * Encoding: nil, booleans; a number with an integral value from -2^63 to 2^64 - 1 as the
 * smallest integer format that holds it, another number as float 32 when that keeps it
 * exact, else float 64; a string as str (fixstr, str 8/16/32); a table whose keys are
 * exactly 1..n as an array, any other table as a map; tables nested deeper than
 * MP_MAX_NESTING, and values of other types, as nil. Decoding accepts every MessagePack
 * format but the extension types (an error); bin becomes a string.
 *
 * Every read is bounded by the input: a truncated value, a count larger than the bytes
 * left could hold, nesting deeper than MP_MAX_DECODE_DEPTH or an unknown byte raises a Lua
 * error. Output is collected in a fixed buffer flushed to Lua strings, so a Lua error (a
 * refused allocation) leaks nothing. Called only by Lua (errors longjmp): no objects with
 * destructors here. */
#include <cmath>
#include <cstdint>
#include <cstring>

#include <lauxlib.h>
#include <lua.h>

namespace {

constexpr int MP_MAX_NESTING = 16;
constexpr int MP_MAX_DECODE_DEPTH = 256;
constexpr size_t MP_CHUNK = 4096;

/* Output under construction: full chunks are Lua strings in the table at stack index
 * `chunks`, the rest is in data. */
struct mpBuffer {
    lua_State *L;
    int chunks;
    int nchunks;
    size_t len;
    unsigned char data[MP_CHUNK];
};

struct mpCursor {
    const unsigned char *p;
    size_t left;
};

} // namespace

/* ---------------------------------------------------------------------------------------
 * Encoding */

static void mpFlush(mpBuffer *buf) {
    if (buf->len == 0) return;
    lua_pushlstring(buf->L, reinterpret_cast<const char *>(buf->data), buf->len);
    lua_rawseti(buf->L, buf->chunks, ++buf->nchunks);
    buf->len = 0;
}

static void mpAppend(mpBuffer *buf, const void *s, size_t len) {
    if (buf->len + len > MP_CHUNK) {
        mpFlush(buf);
        if (len > MP_CHUNK) { /* a long string is a chunk of its own */
            lua_pushlstring(buf->L, static_cast<const char *>(s), len);
            lua_rawseti(buf->L, buf->chunks, ++buf->nchunks);
            return;
        }
    }
    memcpy(buf->data + buf->len, s, len);
    buf->len += len;
}

/* A type byte followed by v in size big-endian bytes (size 0: the byte alone). */
static void mpAppendHeader(mpBuffer *buf, unsigned char type, uint64_t v, size_t size) {
    unsigned char b[9];
    b[0] = type;
    for (size_t i = 0; i < size; i++)
        b[1 + i] = static_cast<unsigned char>(v >> (8 * (size - 1 - i)));
    mpAppend(buf, b, 1 + size);
}

static void mpEncodeInteger(mpBuffer *buf, int64_t v) {
    if (v >= 0) {
        uint64_t u = static_cast<uint64_t>(v);
        if (u <= 127)
            mpAppendHeader(buf, static_cast<unsigned char>(u), 0, 0);
        else if (u <= 0xff)
            mpAppendHeader(buf, 0xcc, u, 1);
        else if (u <= 0xffff)
            mpAppendHeader(buf, 0xcd, u, 2);
        else if (u <= 0xffffffffULL)
            mpAppendHeader(buf, 0xce, u, 4);
        else
            mpAppendHeader(buf, 0xcf, u, 8);
    } else {
        uint64_t u = static_cast<uint64_t>(v);
        if (v >= -32)
            mpAppendHeader(buf, static_cast<unsigned char>(u & 0xff), 0, 0);
        else if (v >= -128)
            mpAppendHeader(buf, 0xd0, u, 1);
        else if (v >= -32768)
            mpAppendHeader(buf, 0xd1, u, 2);
        else if (v >= -2147483648LL)
            mpAppendHeader(buf, 0xd2, u, 4);
        else
            mpAppendHeader(buf, 0xd3, u, 8);
    }
}

static void mpEncodeNumber(mpBuffer *buf, lua_Number n) {
    if (std::isfinite(n) && n == std::floor(n) && n >= -9223372036854775808.0 &&
        n < 18446744073709551616.0) {
        if (n >= 9223372036854775808.0)
            mpAppendHeader(buf, 0xcf, static_cast<uint64_t>(n), 8);
        else
            mpEncodeInteger(buf, static_cast<int64_t>(n));
        return;
    }
    float f = static_cast<float>(n);
    if (static_cast<lua_Number>(f) == n) {
        uint32_t bits;
        memcpy(&bits, &f, sizeof(bits));
        mpAppendHeader(buf, 0xca, bits, 4);
    } else {
        uint64_t bits;
        memcpy(&bits, &n, sizeof(bits));
        mpAppendHeader(buf, 0xcb, bits, 8);
    }
}

static void mpEncodeString(mpBuffer *buf, const char *s, size_t len) {
    if (len < 32)
        mpAppendHeader(buf, static_cast<unsigned char>(0xa0 | len), 0, 0);
    else if (len <= 0xff)
        mpAppendHeader(buf, 0xd9, len, 1);
    else if (len <= 0xffff)
        mpAppendHeader(buf, 0xda, len, 2);
    else if (len <= 0xffffffffULL)
        mpAppendHeader(buf, 0xdb, len, 4);
    else
        luaL_error(buf->L, "string too long for MessagePack");
    mpAppend(buf, s, len);
}

/* The array length when the keys of the table at idx are exactly 1..n, else -1. */
static long long mpTableArrayLength(lua_State *L, int idx) {
    long long count = 0;
    lua_Number max = 0;
    bool array = true;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        lua_pop(L, 1); /* the value */
        count++;
        if (array) {
            if (lua_type(L, -1) != LUA_TNUMBER) {
                array = false;
            } else {
                lua_Number k = lua_tonumber(L, -1);
                if (k <= 0 || k != std::floor(k))
                    array = false;
                else if (k > max)
                    max = k;
            }
        }
    }
    return array && max == static_cast<lua_Number>(count) ? count : -1;
}

static void mpEncodeValue(mpBuffer *buf, int idx, int level);

static void mpEncodeTable(mpBuffer *buf, int idx, int level) {
    lua_State *L = buf->L;
    luaL_checkstack(L, 4, "cmsgpack: stack exhausted");
    long long n = mpTableArrayLength(L, idx);
    if (n >= 0) {
        if (n < 16)
            mpAppendHeader(buf, static_cast<unsigned char>(0x90 | n), 0, 0);
        else if (n <= 0xffff)
            mpAppendHeader(buf, 0xdc, static_cast<uint64_t>(n), 2);
        else if (n <= 0xffffffffLL)
            mpAppendHeader(buf, 0xdd, static_cast<uint64_t>(n), 4);
        else
            luaL_error(L, "table too large for MessagePack");
        for (long long j = 1; j <= n; j++) {
            lua_rawgeti(L, idx, static_cast<int>(j));
            mpEncodeValue(buf, lua_gettop(L), level + 1);
            lua_pop(L, 1);
        }
        return;
    }
    long long pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        lua_pop(L, 1);
        pairs++;
    }
    if (pairs < 16)
        mpAppendHeader(buf, static_cast<unsigned char>(0x80 | pairs), 0, 0);
    else if (pairs <= 0xffff)
        mpAppendHeader(buf, 0xde, static_cast<uint64_t>(pairs), 2);
    else if (pairs <= 0xffffffffLL)
        mpAppendHeader(buf, 0xdf, static_cast<uint64_t>(pairs), 4);
    else
        luaL_error(L, "table too large for MessagePack");
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        int top = lua_gettop(L);
        mpEncodeValue(buf, top - 1, level + 1); /* key */
        mpEncodeValue(buf, top, level + 1);     /* value */
        lua_pop(L, 1);
    }
}

static void mpEncodeValue(mpBuffer *buf, int idx, int level) {
    lua_State *L = buf->L;
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
        mpAppendHeader(buf, lua_toboolean(L, idx) ? 0xc3 : 0xc2, 0, 0);
        break;
    case LUA_TNUMBER:
        mpEncodeNumber(buf, lua_tonumber(L, idx));
        break;
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(L, idx, &len);
        mpEncodeString(buf, s, len);
        break;
    }
    case LUA_TTABLE:
        if (level < MP_MAX_NESTING) {
            mpEncodeTable(buf, idx, level);
            break;
        }
        [[fallthrough]];
    default:
        mpAppendHeader(buf, 0xc0, 0, 0);
    }
}

static int mpPack(lua_State *L) {
    int nargs = lua_gettop(L);
    if (nargs == 0) return luaL_argerror(L, 0, "MessagePack pack needs input.");
    luaL_checkstack(L, 4, "cmsgpack: stack exhausted");
    mpBuffer *buf = static_cast<mpBuffer *>(lua_newuserdata(L, sizeof(mpBuffer)));
    lua_newtable(L);
    buf->L = L;
    buf->chunks = lua_gettop(L);
    buf->nchunks = 0;
    buf->len = 0;
    for (int i = 1; i <= nargs; i++)
        mpEncodeValue(buf, i, 0);
    mpFlush(buf);

    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= buf->nchunks; i++) {
        lua_rawgeti(L, buf->chunks, i);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    return 1;
}

/* ---------------------------------------------------------------------------------------
 * Decoding */

static const unsigned char *mpTake(lua_State *L, mpCursor *c, size_t n) {
    if (n > c->left) luaL_error(L, "Missing bytes in input.");
    const unsigned char *p = c->p;
    c->p += n;
    c->left -= n;
    return p;
}

static uint64_t mpTakeUint(lua_State *L, mpCursor *c, size_t size) {
    const unsigned char *p = mpTake(L, c, size);
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++)
        v = (v << 8) | p[i];
    return v;
}

static void mpDecodeValue(lua_State *L, mpCursor *c, int depth);

static void mpDecodeString(lua_State *L, mpCursor *c, size_t len) {
    const unsigned char *p = mpTake(L, c, len);
    lua_pushlstring(L, reinterpret_cast<const char *>(p), len);
}

static void mpDecodeArray(lua_State *L, mpCursor *c, uint64_t n, int depth) {
    if (n > c->left) luaL_error(L, "Missing bytes in input."); /* a byte per element at least */
    lua_createtable(L, static_cast<int>(n), 0);
    for (uint64_t j = 1; j <= n; j++) {
        mpDecodeValue(L, c, depth + 1);
        lua_rawseti(L, -2, static_cast<int>(j));
    }
}

static void mpDecodeMap(lua_State *L, mpCursor *c, uint64_t n, int depth) {
    if (n > c->left / 2) luaL_error(L, "Missing bytes in input.");
    lua_createtable(L, 0, static_cast<int>(n));
    for (uint64_t j = 0; j < n; j++) {
        mpDecodeValue(L, c, depth + 1); /* key */
        mpDecodeValue(L, c, depth + 1); /* value */
        if (lua_isnil(L, -2)) luaL_error(L, "MessagePack map with a nil key");
        if (lua_type(L, -2) == LUA_TNUMBER && std::isnan(lua_tonumber(L, -2)))
            luaL_error(L, "MessagePack map with a NaN key");
        lua_rawset(L, -3);
    }
}

static void mpDecodeValue(lua_State *L, mpCursor *c, int depth) {
    if (depth > MP_MAX_DECODE_DEPTH) luaL_error(L, "MessagePack nesting too deep");
    luaL_checkstack(L, 3, "cmsgpack: stack exhausted");
    unsigned char t = *mpTake(L, c, 1);
    if (t <= 0x7f) {
        lua_pushnumber(L, t);
    } else if (t >= 0xe0) {
        lua_pushnumber(L, static_cast<signed char>(t));
    } else if ((t & 0xf0) == 0x80) {
        mpDecodeMap(L, c, t & 0x0f, depth);
    } else if ((t & 0xf0) == 0x90) {
        mpDecodeArray(L, c, t & 0x0f, depth);
    } else if ((t & 0xe0) == 0xa0) {
        mpDecodeString(L, c, t & 0x1f);
    } else {
        switch (t) {
        case 0xc0:
            lua_pushnil(L);
            break;
        case 0xc2:
            lua_pushboolean(L, 0);
            break;
        case 0xc3:
            lua_pushboolean(L, 1);
            break;
        case 0xc4: /* bin 8, 16, 32 */
        case 0xd9: /* str 8, 16, 32 */
            mpDecodeString(L, c, mpTakeUint(L, c, 1));
            break;
        case 0xc5:
        case 0xda:
            mpDecodeString(L, c, mpTakeUint(L, c, 2));
            break;
        case 0xc6:
        case 0xdb:
            mpDecodeString(L, c, mpTakeUint(L, c, 4));
            break;
        case 0xca: {
            uint32_t bits = static_cast<uint32_t>(mpTakeUint(L, c, 4));
            float f;
            memcpy(&f, &bits, sizeof(f));
            lua_pushnumber(L, f);
            break;
        }
        case 0xcb: {
            uint64_t bits = mpTakeUint(L, c, 8);
            double d;
            memcpy(&d, &bits, sizeof(d));
            lua_pushnumber(L, d);
            break;
        }
        case 0xcc:
            lua_pushnumber(L, static_cast<lua_Number>(mpTakeUint(L, c, 1)));
            break;
        case 0xcd:
            lua_pushnumber(L, static_cast<lua_Number>(mpTakeUint(L, c, 2)));
            break;
        case 0xce:
            lua_pushnumber(L, static_cast<lua_Number>(mpTakeUint(L, c, 4)));
            break;
        case 0xcf:
            lua_pushnumber(L, static_cast<lua_Number>(mpTakeUint(L, c, 8)));
            break;
        case 0xd0:
            lua_pushnumber(L, static_cast<int8_t>(mpTakeUint(L, c, 1)));
            break;
        case 0xd1:
            lua_pushnumber(L, static_cast<int16_t>(mpTakeUint(L, c, 2)));
            break;
        case 0xd2:
            lua_pushnumber(L, static_cast<int32_t>(mpTakeUint(L, c, 4)));
            break;
        case 0xd3:
            lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(mpTakeUint(L, c, 8))));
            break;
        case 0xdc:
            mpDecodeArray(L, c, mpTakeUint(L, c, 2), depth);
            break;
        case 0xdd:
            mpDecodeArray(L, c, mpTakeUint(L, c, 4), depth);
            break;
        case 0xde:
            mpDecodeMap(L, c, mpTakeUint(L, c, 2), depth);
            break;
        case 0xdf:
            mpDecodeMap(L, c, mpTakeUint(L, c, 4), depth);
            break;
        case 0xc7: /* ext 8, 16, 32 and fixext */
        case 0xc8:
        case 0xc9:
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
            luaL_error(L, "MessagePack extension types are not supported");
            break;
        default: /* 0xc1, never used */
            luaL_error(L, "Bad data format in input.");
        }
    }
}

/* Decodes up to limit values (0: all) from byte offset `offset` of the string at index 1;
 * pushes the next offset (-1 at the end) first when with_offset. */
static int mpUnpackFull(lua_State *L, int limit, size_t offset, bool with_offset) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    if (offset > len) return luaL_argerror(L, with_offset ? 3 : 1, "offset past the data");
    mpCursor c = {reinterpret_cast<const unsigned char *>(s) + offset, len - offset};
    int base = lua_gettop(L);
    if (with_offset) lua_pushnil(L); /* the next offset, set below */
    int count = 0;
    while (c.left > 0 && (limit == 0 || count < limit)) {
        luaL_checkstack(L, 1, "too many values to unpack");
        mpDecodeValue(L, &c, 0);
        count++;
    }
    if (with_offset) {
        lua_Number next = c.left == 0 ? -1 : static_cast<lua_Number>(len - c.left);
        lua_pushnumber(L, next);
        lua_replace(L, base + 1);
        return count + 1;
    }
    return count;
}

static size_t mpCheckOffset(lua_State *L, int idx) {
    lua_Number off = luaL_optnumber(L, idx, 0);
    if (!(off >= 0 && off <= 9007199254740992.0)) luaL_argerror(L, idx, "offset out of range");
    return static_cast<size_t>(off);
}

static int mpUnpack(lua_State *L) {
    return mpUnpackFull(L, 0, 0, false);
}

static int mpUnpackOne(lua_State *L) {
    size_t offset = mpCheckOffset(L, 2);
    lua_settop(L, 1);
    return mpUnpackFull(L, 1, offset, true);
}

static int mpUnpackLimit(lua_State *L) {
    lua_Number limit = luaL_checknumber(L, 2);
    if (!(limit >= 0 && limit <= 2147483647.0)) luaL_argerror(L, 2, "limit out of range");
    size_t offset = mpCheckOffset(L, 3);
    lua_settop(L, 1);
    return mpUnpackFull(L, static_cast<int>(limit), offset, true);
}

static const luaL_Reg mpFunctions[] = {
    {"pack", mpPack},
    {"unpack", mpUnpack},
    {"unpack_one", mpUnpackOne},
    {"unpack_limit", mpUnpackLimit},
    {nullptr, nullptr},
};

/* Returns the module table; the caller decides where it lives. */
int luaopen_cmsgpack(lua_State *L) {
    lua_newtable(L);
    for (const luaL_Reg *r = mpFunctions; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    return 1;
}
