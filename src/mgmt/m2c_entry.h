#pragma once

// The management client's entry points that the daemon's start-up calls.

// Builds the service kind and initialises its features (nothing yet).
void m2c_init_features();
// The "hip mapclient" thread: runs the management client until the engine
// stops (for now it only waits for that).
void* m2c_app_thread(void* arg);
