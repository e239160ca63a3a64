/* The struct and cmsgpack Lua modules: exact encodings at every format code and every
 * MessagePack type and width boundary, round trips, and truncated, oversized and deeply
 * nested input raising Lua errors without reading past it. The checks run as Lua chunks in a
 * bare interpreter with the two modules. */
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

// Checks the two Lua modules from inside Lua: each test hands one chunk of Lua source to run(),
// and the assertions are Lua asserts within it. The fixture opens a fresh interpreter per test,
// registers the modules as the globals struct and cmsgpack, and defines hex() and unhex() so that
// binary strings can be written as text. A Lua error ends the chunk and becomes a test failure
// carrying its message. Input that must be refused is called through pcall inside the chunk, so
// that expected errors do not reach run().
int luaopen_struct(lua_State *L);
// Both openers are declared outside the extern "C" block, so they have C++ linkage and must be
// defined that way, or the test will not link.
int luaopen_cmsgpack(lua_State *L);

namespace {

class LuaModules : public ::testing::Test {
  protected:
    void SetUp() override {
        L_ = luaL_newstate();
        // The standard libraries must come first: the helpers and chunks use assert, pcall, ipairs
        // and the string functions, which a new state lacks.
        luaL_openlibs(L_);
        lua_pushcfunction(L_, luaopen_struct);
        // Calls the opener with no arguments and keeps one result, the module table.
        // lua_setglobal() then pops it, which leaves the stack balanced. The call is unprotected,
        // so an error in the opener would abort the process instead of failing one test.
        lua_call(L_, 0, 1);
        lua_setglobal(L_, "struct");
        lua_pushcfunction(L_, luaopen_cmsgpack);
        lua_call(L_, 0, 1);
        lua_setglobal(L_, "cmsgpack");
        /* hex(s): the bytes of s as lower-case hex */
        run("function hex(s) return (s:gsub('.', function(c) "
            "return string.format('%02x', c:byte()) end)) end "
            "function unhex(h) return (h:gsub('..', function(x) "
            "return string.char(tonumber(x, 16)) end)) end");
    }
    // Closing the state frees everything the chunk created, so no globals carry over from one test
    // to the next.
    void TearDown() override { lua_close(L_); }

    /* Runs a chunk; a Lua error (a failed assert included) fails the test with its text. */
    void run(const std::string &code) {
        // Loading and running both leave exactly one message on the stack when they fail, and the
        // || skips the run if the chunk did not compile, so one branch serves syntax and runtime
        // errors. The "=" in the chunk name makes Lua print it as it stands, giving messages such
        // as test:12: followed by the line's error.
        if (luaL_loadbuffer(L_, code.data(), code.size(), "=test") || lua_pcall(L_, 0, 0, 0)) {
            ADD_FAILURE() << lua_tostring(L_, -1);
            // Removes the message so that a later run() on the same state starts with a balanced
            // stack.
            lua_pop(L_, 1);
        }
    }

