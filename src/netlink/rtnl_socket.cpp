// The handle, requests with their acknowledgement, and the receive loops.

#include "netlink/rtnl_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Shared by every thread of the process; each open takes one value.
std::atomic<uint64_t> openCounter {0};

// Accepts a datagram as a reply only if it holds at least a header, came from port 0 (the kernel),
// and carries the handle's current sequence number and port id; rtnl_recv_answer and rtnl_recv
// both filter with it.
bool fromKernelAnswer(const rtnl_handle* h, const sockaddr_nl& peer, const char* data, ssize_t length)
{
    if (length < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return false;
    const auto* msg = reinterpret_cast<const nlmsghdr*>(data);
    // Other processes may send to our port id; only the kernel answers requests.
    return peer.nl_pid == 0 && msg->nlmsg_seq == h->seq && msg->nlmsg_pid == h->port_id;
}

// Writes one debug line per dropped datagram; one shorter than a header is reported by its length
// alone, since its header fields cannot be read.
void logIgnored(const char* data, ssize_t length)
{
    if (length < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        rtnl_log(LOG_DEBUG, "Ignore netlink packet of %d bytes", static_cast<int>(length));
        return;
    }
    const auto* msg = reinterpret_cast<const nlmsghdr*>(data);
    rtnl_log(LOG_DEBUG, "Ignore netlink packet nlmsg_type %d nlmsg_seq %d nlmsg_pid %d", msg->nlmsg_type,
             static_cast<int>(msg->nlmsg_seq), static_cast<int>(msg->nlmsg_pid));
}

// Binds the socket's local netlink address to the given port id; port 0 asks the kernel to pick
// one, which rtnl_open falls back to.
int bindPort(int fd, uint32_t port)
{
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    local.nl_pid = port;
    return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
}

} // namespace

