#pragma once

// The engine context of the hipd thread, handed to every engine function that
// sends or touches the netlink socket. Made zeroed by hipd_main and used by the
// hipd thread alone.

struct hipd_ctx {
    // hipd's output through the datapath (hip_datapath().output_open of the
    // start record): its packet source and its writer on the first writer
    // queue. None in tests that send nothing.
    void* output;
    // Route-netlink socket; -1 while closed.
    int netlink_fd;
};