    lua_State *L_ = nullptr;
};

// Each case is packed, compared as hex, unpacked again and measured with struct.size. Unpack
// returns the values plus the next position, hence the + 1 in the count. Formats with s are left
// out of the size check because their length depends on the value. The native-order cases expect a
// little-endian host, and the 8-byte l, L and T cases a 64-bit long and size_t.
TEST_F(LuaModules, StructEncodesEveryCodeExactly) {
    // Padding follows the alignment set by "!". In '!4 b i' the byte takes offset 0, three zeros
    // follow, and the int starts at offset 4; '!2 b >i' caps the alignment at 2, so one zero is
    // enough. For 'bc0' on '\3abcd' the 3 is used up as the length of the string and not returned:
    // the result is abc, and the next position is 1 + 3 + 1 = 5.
    run(R"(
        local cases = {
            {'>b', {-2}, 'fe'}, {'<B', {255}, 'ff'},
            {'>h', {-2}, 'fffe'}, {'<h', {-2}, 'feff'}, {'>H', {258}, '0102'},
            {'<l', {-3}, 'fdffffffffffffff'}, {'>L', {2^40}, '0000010000000000'},
            {'<T', {7}, '0700000000000000'},
            {'>i', {1}, '00000001'}, {'<I3', {0x010203}, '030201'},
            {'>i1', {-1}, 'ff'}, {'>i8', {-2}, 'fffffffffffffffe'},
            {'>I8', {2^63}, '8000000000000000'},
            {'>f', {1.5}, '3fc00000'}, {'<d', {-2}, '00000000000000c0'},
            {'s', {'ab'}, '616200'}, {'c3', {'xyz'}, '78797a'},
            {'bxb', {1, 2}, '010002'}, {'> b h', {1, 2}, '010002'},
            {'!4 b i', {1, 2}, '01000000' .. '02000000'},
            {'!2 b >i', {1, 2}, '0100' .. '00000002'},
            {'! b d', {1, 0}, '01' .. string.rep('00', 7) .. string.rep('00', 8)},
        }
        for _, c in ipairs(cases) do
            local packed = struct.pack(c[1], unpack(c[2]))
            assert(hex(packed) == c[3], c[1] .. ': ' .. hex(packed))
            local out = {struct.unpack(c[1], packed)}
            assert(#out == #c[2] + 1, c[1] .. ': count ' .. #out)
            assert(out[#out] == #packed + 1, c[1] .. ': next position')
            for i, v in ipairs(c[2]) do
                assert(out[i] == v, c[1] .. ': value ' .. i .. ' is ' .. tostring(out[i]))
            end
            if not c[1]:find('s') then
                assert(struct.size(c[1]) == #packed, c[1] .. ': size')
            end
        end
        -- the position argument, and c0 reading the count unpacked before it
        assert(select(2, struct.unpack('b', '\1\2', 2)) == 3)
        assert(hex(struct.pack('c0', 'four')) == '666f7572')
        local s, nxt = struct.unpack('bc0', '\3abcd')
        assert(s == 'abc' and nxt == 5)
    )");
}

// The local fails() requires an error and returns its text, so that a check can also look for the
// reason. Where only the failure matters the text is ignored.
TEST_F(LuaModules, StructRefusesBadFormatsAndShortData) {
    // The format '>bhi8dsc2' packs to 1 + 2 + 8 + 8 + 4 + 2 = 25 bytes, the 4 being str and its
    // zero, so cuts 0 to 24 must fail, including those on a field boundary. The full string gives
    // six values and a position, seven results. Positions start at 1: for a one-byte string 0 and
    // 3 are bad offsets, while 2 lies just past the end and fails for lack of data.
    run(R"(
        local function fails(f, ...)
            local ok, err = pcall(f, ...)
            assert(not ok, 'should fail: ' .. tostring(err))
            return err
        end
        -- every cut of a valid encoding is too short
        local fmt = '>bhi8dsc2'
        local full = struct.pack(fmt, 1, 2, 3, 4.5, 'str', 'xy')
        for cut = 0, #full - 1 do
            fails(struct.unpack, fmt, full:sub(1, cut))
        end
        assert(select('#', struct.unpack(fmt, full)) == 7)
        assert(fails(struct.unpack, 's', 'no terminator'):find('unfinished string'))
        assert(fails(struct.unpack, 'c0', 'abc'):find("needs a previous size"))
        assert(fails(struct.unpack, 'bc0', '\200abc'):find('too short'))     -- count -128
        assert(fails(struct.unpack, 'Bc0', '\255abc'):find('too short'))     -- count 255
        assert(fails(struct.unpack, 'c99999999999', 'abc'):find('too large'))
        assert(fails(struct.unpack, 'b', 'x', 0):find('offset'))
        assert(fails(struct.unpack, 'b', 'x', 3):find('offset'))
        fails(struct.unpack, 'b', 'x', 2)                                    -- nothing left
        assert(fails(struct.pack, 'i9', 1):find('out of limits'))
        assert(fails(struct.pack, 'i0', 1):find('out of limits'))
        assert(fails(struct.pack, '!3 i', 1):find('power of 2'))
        assert(fails(struct.pack, 'q', 1):find('invalid format'))
        assert(fails(struct.pack, 'i', 2^64):find('out of range'))
        assert(fails(struct.pack, 'i', 0/0):find('out of range'))
        assert(fails(struct.pack, 's', 'a\0b'):find('zeros'))
        assert(fails(struct.pack, 'c5', 'abc'):find('too short'))
        assert(fails(struct.size, 's'):find('fixed size'))
        fails(struct.pack, 'i')                                              -- missing value
    )");
}

// The encoder picks the shortest form that holds the value, so the cases sit on both sides of each
// limit: 127 is the single byte 7f, while 128 needs cc80. Numbers with an integral value are
// written as integers where they fit 64 bits. Others become a 4-byte float if that loses nothing,
// as for 1.5 and 2^64, and an 8-byte double otherwise, as for 0.1.
TEST_F(LuaModules, MsgpackEncodesEveryTypeAtItsWidthBoundaries) {
    // A table counts as an array only if its keys run from 1 without a gap, so {1, nil, 3} becomes
    // a map of two pairs. For large maps only the header is compared, because Lua does not define
    // the order of the keys. In the nesting check the outer 16 tables each give 91, an array of
    // one, and the next table is replaced by c0.
    run(R"(
        local cases = {
            {nil, 'c0'}, {false, 'c2'}, {true, 'c3'},
            {0, '00'}, {127, '7f'}, {128, 'cc80'}, {255, 'ccff'}, {256, 'cd0100'},
            {65535, 'cdffff'}, {65536, 'ce00010000'}, {4294967295, 'ceffffffff'},
            {4294967296, 'cf0000000100000000'}, {2^63, 'cf8000000000000000'},
            {-1, 'ff'}, {-32, 'e0'}, {-33, 'd0df'}, {-128, 'd080'}, {-129, 'd1ff7f'},
            {-32768, 'd18000'}, {-32769, 'd2ffff7fff'}, {-2^31, 'd280000000'},
            {-2^31 - 1, 'd3ffffffff7fffffff'}, {-2^63, 'd38000000000000000'},
            {1.5, 'ca3fc00000'}, {0.1, 'cb3fb999999999999a'}, {2^64, 'ca5f800000'},
            {'', 'a0'}, {string.rep('a', 31), 'bf' .. string.rep('61', 31)},
            {string.rep('a', 32), 'd920' .. string.rep('61', 32)},
            {{}, '90'}, {{1, 2}, '920102'}, {{a = 1}, '81a16101'},
            {{[2] = 1}, '810201'}, {{1, nil, 3}, '8201010303'},
        }
        for i, c in ipairs(cases) do
            local packed = cmsgpack.pack(c[1])
            assert(hex(packed) == c[2], i .. ': ' .. hex(packed))
        end
        -- header widths of long strings, arrays and maps
        local function header(v, n) return hex(cmsgpack.pack(v):sub(1, n)) end
        assert(header(string.rep('x', 255), 2) == 'd9ff')
        assert(header(string.rep('x', 256), 3) == 'da0100')
        assert(header(string.rep('x', 65535), 3) == 'daffff')
        assert(header(string.rep('x', 65536), 5) == 'db00010000')
        local function array(n) local t = {} for i = 1, n do t[i] = 0 end return t end
        local function map(n) local t = {} for i = 1, n do t['k' .. i] = 0 end return t end
        assert(header(array(15), 1) == '9f')
        assert(header(array(16), 3) == 'dc0010')
        assert(header(array(65535), 3) == 'dcffff')
        assert(header(array(65536), 5) == 'dd00010000')
        assert(header(map(15), 1) == '8f')
        assert(header(map(16), 3) == 'de0010')
        assert(header(map(65536), 5) == 'df00010000')
        -- tables nested past 16 levels become nil
        local deep = {}
        local t = deep
        for i = 1, 20 do t[1] = {} t = t[1] end
        assert(hex(cmsgpack.pack(deep)) == string.rep('91', 16) .. 'c0')
        -- several values concatenate; other types are nil
        assert(hex(cmsgpack.pack(1, 'a', print)) == '01a161c0')
    )");
}

// equal() walks both tables, since one pass alone would miss keys that exist only in the other.
// NaN is not among the values because it does not compare equal to itself and would fail even when
// decoded correctly.
TEST_F(LuaModules, MsgpackRoundTripsAndDecodesEveryFormat) {
    // The stream functions use offsets that count consumed bytes from 0. For the three bytes 01 02
    // 03, unpack_one returns 1, then 2, then -1 once nothing is left, each followed by the value.
    // unpack_limit puts the offset first too: a limit of 2 gives 2, 1, 2, and a limit of 0 means
    // no limit, so the result is the offset and all three values.
    run(R"(
        local values = {0, 1, -1, 127, 128, -33, 65536, -2^31 - 1, 2^53, -2^53, 1.5, 0.1,
                        -1e300, 1/0, -1/0, '', 'text', string.rep('z', 70000), true, false,
                        {1, 2, {3, {4}}}, {a = {b = 'c'}, [1.5] = true}}
        local function equal(a, b)
            if type(a) ~= type(b) then return false end
            if type(a) ~= 'table' then return a == b end
            for k, v in pairs(a) do if not equal(v, b[k]) then return false end end
            for k in pairs(b) do if a[k] == nil then return false end end
            return true
        end
        for i, v in ipairs(values) do
            local back = cmsgpack.unpack(cmsgpack.pack(v))
            assert(equal(back, v), 'value ' .. i)
        end
        local all = {cmsgpack.unpack(cmsgpack.pack(1, 'two', {3}))}
        assert(#all == 3 and all[2] == 'two' and all[3][1] == 3)
        -- formats this encoder never writes but must read: bin, str 8/16/32 with short data,
        -- uint/int at every width, float 32, array 32, map 32
        local reads = {
            {'c40161', 'a'}, {'c5000161', 'a'}, {'c600000001' .. '61', 'a'},
            {'da000161', 'a'}, {'db0000000161', 'a'},
            {'cc05', 5}, {'cd0005', 5}, {'ce00000005', 5}, {'cf0000000000000005', 5},
            {'d0fb', -5}, {'d1fffb', -5}, {'d2fffffffb', -5}, {'d3fffffffffffffffb', -5},
            {'ca40200000', 2.5}, {'cb4004000000000000', 2.5},
        }
        for _, r in ipairs(reads) do
            local v = cmsgpack.unpack(unhex(r[1]))
            assert(v == r[2], r[1] .. ' gives ' .. tostring(v))
        end
        assert(cmsgpack.unpack(unhex('dd0000000101'))[1] == 1)
        assert(cmsgpack.unpack(unhex('df00000001a16102')).a == 2)
        -- unpack_one and unpack_limit walk a stream
        local s = cmsgpack.pack(1, 2, 3)
        local off, v = cmsgpack.unpack_one(s)
        assert(off == 1 and v == 1)
        off, v = cmsgpack.unpack_one(s, off)
        assert(off == 2 and v == 2)
        off, v = cmsgpack.unpack_one(s, off)
        assert(off == -1 and v == 3)
        local o, a, b = cmsgpack.unpack_limit(s, 2)
        assert(o == 2 and a == 1 and b == 2)
        assert(select('#', cmsgpack.unpack_limit(s, 0)) == 4)
    )");
}

// Each refusal must be a Lua error that pcall can catch. Where a pattern is given the text is
// checked too, so that input is not turned down for the wrong reason. The zero bytes after the
// extension codes serve this: with data present, the error cannot come from truncation.
TEST_F(LuaModules, MsgpackRefusesHostileInput) {
    // An element takes at least one byte, so dcffff, which announces 65535 elements and then ends,
    // cannot be valid. The 32-bit counts go up to 4294967295, where adding the count to a position
    // could wrap in narrow arithmetic. In the nesting cases \145 is 0x91, an array of one, and
    // \129\1 is a map of one pair with key 1, so every repeat opens another level. Nil and NaN
    // decode well as values, but Lua tables cannot use them as keys.
    run(R"(
        local function fails(s, pattern)
            local ok, err = pcall(cmsgpack.unpack, s)
            assert(not ok, 'should fail: ' .. hex(s:sub(1, 16)))
            if pattern then assert(err:find(pattern), err) end
        end
        -- every cut of a valid encoding is truncated
        local full = cmsgpack.pack({1, 'two', {x = 1.5, y = {-70000, 2^40}}, string.rep('s', 300)})
        for cut = 1, #full - 1 do fails(full:sub(1, cut)) end
        -- counts that the remaining bytes cannot hold, at every width
        fails(unhex('dcffff'), 'Missing bytes')
        fails(unhex('ddffffffff'), 'Missing bytes')
        fails(unhex('df7fffffff01'), 'Missing bytes')
        fails(unhex('dbffffffff61'), 'Missing bytes')
        fails(unhex('c6ffffffff'), 'Missing bytes')
        -- nesting without end, and the byte that is never used
        fails(string.rep('\145', 100000), 'nesting too deep')
        fails(string.rep('\129\1', 100000), 'nesting too deep')
        fails('\193', 'Bad data format')
        for _, t in ipairs({'c70101', 'c8000101', 'c900000001', 'd401', 'd5', 'd6', 'd7', 'd8'}) do
            fails(unhex(t) .. string.rep('\0', 20), 'extension')
        end
        -- map keys Lua cannot hold
        fails(unhex('81c001'), 'nil key')
        fails(unhex('81cb7ff800000000000001'), 'NaN key')
        assert(not pcall(cmsgpack.unpack_one, '\1', 5))
        assert(not pcall(cmsgpack.unpack_limit, '\1', -1))
        assert(not pcall(cmsgpack.pack))
    )");
}

} // namespace
