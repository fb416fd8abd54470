// The state file a SIGUSR1 asks every io_worker for.
//
// The file lives at a fixed path and root writes it, so it is opened only in a
// directory nobody else can change, without following a link, and only when
// it is a plain file; and it prints indexes and counts, never the addresses
// of records.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datapath/io_threads.h"
#include "datapath/pkt_path.h"
#include "device/nk_bridge.h"

namespace {

int openStateDir()
{
    int dir = open(IO_WORKER_STATE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        nk_clog(BasicLog::WARNING, "%s: %s is writable by others, no state file written\n", "io_worker_write_state",
                IO_WORKER_STATE_DIR);
        close(dir);
        return -1;
    }
    return dir;
}

} // namespace

void io_worker_dump(const io_worker* w, FILE* out)
{
    fprintf(out, "io_worker %d\n", w->index);
    pkt_path_dump(w->path, out);
    fprintf(out, "  free_pkts %u/%u\n", PKTBUF_RING_LEN(&w->bufs.free_pkts), PKTBUF_RING_SIZE);
    fprintf(out, "  underlay_rx %u/%u\n", PKTBUF_RING_LEN(&w->underlay_rx), PKTBUF_RING_SIZE);
    fprintf(out, "  overlay_rx %u/%u\n", PKTBUF_RING_LEN(&w->overlay_rx), PKTBUF_RING_SIZE);
    fprintf(out, "  io_channels %d \n", w->set.count);
    for (int i = 0; i < w->set.count; ++i)
        fprintf(out, "  io_channel #%d %s %u/%u\n", i, w->set.channels[i].name ? w->set.channels[i].name : "",
                PKTBUF_RING_LEN(&w->set.tx[i]), PKTBUF_RING_SIZE);
}

int io_worker_write_state(const io_worker* w)
{
    int dir = openStateDir();
    if (dir < 0)
        return -1;
    char name[64];
    snprintf(name, sizeof name, "io_worker.%d.state", w->index);
    // O_NONBLOCK: a FIFO planted under the name must not stall the thread.
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int error = errno;
    close(dir);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
        nk_clog(BasicLog::WARNING, "%s: cannot write %s/%s: %s\n", "io_worker_write_state", IO_WORKER_STATE_DIR, name,
                fd < 0 ? strerror(error) : "not a plain file");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        return -1;
    }
    io_worker_dump(w, out);
    return fclose(out) == 0 ? 0 : -1;
}
