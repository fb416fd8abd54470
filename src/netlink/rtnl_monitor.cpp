// The route monitor: one route-netlink event socket per watched namespace,
// drained on the monitor's thread into per-type handlers.

#include "netlink/rtnl_monitor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Never destroyed: the monitor thread may outlive the statics at exit.
std::mutex& monitorLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Guarded by the lock.
monitor_event_handler handlers[MONITOR_EVENT_TYPES];
// Each record owns its event socket fd and namespace nsfd, which closeNsSocket releases when the
// list is freed.
rtnl_list* sockets = nullptr;
int homeNs = -1; // the namespace monitor_run started in, while it runs

// Set by monitor_init. When it is nonzero, dispatch also prints each event.
int verbose = 0;
// running is 1 only during monitor_run, and monitor_stop sets stopRequested only then.
std::atomic<int> running {0};
std::atomic<int> stopRequested {0};
// Counts the named namespaces that have a socket; the default one is not counted.
std::atomic<int> namespaceCount {0};
// Namespace the monitor thread last joined (a descriptor of a socket record);
// -1 after every rebuild, since closed descriptor numbers come back.
std::atomic<int> currentNs {-1};

// Parallel to printers: index i is the event type of message type messageTypes[i]. The new and
// delete messages of one kind of object share a printer.
const int messageTypes[MONITOR_EVENT_TYPES] = {RTM_NEWLINK,  RTM_DELLINK,  RTM_NEWADDR,  RTM_DELADDR,
                                               RTM_NEWROUTE, RTM_DELROUTE, RTM_NEWNEIGH, RTM_DELNEIGH};
int (*const printers[MONITOR_EVENT_TYPES])(nlmsghdr*) = {
    rtnl_print_link_event,  rtnl_print_link_event,  rtnl_print_addr_event,     rtnl_print_addr_event,
    rtnl_print_route_event, rtnl_print_route_event, rtnl_print_neighbor_event, rtnl_print_neighbor_event};

void closeNsSocket(void* data)
{
    // Closes both descriptors and frees the record; it serves as the list destructor.
    auto* s = static_cast<rtnl_ns_socket*>(data);
    if (!s)
        return;
    close(s->fd);
    close(s->nsfd);
    free(s);
}

int openOwnNamespace()
{
    // thread-self, because setns changes only the calling thread's namespace.
    return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// A route-netlink event socket made inside the namespace nsfd; the calling
// thread is back in its own namespace when this returns.
int eventSocketIn(int nsfd, const char* name)
{
    // The thread's own namespace is opened first so that the thread can come back after making the
    // socket.
    const int own = openOwnNamespace();
    if (own < 0) {
        rtnl_log(LOG_ERR, "error opening /proc/self/ns/net");
        return -1;
    }
    int fd = -1;
    // If setns fails, no socket is made and -1 is returned.
    if (setns(nsfd, CLONE_NEWNET) != 0) {
        rtnl_log(LOG_ERR, "error setting namespace (ns = %s)\n", name);
    } else {
        // A socket belongs to the namespace it is made in, wherever it is read.
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl local {};
        local.nl_family = AF_NETLINK;
        // Binding to MONITOR_GROUPS subscribes the socket to those multicast event groups.
        local.nl_groups = MONITOR_GROUPS;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            rtnl_log(LOG_ERR, "error calling bind on netlink socket (ns = %s, errno = %d)", name, errno);
            close(fd);
            fd = -1;
        }
        // Runs whether or not the socket was made, so the thread always leaves in its own
        // namespace once setns into nsfd succeeded.
        if (setns(own, CLONE_NEWNET) != 0)
            rtnl_log(LOG_ERR, "error returning to the thread's namespace (errno = %d)", errno);
    }
    close(own);
    return fd;
}

// Takes nsfd; none (nsfd closed) on failure.
rtnl_ns_socket* openNsSocket(int nsfd, const char* name)
{
    // The record owns nsfd on success; nsfd is closed on every failure path.
    const int fd = eventSocketIn(nsfd, name);
    if (fd < 0) {
        close(nsfd);
        return nullptr;
    }
    auto* s = static_cast<rtnl_ns_socket*>(calloc(1, sizeof(rtnl_ns_socket)));
    if (!s) {
        rtnl_log(LOG_ERR, "error allocating memory: errno = %d", errno);
        close(fd);
        close(nsfd);
        return nullptr;
    }
    // Entry names may be longer than the record holds.
    snprintf(s->name, sizeof(s->name), "%.15s", name);
    s->fd = fd;
    s->nsfd = nsfd;
    return s;
}

