/* sha1.cpp -- SHA-1 over 64-byte blocks, big-endian words as the algorithm defines them. */
#include "sha1.h"

#include <cstring>

// Computes a SHA-1 digest from data supplied in pieces of any size. SHA1Init sets the starting
// state, SHA1Update feeds full 64-byte blocks to sha1Transform and keeps the remainder in the
// context, and SHA1Final pads, writes the digest and wipes the context. The low six bits of the
// byte count tell how much of the buffer is filled, so count and buffer must change together.
static inline uint32_t sha1Rol(uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}

// Assembles the word by shifts, so the result does not depend on the host's byte order or on p
// being aligned.
static inline uint32_t sha1LoadBE(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

static inline void sha1StoreBE(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

/* One compression round over a 64-byte block. The message schedule is kept as a 16-word ring
 * instead of 80 words, to stay small on the stack. */
static void sha1Transform(uint32_t state[5], const unsigned char block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = sha1LoadBE(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; t++) {
        uint32_t wt;
        if (t < 16) {
            wt = w[t];
        } else {
            // Modulo 16, the offsets 13, 8, 2 and 0 mean the words 3, 8, 14 and 16 steps back. At
            // t = 16 they read w[13], w[8], w[2] and w[0], and w[0] can then be overwritten
            // because no later step needs it.
            wt = sha1Rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            w[t & 15] = wt;
        }
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t tmp = sha1Rol(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = sha1Rol(b, 30);
        b = a;
        a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// Must run before the first update, and again before a context is reused, because SHA1Final zeroes
// it.
void SHA1Init(SHA1_CTX *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count = 0;
}

void SHA1Update(SHA1_CTX *context, const unsigned char *data, size_t len) {
    // Taken before count grows, since it describes the bytes already waiting in the buffer. With
    // 60 waiting and 10 new ones, 4 complete the block and 6 are left for the buffer.
    size_t used = static_cast<size_t>(context->count & 63);
    context->count += len;
    if (used) {
        size_t take = 64 - used;
        if (len < take) {
            memcpy(context->buffer + used, data, len);
            return;
        }
        memcpy(context->buffer + used, data, take);
        sha1Transform(context->state, context->buffer);
        data += take;
        len -= take;
    }
    // Whole blocks are hashed straight from the caller's data. The buffer is empty by now, so the
    // remainder goes to its start.
    for (; len >= 64; data += 64, len -= 64)
        sha1Transform(context->state, data);
    if (len) memcpy(context->buffer, data, len);
}

void SHA1Final(unsigned char digest[20], SHA1_CTX *context) {
    // Saved first because the padding below goes through SHA1Update and raises count.
    uint64_t bits = context->count * 8;
    /* Padding: a 1 bit, zeros up to 56 mod 64, then the bit length as a big-endian u64. */
    static constexpr unsigned char pad[64] = {0x80};
    size_t used = static_cast<size_t>(context->count & 63);
    // Leaves exactly 8 bytes for the length. With 3 bytes used, 53 are added to reach 56; with 60
    // used, 60 are added to reach 120, spilling into a second block. The maximum is 64, the size
    // of pad.
    size_t padLen = used < 56 ? 56 - used : 120 - used;
    SHA1Update(context, pad, padLen);
    unsigned char len[8];
    sha1StoreBE(len, static_cast<uint32_t>(bits >> 32));
    sha1StoreBE(len + 4, static_cast<uint32_t>(bits));
    SHA1Update(context, len, 8);
    for (int i = 0; i < 5; i++)
        sha1StoreBE(digest + 4 * i, context->state[i]);
    memset(context, 0, sizeof(*context)); /* no trace of the message is left behind */
}
