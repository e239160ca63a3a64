/* cluster_bus_fuzz -- feeds arbitrary bytes to the cluster bus parser of a node.
 *
 * Each input becomes one message received on an inbound link (clusterProcessPacket) and,
 * separately, a byte stream read by the link's read handler (clusterReadHandler). The node
 * must not crash, must keep its invariants (every slot owner has the slot's bit) and must
 * never buffer past the message bound. The first input byte steers: bit 0 rewrites `totlen`
 * to the input's length (so that the length checks pass and the type handlers run), bit 1
 * puts the name of a node of the table in `sender`, bits 2-3 choose that node.
 *
 * Built with libFuzzer (clang, -DKELVO_FUZZ=ON) it is a coverage-guided fuzzer; otherwise a
 * standalone driver runs the given files, or N random mutations of well-formed seed messages:
 *     cluster_bus_fuzz [-runs=N] [file ...] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "anet.h"
#include "cluster.h"
#include "zmalloc.h"

namespace {

int serverFd = -1, peerFd = -1;
const char *const kNames[4] = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                               "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                               "cccccccccccccccccccccccccccccccccccccccc", nullptr};

clusterState *state() {
    return static_cast<clusterState *>(server.cluster);
}

bool portFree(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(s);
    return ok;
}

/* A node with three known masters sharing the slots, in a private directory. */
void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    static char tmpl[] = "/tmp/kelvo-bus-fuzz-XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
    atexit([] {
        std::string cmd = std::string("rm -rf ") + tmpl;
        if (system(cmd.c_str()) != 0) perror("rm");
    });
    initServerConfig();
    int port = 20000 + static_cast<int>(getpid() % 10000);
    while (!portFree(port) || !portFree(port + KELVO_CLUSTER_PORT_INCR))
        port = 20000 + (port + 7) % 10000;
    server.port = port;
    server.bindaddr[0] = zstrdup("127.0.0.1");
    server.bindaddr_count = 1;
    server.cluster_enabled = 1;
    server.verbosity = KELVO_WARNING + 1; /* silent */
    initServer();

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) || listen(ls, 1) ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len))
        abort();
    peerFd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(peerFd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa))) abort();
    serverFd = accept(ls, nullptr, nullptr);
    close(ls);
}

/* Back to myself plus the three named masters, each with a third of the slots. */
void resetView() {
    dictIterator *di = dictGetSafeIterator(state()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *n = static_cast<clusterNode *>(dictGetVal(de));
        if (n != state()->myself) clusterDelNode(n);
    }
    dictReleaseIterator(di);
    for (int j = 0; kNames[j]; j++) {
        clusterNode *n = createClusterNode(kNames[j], KELVO_NODE_MASTER);
        strcpy(n->ip, "127.0.0.1");
        n->port = 7000 + j;
        clusterAddNode(n);
        for (int s = j * 5461; s < (j + 1) * 5461 && s < KELVO_CLUSTER_SLOTS; s++)
            clusterAddSlot(n, s);
    }
    clusterAddSlot(state()->myself, 16383);
    clusterUpdateState();
}

