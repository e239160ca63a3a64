/* anet.h -- small socket helpers: listeners, connections, accept, options and addresses.
 *
 * Functions that take `err` write a one-line message into it on failure (the caller's buffer
 * of ANET_ERR_LEN bytes, or null for no message; longer messages are cut to fit) and return
 * ANET_ERR or -1; on success the buffer is left untouched. Messages end with the system's text
 * for the failing call's errno, or the resolver's text for a resolver failure. Nothing here
 * logs. A failing function closes every descriptor it created; it never closes the caller's.
 * Descriptors returned are owned by the caller. Any thread may call these. */
#ifndef KELVO_ANET_H
#define KELVO_ANET_H

#include <cstddef>
#include <sys/types.h>

constexpr int ANET_OK = 0;
constexpr int ANET_ERR = -1;
constexpr size_t ANET_ERR_LEN = 256;

/* Connected stream sockets; the non-blocking variants may return a socket whose connection is
 * still in progress (wait for writability, then check SO_ERROR). */
int anetTcpConnect(char *err, const char *addr, int port);
int anetTcpNonBlockConnect(char *err, const char *addr, int port);
int anetUnixConnect(char *err, const char *path);
int anetUnixNonBlockConnect(char *err, const char *path);

/* Transfer exactly count bytes on a blocking descriptor: count, fewer when the peer closes
 * first, -1 on error (bytes already moved are then lost to the caller). */
ssize_t anetRead(int fd, char *buf, size_t count);
ssize_t anetWrite(int fd, const char *buf, size_t count);

/* Resolves host (any family) and writes its first address as numeric text. */
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len);

/* Listening sockets (backlog 511) on bindaddr, or on every local address when it is null;
 * port 0 picks a free port (read it back with anetSockName). IPv6 listeners are IPv6-only. */
int anetTcpServer(char *err, int port, const char *bindaddr);
int anetTcp6Server(char *err, int port, const char *bindaddr);
/* The path must not exist (the caller removes a stale socket file first); perm 0 keeps the
 * mode the umask gives. */
int anetUnixServer(char *err, const char *path, mode_t perm);

/* One connection, retried on EINTR. ip/port (either may be null) receive the peer address. */
int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port);
int anetUnixAccept(char *err, int serversock);

int anetNonBlock(char *err, int fd);
int anetEnableTcpNoDelay(char *err, int fd);
int anetDisableTcpNoDelay(char *err, int fd);
int anetTcpKeepAlive(char *err, int fd);
/* Enables SO_KEEPALIVE; interval (seconds) is accepted, the kernel's probe timing is kept. */
int anetKeepAlive(char *err, int fd, int interval);
int anetSetSendBuffer(char *err, int fd, int buffsize);

/* Remote / local address of a TCP socket as numeric text and port: 0, or -1 with ip "?" and
 * port 0 when it cannot be read (not connected, not an IP socket, ip_len too small). */
int anetPeerToString(int fd, char *ip, size_t ip_len, int *port);
int anetSockName(int fd, char *ip, size_t ip_len, int *port);

#endif
