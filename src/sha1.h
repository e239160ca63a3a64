/* sha1.h -- SHA-1 message digest (FIPS 180-1), for script names and the dataset digest.
 *
 * SHA1Init prepares a context, SHA1Update feeds any number of bytes in any number of calls,
 * SHA1Final writes the 20-byte digest and wipes the context (start again with SHA1Init to
 * reuse it). A context is a plain record owned by the caller; contexts are independent, so
 * different threads may use different ones. */
#ifndef KELVO_SHA1_H
#define KELVO_SHA1_H

#include <cstddef>
#include <cstdint>

struct SHA1_CTX {
    uint32_t state[5];
    uint64_t count; /* message length so far, in bytes */
    unsigned char buffer[64];
};

void SHA1Init(SHA1_CTX *context);
void SHA1Update(SHA1_CTX *context, const unsigned char *data, size_t len);
void SHA1Final(unsigned char digest[20], SHA1_CTX *context);

#endif
