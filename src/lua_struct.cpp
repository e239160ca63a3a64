/* lua_struct.cpp -- the `struct` Lua module: values to and from binary strings by a format.
 *
 *   struct.pack(fmt, v1, v2, ...)  -> string
 *   struct.unpack(fmt, s [, i])    -> v1, v2, ..., next position (reading s from position i)
 *   struct.size(fmt)               -> bytes a pack of fmt produces (fixed-size formats only)
 *
 * Format codes: ">" big endian, "<" little endian, "=" native (little) endian; "!n" aligns
 * each following number to min(its size, n) bytes (n a power of two, no n: 8); "x" one zero
 * byte; "b"/"B" signed/unsigned char, "h"/"H" short (2), "l"/"L" long (8), "T" size_t (8),
 * "in"/"In" signed/unsigned integer of n bytes (1..8, no n: 4); "f" float, "d" double; "s" a
 * zero-terminated string; "cn" n characters (pack pads with zeros; "c0" packs the whole
 * string, and unpacks as many characters as the number unpacked just before it says); " "
 * ignored. Endianness and alignment settings last until the next one.
 *
 * Every read is bounded by the data string: a format asking for more bytes than remain, a
 * string without its terminator, or a size that does not fit, raises a Lua error. Called
 * only by Lua (errors longjmp): no objects with destructors here. */
#include <cmath>
#include <cstdint>
#include <cstring>

#include <lauxlib.h>
#include <lua.h>

namespace {

constexpr int STRUCT_MAXINTSIZE = 8;
constexpr size_t STRUCT_MAXALIGN = 8;
constexpr size_t STRUCT_MAXCOUNT = 0x7fffffff; /* largest count after a code */

struct structHeader {
    bool little;
    size_t align;
};

} // namespace

static bool structIsDigit(int c) {
    return c >= '0' && c <= '9';
}

/* The count after a code, or df when there is none. */
static size_t structGetNum(lua_State *L, const char **fmt, size_t df) {
    if (!structIsDigit(**fmt)) return df;
    size_t a = 0;
    do {
        a = a * 10 + static_cast<size_t>(*((*fmt)++) - '0');
        if (a > STRUCT_MAXCOUNT) luaL_error(L, "size in format is too large");
    } while (structIsDigit(**fmt));
    return a;
}

/* The size of one item of option opt (0 for "s" and "c0", whose size the data decides). */
static size_t structOptSize(lua_State *L, char opt, const char **fmt) {
    switch (opt) {
    case 'B':
    case 'b':
    case 'x':
        return 1;
    case 'H':
    case 'h':
        return 2;
    case 'L':
    case 'l':
    case 'T':
        return 8;
    case 'f':
        return sizeof(float);
    case 'd':
        return sizeof(double);
    case 'c':
        return structGetNum(L, fmt, 1);
    case 'i':
    case 'I': {
        size_t sz = structGetNum(L, fmt, 4);
        if (sz < 1 || sz > STRUCT_MAXINTSIZE)
            luaL_error(L, "integral size %d is out of limits (1 to %d)", static_cast<int>(sz),
                       STRUCT_MAXINTSIZE);
        return sz;
    }
    default:
        return 0;
    }
}

/* Padding before an item of this size at offset len. */
static size_t structGetToAlign(size_t len, const structHeader *h, char opt, size_t size) {
    if (size <= 1 || opt == 'c') return 0;
    size_t align = size < h->align ? size : h->align;
    return (align - (len & (align - 1))) & (align - 1);
}

/* Reads a setting code (endianness, alignment); false when opt is an item code. */
static bool structControlOption(lua_State *L, char opt, const char **fmt, structHeader *h) {
    switch (opt) {
    case ' ':
        return true;
    case '>':
        h->little = false;
        return true;
    case '<':
    case '=':
        h->little = true;
        return true;
    case '!': {
        size_t a = structGetNum(L, fmt, STRUCT_MAXALIGN);
        if (a == 0 || (a & (a - 1)) != 0)
            luaL_error(L, "alignment %d is not a power of 2", static_cast<int>(a));
        h->align = a;
        return true;
    }
    default:
        return false;
    }
}

