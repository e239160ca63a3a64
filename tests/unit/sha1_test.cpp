/*
 * Checks the SHA-1 routines against known digests, with each message fed whole and in pieces.
 * sha1Hex runs one init, update and final sequence and passes the 20 raw bytes to hex, so the
 * tests compare readable strings. What varies is the piece size: the digest must depend on the
 * bytes alone, not on how they were split between updates.
 */
#include "sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::string hex(const unsigned char d[20]) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 20; i++) {
        // The high four bits come first: byte 0xda gives digits 13 and 10, so "da".
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

/* Digest of msg fed in pieces of at most chunk bytes. */
std::string sha1Hex(std::string_view msg, size_t chunk) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // An empty message skips the loop, so its digest comes from init and final alone. chunk must
    // be above zero, or i would not advance.
    for (size_t i = 0; i < msg.size(); i += chunk) {
        size_t n = std::min(chunk, msg.size() - i);
        SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(msg.data()) + i, n);
    }
    unsigned char digest[20];
    SHA1Final(digest, &ctx);
    return hex(digest);
}

struct Sha1Case {
    std::string msg;
    std::string_view digest;
};

TEST(Sha1, PublishedVectorsAndBlockBoundaries) {
    const Sha1Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", /* 448 bits */
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu", /* 896 bits */
         "a49b2446a02c645bf419f995b67091253a04a259"},
        /* lengths around the point where the padding needs a second block */
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg.size());
        // 1000 exceeds every length in the table, so that pass feeds the message in one update.
        for (size_t chunk : {size_t{1000}, size_t{1}, size_t{3}, size_t{63}, size_t{64}}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(sha1Hex(c.msg, chunk), c.digest);
        }
    }
}

TEST(Sha1, OneMillionA) {
    std::string msg(1000000, 'a');
    EXPECT_EQ(sha1Hex(msg, msg.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // 4099 is 64 * 64 + 3, so each update starts three bytes further into a 64-byte block than the
    // one before.
    EXPECT_EQ(sha1Hex(msg, 4099), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

} // namespace
