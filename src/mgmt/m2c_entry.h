#pragma once

// The management client's entry points that the daemon's start-up calls.

class HipInstallable;
class M2Client;
class M2MsgHandler;

// Builds the service kind and initialises its features (once per process).
void m2c_init_features();
// The "hip mapclient" thread: waits for the device identity, starts the
// management client and supervises its connection once a second until
// m2c_app_thread_stop.
void* m2c_app_thread(void* arg);

HipInstallable* m2c_get_installable();
M2MsgHandler* m2c_get_msg_handler();
M2Client* m2c_get_client();
// Ends the thread's loop and wakes it; the caller then joins the thread.
void m2c_app_thread_stop();
// Asks the thread for one full reconnect.
void m2c_app_thread_reconnect();
