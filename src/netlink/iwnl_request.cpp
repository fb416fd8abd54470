// Generic-netlink plumbing of the wireless library: sockets, reply handlers,
// multicast-group look-up and the command executor.

#include "netlink/iwnl.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Talks to the kernel's nl80211 family over generic netlink: it opens sockets with a receive
// time-out, resolves multicast group ids through the controller family, and runs commands against
// the selected interface. Each request follows one pattern: a status int starts positive, the
// error, finish and ack handlers set it to a negative error or 0, and awaitStatus keeps receiving
// until it leaves the positive range. The nl80211 family id is resolved once and cached here for
// all later commands. The namespace command reuses one static record, filling its attribute only
// for the length of one call.
int nl80211Family = -1;

// Its socket is created by the first iwnl_exec call and kept for later namespace moves.
iwnl_command namespaceCommand {NL80211_CMD_SET_WIPHY_NETNS, nullptr, 0, nullptr, nullptr, nullptr, 0};

struct GroupQuery {
    const char* group;
    int id;
};

// Walks the controller's reply for the multicast group named in the query and writes its id; if no
// group matches, the id keeps the -ENOENT set by the caller.
int familyHandler(nl_msg* msg, void* arg)
{
    auto* query = static_cast<GroupQuery*>(arg);
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr* tb[CTRL_ATTR_MAX + 1];
    if (nla_parse(tb, CTRL_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) < 0 ||
        !tb[CTRL_ATTR_MCAST_GROUPS])
        return NL_SKIP;
    nlattr* group;
    int remaining;
    nla_for_each_nested(group, tb[CTRL_ATTR_MCAST_GROUPS], remaining)
    {
        nlattr* g[CTRL_ATTR_MCAST_GRP_MAX + 1];
        if (nla_parse(g, CTRL_ATTR_MCAST_GRP_MAX, static_cast<nlattr*>(nla_data(group)), nla_len(group), nullptr) < 0)
            continue;
        if (!g[CTRL_ATTR_MCAST_GRP_NAME] || !g[CTRL_ATTR_MCAST_GRP_ID])
            continue;
        // The name attribute carries its NUL: compare over its length.
        const int length = nla_len(g[CTRL_ATTR_MCAST_GRP_NAME]);
        // For example, "scan" matches only a 5-byte name attribute, whose last byte is the
        // terminating NUL.
        if (length <= 0 || strlen(query->group) + 1 != static_cast<size_t>(length) ||
            memcmp(nla_data(g[CTRL_ATTR_MCAST_GRP_NAME]), query->group, static_cast<size_t>(length)) != 0)
            continue;
        query->id = static_cast<int>(nla_get_u32(g[CTRL_ATTR_MCAST_GRP_ID]));
        break;
    }
    return NL_SKIP;
}

// Receives until the status leaves the positive range; a failed receive (the
// time-out included) ends the wait with its error.
int awaitStatus(nl_sock* sock, nl_cb* cb, int& status)
{
    while (status > 0) {
        const int rc = nl_recvmsgs(sock, cb);
        // -NLE_AGAIN becomes -ETIMEDOUT and any other receive error becomes -EIO. A receive that
        // fails after a handler has already set the status ends the loop with that status instead.
        if (rc < 0 && status > 0)
            return rc == -NLE_AGAIN ? -ETIMEDOUT : -EIO;
    }
    return status;
}

// Connects to generic netlink with a receive time-out, so that a lost answer
// never blocks the caller for good.
bool connectGeneric(nl_sock* sock)
{
    if (genl_connect(sock) < 0)
        return false;
    // tv_usec stays 0, so only the whole seconds of RTNL_RECV_TIMEOUT_MS count; for example, 2500
    // gives 2 s.
    timeval tv {RTNL_RECV_TIMEOUT_MS / 1000, 0};
    setsockopt(nl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return true;
}

void installStatusHandlers(nl_cb* cb, int* status)
{
    nl_cb_err(cb, NL_CB_CUSTOM, iwnl_error_handler, status);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, iwnl_finish_handler, status);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, iwnl_ack_handler, status);
}

} // namespace

nl_sock* iwnl_socket_open()
{
    nl_sock* sock = nl_socket_alloc();
    if (!sock)
        return nullptr;
    if (!connectGeneric(sock)) {
        nl_socket_free(sock);
        return nullptr;
    }
    return sock;
}

int iwnl_error_handler(sockaddr_nl*, nlmsgerr* err, void* arg)
{
    *static_cast<int*>(arg) = err->error;
    return NL_STOP;
}

int iwnl_finish_handler(nl_msg*, void* arg)
{
    *static_cast<int*>(arg) = 0;
    return NL_SKIP;
}

int iwnl_ack_handler(nl_msg*, void* arg)
{
    *static_cast<int*>(arg) = 0;
    return NL_STOP;
}

int iwnl_no_seq_check(nl_msg*, void*)
{
    // Accepting every sequence number lets multicast events through, since they do not answer a
    // request of ours.
    return NL_OK;
}