std::pair<dev_t, ino_t> identityOf(int fd)
{
    // Device and inode identify a namespace file across different names; an fstat failure gives
    // {0, 0}.
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

bool append(rtnl_ns_socket* s)
{
    // Takes s: on failure it is closed here, so callers never free it.
    if (rtnl_list_append(&sockets, s, closeNsSocket) == 0)
        return true;
    closeNsSocket(s);
    return false;
}

// With the lock held: the starting namespace as "default", then every entry
// of /var/run/netns that is another namespace.
int rebuildNamespaces()
{
    // Every old socket closes before new ones open. currentNs is reset because reused descriptor
    // numbers could match a stale value.
    rtnl_list_free(sockets);
    sockets = nullptr;
    namespaceCount = 0;
    currentNs = -1;
    if (homeNs < 0)
        return -1;

    // Seeding with the home namespace makes a named entry for it a duplicate, so that entry is
    // skipped.
    std::set<std::pair<dev_t, ino_t>> seen {identityOf(homeNs)};
    // The record gets a copy of the descriptor, because openNsSocket takes the one it is given and
    // homeNs must stay open for monitor_run.
    const int home = fcntl(homeNs, F_DUPFD_CLOEXEC, 0);
    rtnl_ns_socket* own = home >= 0 ? openNsSocket(home, "default") : nullptr;
    // A failed default socket is only logged; the named namespaces are still tried.
    if (!own || !append(own))
        rtnl_log(LOG_ERR, "error creating namespace socket for default namespace");

    int count = 0;
    if (DIR* dir = opendir("/var/run/netns")) {
        while (const dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            const int nsfd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
            if (nsfd < 0) {
                rtnl_log(LOG_ERR, "error opening %s/%s\n", "/var/run/netns", entry->d_name);
                continue;
            }
            // One socket per namespace, however many names it has.
            if (!seen.insert(identityOf(nsfd)).second) {
                close(nsfd);
                continue;
            }
            rtnl_ns_socket* s = openNsSocket(nsfd, entry->d_name);
            if (!s || !append(s)) {
                rtnl_log(LOG_ERR, "error creating namespace socket for namespace %s", entry->d_name);
                continue;
            }
            // Only named namespaces are counted, never the default one.
            ++count;
        }
        closedir(dir);
    }
    if (count == 0)
        rtnl_log(LOG_WARNING, "No namespaces set up - Monitoring current namespace");
    namespaceCount = count;
    // Succeeds when any socket, default or named, was made.
    return sockets ? 0 : -1;
}

int eventTypeOf(int messageType)
{
    // Linear search of messageTypes; returns -1 for a type with no event.
    for (int i = 0; i < MONITOR_EVENT_TYPES; ++i)
        if (messageTypes[i] == messageType)
            return i;
    return -1;
}

bool validType(int eventType)
{
    if (eventType >= 0 && eventType < MONITOR_EVENT_TYPES)
        return true;
    rtnl_log(LOG_ERR, "Unknown event_type %d", eventType);
    return false;
}

// With the lock held: reads every waiting event of every socket, entering the
// socket's namespace first so that handlers resolve names where the event is.
void drainSockets()
{
    // One static buffer serves every socket and is used only with the lock held. It is aligned so
    // that a netlink header can be read at its start.
    alignas(nlmsghdr) static char buf[8192];
    for (rtnl_list* node = sockets; node; node = node->next) {
        auto* s = static_cast<rtnl_ns_socket*>(node->data);
        for (;;) {
            // The sockets are non-blocking, so recv returns -1 once a socket is empty and the loop
            // moves on to the next one.
            const ssize_t got = recv(s->fd, buf, sizeof(buf), 0);
            if (got <= 0)
                break;
            // setns runs only when this socket's namespace differs from the one last joined. If it
            // fails, currentNs is unchanged and the events are still dispatched in the previous
            // namespace.
            if (s->nsfd != currentNs) {
                if (setns(s->nsfd, CLONE_NEWNET) == 0)
                    currentNs = s->nsfd;
                else
                    rtnl_log(LOG_ERR, "setns error (ns_fd = %d, ns = %s, errno %d)", s->nsfd, s->name, errno);
            }
            // Handlers get the record's name: "default", or the namespace entry name cut to 15
            // characters.
            monitor_dispatch(buf, static_cast<int>(got), s->name);
        }
    }
}

} // namespace

int monitor_init(int verboseFlag)
{
    // Only records the verbose flag; always returns 0.
    verbose = verboseFlag;
    return 0;
}

int monitor_event_handler_add(int eventType, monitor_event_handler handler)
{
    std::lock_guard<std::mutex> guard(monitorLock());
    if (!validType(eventType))
        return -1;
    // Replaces any earlier handler of that type; a null handler disables it.
    handlers[eventType] = handler;
    return 0;
}