// Returns a zeroed handle with an open, bound route-netlink socket and the default receive
// timeout, or null; every failure path closes the socket and frees the handle, so on failure the
// caller owns nothing. The sequence number starts at 0 from calloc.
rtnl_handle* rtnl_open()
{
    auto* h = static_cast<rtnl_handle*>(calloc(1, sizeof(rtnl_handle)));
    if (!h)
        return nullptr;
    // Close-on-exec: the daemon starts external commands, which must not
    // inherit a root route-netlink socket.
    h->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (h->fd < 0) {
        free(h);
        return nullptr;
    }
    // Example: the third open in process 1234 gets n = 2, so port = (2 << 16) | 1234 = 132306;
    // each open takes its own counter value, so handles of one process start from different ids.
    const uint64_t n = openCounter.fetch_add(1);
    uint32_t port = static_cast<uint32_t>((n << 16) | static_cast<uint64_t>(getpid()));
    if (bindPort(h->fd, port) < 0) {
        // The counter-and-pid id repeats once the pid reaches bit 16, and another
        // socket of the process may hold it: let the kernel choose a free id.
        sockaddr_nl local {};
        socklen_t length = sizeof(local);
        // errno is read straight after the failed bind, before another call can change it; any
        // error other than EADDRINUSE fails the open, and after the fallback bind getsockname
        // reads back the id the kernel assigned.
        if (errno != EADDRINUSE || bindPort(h->fd, 0) < 0 ||
            getsockname(h->fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
            close(h->fd);
            free(h);
            return nullptr;
        }
        port = local.nl_pid;
    }
    h->port_id = port;
    // The timeout bounds every blocking receive on this handle; the receive loops report its
    // expiry as ETIMEDOUT.
    if (rtnl_set_timeout(h, RTNL_RECV_TIMEOUT_MS) < 0) {
        close(h->fd);
        free(h);
        return nullptr;
    }
    return h;
}

void rtnl_close(rtnl_handle* h)
{
    if (!h)
        return;
    if (h->fd >= 0)
        close(h->fd);
    free(h);
}

// Splits milliseconds into seconds and microseconds: 2500 gives tv_sec 2 and tv_usec 500000; 0
// gives a zero timeval, which SO_RCVTIMEO takes as no timeout, and negative values are refused
// without touching the socket.
int rtnl_set_timeout(rtnl_handle* h, int millis)
{
    if (!h || millis < 0)
        return -1;
    timeval tv {};
    tv.tv_sec = millis / 1000;
    tv.tv_usec = (millis % 1000) * 1000;
    return setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0 ? -1 : 0;
}

// With a hook set, rtnl_request hands each message to it instead of the socket and reads no
// acknowledgement; a null hook restores normal sending.
void rtnl_set_send_hook(rtnl_handle* h, rtnl_send_hook hook, void* ctx)
{
    if (!h)
        return;
    h->send_hook = hook;
    h->send_ctx = ctx;
}

// Stamps the message with the next sequence number and the handle's port id; the receive filters
// accept only replies carrying exactly these, so a request's replies must be read before the next
// request changes seq. Returns the hook's result, the sendto result when nothing was sent, the
// acknowledgement result, or 0.
int rtnl_request(rtnl_handle* h, nlmsghdr* msg)
{
    if (!h || !msg)
        return -1;
    msg->nlmsg_seq = ++h->seq;
    msg->nlmsg_pid = h->port_id;
    if (h->send_hook)
        return h->send_hook(h->send_ctx, msg);

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = sendto(h->fd, msg, msg->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    if (sent <= 0)
        return static_cast<int>(sent);
    if (msg->nlmsg_flags & NLM_F_ACK)
        return rtnl_read_ack(h);
    return 0;
}

int rtnl_read_ack(rtnl_handle* h)
{
    if (!h)
        return -1;
    alignas(nlmsghdr) char buf[4096];
    const int length = rtnl_recv_answer(h, buf, sizeof(buf));
    if (length < static_cast<int>(sizeof(nlmsghdr)))
        return -1;
    // Only the first message in the buffer is examined: if it is anything other than NLMSG_ERROR
    // the request counts as successful.
    const auto* msg = reinterpret_cast<const nlmsghdr*>(buf);
    if (msg->nlmsg_seq != h->seq || msg->nlmsg_pid != h->port_id)
        return -1;
    if (msg->nlmsg_type != NLMSG_ERROR)
        return 0;
    // Both the header's own length and the bytes actually received must cover a whole nlmsgerr
    // before its error field is read; otherwise the reply is reported as EBADMSG.
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || length < static_cast<int>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        errno = EBADMSG;
        return -1;
    }
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
    // Error 0 is the kernel's positive acknowledgement; a non-zero code, which the kernel stores
    // negated, becomes a positive errno.
    if (err->error == 0)
        return 0;
    errno = err->error < 0 ? -err->error : err->error;
    return -1;
}

// Appends accepted datagrams one after another into buf until one starting with NLMSG_DONE or
// NLMSG_ERROR, a full buffer, or a receive error or timeout; returns the bytes gathered, or -1
// when none were, and a timeout leaves errno ETIMEDOUT even when earlier data was kept.
int rtnl_recv_answer(rtnl_handle* h, char* buf, int capacity)
{
    if (!h || !buf || capacity <= 0)
        return -1;
    int fill = 0;
    while (fill < capacity) {
        sockaddr_nl peer {};
        socklen_t peerLength = sizeof(peer);
        const ssize_t got = recvfrom(h->fd, buf + fill, static_cast<size_t>(capacity - fill), 0,
                                     reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                errno = ETIMEDOUT;
            break;
        }
        const char* data = buf + fill;
        if (fromKernelAnswer(h, peer, data, got)) {
            fill += static_cast<int>(got);
            const auto* msg = reinterpret_cast<const nlmsghdr*>(data);
            if (msg->nlmsg_type == NLMSG_DONE || msg->nlmsg_type == NLMSG_ERROR)
                break;
            continue;
        }
        // The foreign datagram is overwritten by the next receive.
        logIgnored(data, got);
    }
    return fill > 0 ? fill : -1;
}

// Receives one datagram into a caller-owned heap buffer, growing it as needed, and returns its
// length once it passes the reply filter; datagrams from others are consumed and skipped. A null
// *buf gets a 4096-byte allocation, and the caller frees *buf even after a failure.
int rtnl_recv(rtnl_handle* h, sockaddr_nl* peer, char** buf, int* size)
{
    if (!h || !buf || !size)
        return -1;
    sockaddr_nl localPeer {};
    if (!peer)
        peer = &localPeer;
    if (!*buf) {
        *buf = static_cast<char*>(malloc(4096));
        if (!*buf)
            return -1;
        *size = 4096;
    }
    // Each datagram is handled in two passes: a peek that learns its full size, then the real
    // receive once it fits. Example: a 6000-byte datagram peeked into 4096 bytes returns 6000, the
    // buffer doubles to 8192, and the next peek fits.
    bool peek = true;
    for (;;) {
        iovec iov {*buf, static_cast<size_t>(*size)};
        msghdr mh {};
        mh.msg_name = peer;
        mh.msg_namelen = sizeof(sockaddr_nl);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        // A peek with MSG_TRUNC reports the datagram's full length without taking it.
        const ssize_t got = recvmsg(h->fd, &mh, peek ? (MSG_PEEK | MSG_TRUNC) : 0);
        // A zero-length receive ends the call with -1 and leaves errno as it was.
        if (got == 0)
            return -1;
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) {
                rtnl_log(LOG_DEBUG, "rtnl_recv() returned EINTR, retrying\n");
                // The interrupted call may have been either pass, so the datagram is sized again
                // from a fresh peek.
                peek = true;
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                rtnl_log(LOG_DEBUG, "rtnl_recv() returned EAGAIN, aborting\n");
                errno = ETIMEDOUT;
                return -1;
            }
            rtnl_log(LOG_ERR, "rtnl_recv() returned error %s, aborting\n", strerror(error));
            errno = error;
            return -1;
        }
        if (got > *size || (mh.msg_flags & MSG_TRUNC)) {
            // Growth stops once the buffer is past 2^29 bytes, so the size never passes 2^30 and
            // doubling stays within int.
            if (*size > (1 << 29)) {
                // "$d" is no conversion: the message keeps its known wording
                // and carries no size.
                rtnl_log(LOG_ERR, "rtnl_recv failed to re-allocate memory (sz = $d) - aborting\n");
                return -1;
            }
            char* bigger = static_cast<char*>(realloc(*buf, static_cast<size_t>(*size) * 2));
            if (!bigger) {
                // Same wording as above, "$d" included.
                rtnl_log(LOG_ERR, "rtnl_recv failed to re-allocate memory (sz = $d) - aborting\n");
                return -1;
            }
            *buf = bigger;
            *size *= 2;
            peek = true;
            continue;
        }
        // The peek fitted, so the next pass takes the same datagram off the socket.
        if (peek) {
            peek = false;
            continue;
        }
        if (fromKernelAnswer(h, *peer, *buf, got))
            return static_cast<int>(got);
        logIgnored(*buf, got);
        // The rejected datagram is already consumed; the next one is sized by a new peek.
        peek = true;
    }
}