int iwnl_get_multicast_id(nl_sock* sock, const char* family, const char* group)
{
    if (!sock || !family || !group)
        return -EINVAL;
    const int ctrl = genl_ctrl_resolve(sock, "nlctrl");
    if (ctrl < 0)
        return ctrl;
    nl_msg* msg = nlmsg_alloc();
    if (!msg)
        return -ENOMEM;
    nl_cb* cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    int result = 0;
    GroupQuery query {group, -ENOENT};
    genlmsg_put(msg, 0, 0, ctrl, 0, 0, CTRL_CMD_GETFAMILY, 0);
    if (nla_put(msg, CTRL_ATTR_FAMILY_NAME, static_cast<int>(strlen(family) + 1), family) < 0) {
        result = -ENOBUFS;
    } else {
        // A successful send returns its byte count, a positive value that serves as the initial
        // "still waiting" status.
        int status = nl_send_auto(sock, msg);
        if (status < 0) {
            result = status;
        } else {
            nl_cb_err(cb, NL_CB_CUSTOM, iwnl_error_handler, &status);
            nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, iwnl_ack_handler, &status);
            nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, familyHandler, &query);
            // A 0 result means the ack arrived after familyHandler saw the reply, so the group id,
            // or -ENOENT, is returned.
            result = awaitStatus(sock, cb, status);
            if (result == 0)
                result = query.id;
        }
    }
    nl_cb_put(cb);
    nlmsg_free(msg);
    return result;
}

int iwnl_exec(iwnl_command* command)
{
    if (!command)
        return -EINVAL;
    // The socket is created once and stored in the command, so later calls with the same record
    // reuse it; this function never frees it.
    if (!command->sock) {
        command->sock = nl_socket_alloc();
        if (!command->sock) {
            iwnl_log(LOG_ERR, "failed to allocate netlink socket");
            return -ENOMEM;
        }
        // Kept when unconnected: the request below then fails and reports why.
        if (!connectGeneric(command->sock))
            iwnl_log(LOG_ERR, "failed to connect to GeNetlink");
    }
    if (nl80211Family < 0) {
        const int family = genl_ctrl_resolve(command->sock, "nl80211");
        if (family < 0) {
            // Nothing to send to: the next request resolves again.
            iwnl_log(LOG_ERR, "nl80211 not found");
            return -ENOENT;
        }
        nl80211Family = family;
    }
    // Needs an interface chosen by the list rebuild or iwnl_select_interface; without one, it
    // returns -ENODEV and sends nothing.
    const char* ifname = iwnl_selected_interface();
    if (!ifname) {
        iwnl_log(LOG_ERR, "no wireless interface selected");
        return -ENODEV;
    }
    errno = 0;
    const unsigned ifindex = if_nametoindex(ifname);
    // if_nametoindex returns 0 on failure; the request is still sent, with index 0.
    if (ifindex == 0 && errno != 0)
        iwnl_log(LOG_ERR, "failed to look up interface %s", ifname);

    nl_msg* msg = nlmsg_alloc();
    if (!msg) {
        iwnl_log(LOG_ERR, "failed to allocate netlink message");
        return -ENOMEM;
    }
    nl_cb* cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) {
        iwnl_log(LOG_ERR, "failed to allocate netlink callback");
        nlmsg_free(msg);
        return -ENOMEM;
    }
    // Stays positive until a handler runs; a failed build or send replaces it with the error.
    int status = 1;
    genlmsg_put(msg, 0, 0, nl80211Family, 0, command->flags, command->cmd, 0);
    // The interface index always comes first, then the caller's attributes in array order; the
    // first attribute that does not fit stops the build.
    bool built = nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) == 0;
    for (int i = 0; built && command->attrs && i < command->nattrs; ++i)
        built = nla_put(msg, command->attrs[i].type, command->attrs[i].len, command->attrs[i].data) == 0;
    if (!built) {
        iwnl_log(LOG_ERR, "failed to add attribute to netlink message");
        status = -ENOBUFS;
    } else {
        status = nl_send_auto(command->sock, msg);
        if (status < 0) {
            iwnl_log(LOG_ERR, "failed to send netlink message");
        } else {
            installStatusHandlers(cb, &status);
            // Without a handler, valid replies go to the default callbacks and only the status
            // counts.
            if (command->handler)
                nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, command->handler, command->arg);
            status = awaitStatus(command->sock, cb, status);
        }
    }
    nl_cb_put(cb);
    nlmsg_free(msg);
    return status;
}

int iwnl_set_netns(int pid, const char* name)
{
    int fd = -1;
    uint32_t value = static_cast<uint32_t>(pid);
    iwnl_attr attr {NL80211_ATTR_PID, sizeof(value), &value};
    // With no name, the wiphy moves to the namespace of process pid. With a name, the opened
    // namespace descriptor is sent instead and pid is ignored.
    if (name && *name) {
        fd = rtnl_netns_open(name);
        if (fd < 0) {
            iwnl_log(LOG_ERR, "Failed to set a namespace for netlink.\n");
            return 1;
        }
        value = static_cast<uint32_t>(fd);
        attr.type = NL80211_ATTR_NETNS_FD;
    }
    // The attribute lives in this stack frame, so the shared record points to it only for this
    // call and is cleared right after.
    namespaceCommand.attrs = &attr;
    namespaceCommand.nattrs = 1;
    const int result = iwnl_exec(&namespaceCommand);
    namespaceCommand.attrs = nullptr;
    namespaceCommand.nattrs = 0;
    if (fd >= 0)
        close(fd);
    return result;
}