static void structCheckOption(lua_State *L, char opt) {
    if (strchr("xbBhHlLTiIfdsc", opt) == nullptr || opt == '\0')
        luaL_error(L, "invalid format option '%c'", opt);
}

/* Writes the low size bytes of v in the header's byte order. */
static void structPutInteger(luaL_Buffer *b, uint64_t v, bool little, size_t size) {
    char buff[STRUCT_MAXINTSIZE];
    for (size_t i = 0; i < size; i++) {
        size_t pos = little ? i : size - 1 - i;
        buff[pos] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    luaL_addlstring(b, buff, size);
}

static uint64_t structGetInteger(const char *p, bool little, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++) {
        size_t pos = little ? size - 1 - i : i;
        v = (v << 8) | static_cast<unsigned char>(p[pos]);
    }
    return v;
}

/* Copies size bytes of a float or double so that p holds them in the header's order. */
static void structCopyBytes(char *dst, const char *src, size_t size, bool little) {
    for (size_t i = 0; i < size; i++)
        dst[i] = little ? src[i] : src[size - 1 - i]; /* the host is little-endian */
}

static int structPack(lua_State *L) {
    luaL_Buffer b;
    structHeader h = {true, 1};
    const char *fmt = luaL_checkstring(L, 1);
    int arg = 2;
    size_t totalsize = 0;
    luaL_buffinit(L, &b);
    while (*fmt != '\0') {
        char opt = *fmt++;
        if (structControlOption(L, opt, &fmt, &h)) continue;
        structCheckOption(L, opt);
        size_t size = structOptSize(L, opt, &fmt);
        size_t toalign = structGetToAlign(totalsize, &h, opt, size);
        totalsize += toalign;
        while (toalign-- > 0)
            luaL_addchar(&b, '\0');
        switch (opt) {
        case 'b':
        case 'B':
        case 'h':
        case 'H':
        case 'l':
        case 'L':
        case 'T':
        case 'i':
        case 'I': {
            lua_Number n = luaL_checknumber(L, arg++);
            /* Anything from -2^63 to 2^64 - 1 converts; the low bytes are kept. */
            if (!(n >= -9223372036854775808.0 && n < 18446744073709551616.0))
                luaL_argerror(L, arg - 1, "integer out of range");
            uint64_t v =
                n < 0 ? static_cast<uint64_t>(static_cast<int64_t>(n)) : static_cast<uint64_t>(n);
            structPutInteger(&b, v, h.little, size);
            break;
        }
        case 'x':
            luaL_addchar(&b, '\0');
            break;
        case 'f': {
            float f = static_cast<float>(luaL_checknumber(L, arg++));
            char buff[sizeof(float)];
            structCopyBytes(buff, reinterpret_cast<const char *>(&f), size, h.little);
            luaL_addlstring(&b, buff, size);
            break;
        }
        case 'd': {
            double d = luaL_checknumber(L, arg++);
            char buff[sizeof(double)];
            structCopyBytes(buff, reinterpret_cast<const char *>(&d), size, h.little);
            luaL_addlstring(&b, buff, size);
            break;
        }
        case 'c':
        case 's': {
            size_t l;
            const char *s = luaL_checklstring(L, arg++, &l);
            if (opt == 'c' && size == 0) size = l; /* "c0": the whole string */
            if (opt == 's') {
                if (memchr(s, '\0', l) != nullptr)
                    luaL_argerror(L, arg - 1, "string contains zeros");
                size = l + 1; /* with its terminator */
                luaL_addlstring(&b, s, l);
                luaL_addchar(&b, '\0');
            } else {
                if (l < size) luaL_argerror(L, arg - 1, "string too short");
                luaL_addlstring(&b, s, size);
            }
            break;
        }
        default:
            break;
        }
        totalsize += size;
    }
    luaL_pushresult(&b);
    return 1;
}

static lua_Number structToNumber(uint64_t v, bool issigned, size_t size) {
    if (!issigned) return static_cast<lua_Number>(v);
    if (size < 8) {
        uint64_t mask = uint64_t{1} << (size * 8 - 1);
        v = (v ^ mask) - mask; /* sign extension */
    }
    return static_cast<lua_Number>(static_cast<int64_t>(v));
}