// True when at least a header remains and the header's length lies between the header size and the
// remaining byte count.
bool rtnl_msg_ok(const nlmsghdr* msg, int remaining)
{
    return remaining >= static_cast<int>(sizeof(nlmsghdr)) && msg->nlmsg_len >= sizeof(nlmsghdr) &&
           msg->nlmsg_len <= static_cast<uint32_t>(remaining);
}

// Advances by the message length rounded up to netlink's 4-byte alignment: a 21-byte message moves
// 24 bytes and takes 24 from remaining, which may go negative and then stops rtnl_msg_ok.
nlmsghdr* rtnl_msg_next(nlmsghdr* msg, int* remaining)
{
    const int step = static_cast<int>(NLMSG_ALIGN(msg->nlmsg_len));
    *remaining -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(msg) + step);
}

// Reads a multipart reply with rtnl_recv and hands each data message to the collector; returns 0
// with the list in *out, or a non-zero code and no list: 1 for a receive failure or a null handle
// or collector, 2 for NLMSG_ERROR, 4 for NLMSG_OVERRUN, or the collector's own non-zero result.
// Interface names looked up meanwhile resolve through h's socket, restored afterwards.
int rtnl_dump(rtnl_handle* h, rtnl_list** out, rtnl_collector collect, const void* filter)
{
    char* buf = nullptr;
    int size = 0;
    rtnl_list* list = nullptr;
    // Collectors append at the end of the list they are given: handing them the
    // last node's next slot keeps a long dump linear instead of quadratic.
    rtnl_list** tail = &list;
    // Set by any NLM_F_MULTI message and cleared by DONE, ERROR or OVERRUN; a datagram with no
    // multipart flag ends the dump after it.
    bool more = false;
    int result = 0;
    const int previousNameSocket = rtnl_name_socket_swap(h ? h->fd : -1);

    while (h && collect) {
        sockaddr_nl peer {};
        const int length = rtnl_recv(h, &peer, &buf, &size);
        if (length < 0) {
            result = 1;
            break;
        }
        int remaining = length;
        for (nlmsghdr* msg = reinterpret_cast<nlmsghdr*>(buf); result == 0 && rtnl_msg_ok(msg, remaining);
             msg = rtnl_msg_next(msg, &remaining)) {
            if (msg->nlmsg_flags & NLM_F_MULTI)
                more = true;
            switch (msg->nlmsg_type) {
            case NLMSG_NOOP:
                break;
            case NLMSG_DONE:
                more = false;
                break;
            case NLMSG_ERROR:
                more = false;
                result = 2;
                break;
            case NLMSG_OVERRUN:
                more = false;
                result = 4;
                break;
            default:
                result = collect(msg, tail, filter);
                // Walks tail past every node the collector added, so the next call appends after
                // them.
                while (*tail)
                    tail = &(*tail)->next;
                break;
            }
        }
        // A non-zero collector result stops the dump at that message; later messages and datagrams
        // are not read.
        if (result != 0 || !more)
            break;
    }
    rtnl_name_socket_swap(previousNameSocket);
    if (!h || !collect)
        result = 1;
    if (result != 0) {
        rtnl_list_free(list);
        list = nullptr;
    }
    free(buf);
    // With a null out the collected list is freed here, so the call yields only its result.
    if (out)
        *out = list;
    else
        rtnl_list_free(list);
    return result;
}

// Turns an rtnl_dump result into one log line naming the reader and interface: 0 logs nothing, 2
// logs at debug level only, 4 and every other code log as errors.
void rtnl_report_dump(const char* reader, int result, const char* ifname)
{
    const char* name = ifname ? ifname : "(null)";
    if (result == 2)
        rtnl_log(LOG_DEBUG, "%s: NLMSG_ERROR received for ifname = %s\n", reader, name);
    else if (result == 4)
        rtnl_log(LOG_ERR, "%s: NLMSG_OVERRUN received for ifname = %s\n", reader, name);
    else if (result != 0)
        rtnl_log(LOG_ERR, "%s: received error code %d received for ifname = %s\n", reader, result, name);
}