int monitor_event_handler_remove(int eventType)
{
    return monitor_event_handler_add(eventType, nullptr);
}

void monitor_dispatch(char* buf, int length, const char* name)
{
    int remaining = length;
    for (nlmsghdr* msg = reinterpret_cast<nlmsghdr*>(buf); rtnl_msg_ok(msg, remaining);
         msg = rtnl_msg_next(msg, &remaining)) {
        // Messages are walked with rtnl_msg_ok and rtnl_msg_next. Unknown types are logged and
        // skipped; known ones go to their handler, then to their printer when verbose is set.
        const int type = eventTypeOf(msg->nlmsg_type);
        if (type < 0) {
            rtnl_log(LOG_ERR, "Unknown netlink nlmsg_type %d\n", msg->nlmsg_type);
            continue;
        }
        if (handlers[type])
            handlers[type](msg, name);
        if (verbose)
            printers[type](msg);
    }
}

int monitor_run(std::atomic<int32_t>* stopFlag)
{
    running = 1;
    stopRequested = 0;
    // Opened before the lock is taken, so home is the namespace the calling thread is in when
    // monitor_run starts.
    const int home = openOwnNamespace();
    // With no home descriptor, homeNs is -1, rebuildNamespaces fails and the loop never runs, so
    // the result is -1.
    if (home < 0)
        rtnl_log(LOG_ERR, "error opening /proc/self/ns/net");
    bool empty;
    {
        std::lock_guard<std::mutex> guard(monitorLock());
        homeNs = home;
        empty = rebuildNamespaces() != 0;
    }
    int result = empty ? -1 : 0;
    while (!empty && !stopRequested && !(stopFlag && stopFlag->load())) {
        // Rebuilt each turn from the current list, so a refresh or reset between turns is picked
        // up. The lock is not held while polling, so those calls can run meanwhile.
        std::vector<pollfd> waiting;
        {
            std::lock_guard<std::mutex> guard(monitorLock());
            for (const rtnl_list* node = sockets; node; node = node->next)
                waiting.push_back({static_cast<const rtnl_ns_socket*>(node->data)->fd, POLLIN, 0});
        }
        // One second at most, so that a stop request is seen in time.
        const int rc = poll(waiting.data(), waiting.size(), 1000);
        // An interrupted poll just starts the next turn. An rc of 0 is the timeout, after which
        // the stop conditions are checked again.
        if (rc < 0 && errno != EINTR) {
            rtnl_log(LOG_ERR, "select error (rc = %d)", rc);
            result = -1;
            break;
        }
        if (rc > 0) {
            std::lock_guard<std::mutex> guard(monitorLock());
            drainSockets();
        }
    }
    {
        std::lock_guard<std::mutex> guard(monitorLock());
        // All sockets close under the lock, and running drops to 0 there too, so refresh and reset
        // do nothing after this point.
        rtnl_list_free(sockets);
        sockets = nullptr;
        homeNs = -1;
        running = 0;
    }
    if (home >= 0) {
        // drainSockets leaves the thread in the namespace it last joined, so the thread rejoins
        // home before returning.
        if (setns(home, CLONE_NEWNET) != 0)
            rtnl_log(LOG_ERR, "rtnl monitor - error joining default ns: %s", strerror(errno));
        close(home);
    }
    currentNs = -1;
    return result;
}

int monitor_stop()
{
    // Has effect only while running; monitor_run also clears stopRequested when it starts.
    if (running)
        stopRequested = 1;
    return 0;
}

int monitor_refresh_namespaces()
{
    std::lock_guard<std::mutex> guard(monitorLock());
    // Rebuilds only while running, because homeNs is -1 otherwise and a rebuild would fail.
    if (running)
        rebuildNamespaces();
    return 0;
}

int monitor_reset_namespaces()
{
    std::lock_guard<std::mutex> guard(monitorLock());
    if (!running)
        return 0;
    rtnl_list* kept = nullptr;
    for (rtnl_list* node = sockets; node;) {
        rtnl_list* next = node->next;
        auto* s = static_cast<rtnl_ns_socket*>(node->data);
        // The first record named "default" is kept, and every other node is detached and freed on
        // its own.
        if (!kept && strcmp(s->name, "default") == 0) {
            node->next = nullptr;
            kept = node;
        } else {
            // next is cut so that rtnl_list_free frees only this node.
            node->next = nullptr;
            rtnl_list_free(node);
        }
        node = next;
    }
    sockets = kept;
    // Only the default namespace remains, and it is not counted.
    namespaceCount = 0;
    currentNs = -1;
    return 0;
}

int monitor_namespace_count()
{
    return namespaceCount;
}