static int structUnpack(lua_State *L) {
    structHeader h = {true, 1};
    const char *fmt = luaL_checkstring(L, 1);
    size_t ld;
    const char *data = luaL_checklstring(L, 2, &ld);
    lua_Number start = luaL_optnumber(L, 3, 1);
    luaL_argcheck(L, start >= 1, 3, "offset must be 1 or greater");
    luaL_argcheck(L, start <= static_cast<lua_Number>(ld) + 1, 3, "offset past the data");
    size_t pos = static_cast<size_t>(start) - 1;
    int n = 0; /* results pushed */
    while (*fmt) {
        char opt = *fmt++;
        if (structControlOption(L, opt, &fmt, &h)) continue;
        structCheckOption(L, opt);
        size_t size = structOptSize(L, opt, &fmt);
        size_t toalign = structGetToAlign(pos, &h, opt, size);
        if (toalign > ld - pos) luaL_error(L, "data string too short");
        pos += toalign;
        if (size > ld - pos) luaL_error(L, "data string too short");
        luaL_checkstack(L, 2, "too many results");
        switch (opt) {
        case 'b':
        case 'B':
        case 'h':
        case 'H':
        case 'l':
        case 'L':
        case 'T':
        case 'i':
        case 'I': {
            bool issigned = opt == 'b' || opt == 'h' || opt == 'l' || opt == 'i';
            lua_pushnumber(
                L, structToNumber(structGetInteger(data + pos, h.little, size), issigned, size));
            n++;
            break;
        }
        case 'x':
            break;
        case 'f': {
            float f;
            char buff[sizeof(float)];
            structCopyBytes(buff, data + pos, size, h.little);
            memcpy(&f, buff, sizeof(f));
            lua_pushnumber(L, f);
            n++;
            break;
        }
        case 'd': {
            double d;
            char buff[sizeof(double)];
            structCopyBytes(buff, data + pos, size, h.little);
            memcpy(&d, buff, sizeof(d));
            lua_pushnumber(L, d);
            n++;
            break;
        }
        case 'c': {
            if (size == 0) {
                /* "c0": the count is the number unpacked just before. */
                if (n == 0 || !lua_isnumber(L, -1))
                    luaL_error(L, "format 'c0' needs a previous size");
                lua_Number count = lua_tonumber(L, -1);
                lua_pop(L, 1);
                n--;
                if (!(count >= 0 && count <= static_cast<lua_Number>(ld - pos)))
                    luaL_error(L, "data string too short");
                size = static_cast<size_t>(count);
            }
            lua_pushlstring(L, data + pos, size);
            n++;
            break;
        }
        case 's': {
            const char *e = static_cast<const char *>(memchr(data + pos, '\0', ld - pos));
            if (e == nullptr) luaL_error(L, "unfinished string in data");
            size = static_cast<size_t>(e - (data + pos)) + 1;
            lua_pushlstring(L, data + pos, size - 1);
            n++;
            break;
        }
        default:
            break;
        }
        pos += size;
    }
    lua_pushnumber(L, static_cast<lua_Number>(pos) + 1);
    return n + 1;
}

static int structSize(lua_State *L) {
    structHeader h = {true, 1};
    const char *fmt = luaL_checkstring(L, 1);
    size_t pos = 0;
    while (*fmt) {
        char opt = *fmt++;
        if (structControlOption(L, opt, &fmt, &h)) continue;
        structCheckOption(L, opt);
        size_t size = structOptSize(L, opt, &fmt);
        if (opt == 's' || (opt == 'c' && size == 0))
            luaL_argerror(L, 1, "options 'c0' and 's' have no fixed size");
        pos += structGetToAlign(pos, &h, opt, size) + size;
        if (pos > STRUCT_MAXCOUNT) luaL_argerror(L, 1, "format too large");
    }
    lua_pushnumber(L, static_cast<lua_Number>(pos));
    return 1;
}

static const luaL_Reg structFunctions[] = {
    {"pack", structPack},
    {"unpack", structUnpack},
    {"size", structSize},
    {nullptr, nullptr},
};

/* Returns the module table; the caller decides where it lives. */
int luaopen_struct(lua_State *L) {
    lua_newtable(L);
    for (const luaL_Reg *r = structFunctions; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setfield(L, -2, r->name);
    }
    return 1;
}