void checkInvariants() {
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
        clusterNode *n = state()->slots[j];
        if (n && !clusterNodeGetSlotBit(n, j)) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUpOnce();
    static unsigned runs = 0;
    if (runs++ % 256 == 0) resetView();
    if (size < 1) return 0;
    uint8_t steer = data[0];
    std::string msg(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((steer & 1) && msg.size() >= 4) {
        uint32_t be = htonl(static_cast<uint32_t>(msg.size()));
        memcpy(msg.data(), &be, 4);
    }
    if ((steer & 2) && msg.size() >= 48) {
        const char *name = kNames[(steer >> 2) % 3];
        memcpy(msg.data() + 8, name, 40);
    }

    /* The message as received whole. */
    clusterLink *link = createClusterLink(nullptr);
    link->fd = dup(serverFd);
    link->rcvbuf = sdscpylen(link->rcvbuf, msg.data(), msg.size());
    if (clusterProcessPacket(link)) freeClusterLink(link);
    checkInvariants();

    /* The same bytes through the read handler, on a socket that has them queued. */
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        size_t n = msg.size() > 65536 ? 65536 : msg.size();
        if (n && write(fds[1], msg.data(), n) < 0) abort();
        anetNonBlock(nullptr, fds[0]);
        clusterLink *l = createClusterLink(nullptr);
        l->fd = fds[0];
        /* A MEET would need a peer address: the unix pair gives none, so only lengths and
         * framing are exercised here. Stop before any complete message is processed. */
        uint32_t totlen = 0;
        if (n >= 4) memcpy(&totlen, msg.data(), 4);
        bool complete = n >= 4 && ntohl(totlen) <= n;
        if (!complete) {
            clusterReadHandler(server.el, fds[0], l, AE_READABLE);
            /* Freed on a bad length or end of stream; else it holds at most the bound. */
            char probe;
            if (recv(fds[1], &probe, 1, MSG_DONTWAIT) != 0 && errno == EAGAIN) {
                if (sdslen(l->rcvbuf) > KELVO_CLUSTER_MAX_MSGLEN) abort();
                freeClusterLink(l);
            }
        } else {
            freeClusterLink(l);
        }
        close(fds[1]);
    }
    /* Drain what the node answered so the socket never fills. */
    char sink[65536];
    while (recv(peerFd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    return 0;
}

#ifndef KELVO_LIBFUZZER
/* Well-formed messages of every type, as seeds for the random mutations. */
static std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (uint16_t type = 0; type <= 7; type++) {
        size_t body = type == CLUSTERMSG_TYPE_FAIL ? 40 : type == CLUSTERMSG_TYPE_PUBLISH ? 24 : 72;
        std::string m(CLUSTERMSG_HDRLEN + body, '\0');
        auto *hdr = reinterpret_cast<clusterMsg *>(m.data());
        hdr->totlen = htonl(static_cast<uint32_t>(m.size()));
        hdr->type = htons(type);
        if (type <= 2) hdr->count = htons(1);
        memcpy(hdr->sender, kNames[type % 3], 40);
        hdr->flags = htons(KELVO_NODE_MASTER);
        if (type <= 2) {
            memcpy(hdr->data.gossip[0].nodename, kNames[(type + 1) % 3], 40);
            hdr->data.gossip[0].flags = htons(KELVO_NODE_PFAIL);
        }
        if (type == CLUSTERMSG_TYPE_FAIL) memcpy(hdr->data.about.nodename, kNames[2], 40);
        if (type == CLUSTERMSG_TYPE_PUBLISH) {
            hdr->data.publish.channel_len = htonl(4);
            hdr->data.publish.message_len = htonl(4);
        }
        out.push_back(std::string(1, '\0') + m);
    }
    return out;
}

int main(int argc, char **argv) {
    long runs = 20000;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "-runs=", 6)) {
            runs = atol(argv[i] + 6);
            continue;
        }
        std::ifstream in(argv[i], std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!inputs.empty()) {
        for (const std::string &s : inputs)
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
        return 0;
    }
    std::vector<std::string> pool = seeds();
    std::mt19937 rng(12345);
    for (long r = 0; r < runs; r++) {
        std::string s = pool[rng() % pool.size()];
        s[0] = static_cast<char>(rng());
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 4) {
            case 0:
                s[rng() % s.size()] = static_cast<char>(rng());
                break;
            case 1:
                s.resize(1 + rng() % s.size());
                break;
            case 2:
                s.append(rng() % 200, static_cast<char>(rng()));
                break;
            default: /* a small edit in the header's counts and lengths */
                if (s.size() > 9) s[1 + rng() % 8] = static_cast<char>(rng());
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    printf("cluster_bus_fuzz: %ld inputs, no fault\n", runs);
    return 0;
}
#endif
