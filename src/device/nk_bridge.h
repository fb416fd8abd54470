#pragma once

#include <cstdint>

#include "common/BasicLog.h"

// The plain functions through which the procedural HIP engine and datapath
// reach the rest of the daemon: logging, paths, settings, device data and two
// mirrors of the engine's state. No failure crosses as an exception; texts
// returned "on the heap" are released with free or nk_free.

typedef struct nk_conf_handle nk_conf_handle;

extern "C" {

// ---- Logging (logger "idcore", source "c_nodrik_utils") ----

// Formats into 1024 bytes (longer texts are cut to 1023 characters), turns a
// leading newline into a tab and a trailing one into a blank, and logs the
// text. Nothing is formatted unless the "nkcommon" logger takes the level.
void nk_clog(const BasicLog::LogLevel* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The newline rewriting and the hand-over of nk_clog, on the caller's text.
void logger_nk_logCore(const BasicLog::LogLevel* level, char* text);
// nk_clog at a fixed level with a 4096-byte buffer (4095 characters).
void nk_clog_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nk_clog_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nk_clog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nk_clog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nk_clog_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nk_clog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nk_clog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 1 when the "nkcommon" logger takes the level.
int nk_log_enabled(const BasicLog::LogLevel* level);
// Starts the process's logging with the identity "idcore".
void nk_init_logging(void);

// ---- Paths and settings ----

// The path of the kind (0 config, 1 state, 2 run, 3 hip) and name, in the
// buffer, zero-filled behind; NULL, with the buffer untouched, when the path
// and its terminator do not fit.
char* nk_get_path(int kind, const char* name, char* buffer, unsigned size);
char* nk_get_tapmac_path(char* buffer, unsigned size);
// On the heap: the key's value in the application configuration file, empty
// when absent.
char* nk_get_app_config_value(const char* key);
int nk_set_app_config_value(const char* key, const char* value);
// The key=value lines of a file; NULL when it cannot be read.
nk_conf_handle* nk_conf_open(const char* path, char separator);
// Owned by the handle until nk_conf_close; NULL when absent.
const char* nk_conf_get(nk_conf_handle* handle, const char* key);
// Stores in the handle only; the file is not written.
int nk_conf_set(nk_conf_handle* handle, const char* key, const char* value);
void nk_conf_close(nk_conf_handle* handle);

// ---- Device data ----

char* nk_get_device_id(void);
void nk_reload_identity(void);
int nk_has_capability(const char* name);
void nk_free(void* text);

// ---- State mirrors ----

void nk_set_sleep_mode(void);
void nk_clear_sleep_mode(void);
int nk_is_sleep_mode(void);
// The engine's run state: 0 running, anything else stopping or stopped.
void nk_set_hip_state(int32_t state);
// 1 while the mirrored run state is 0 (also before the engine publishes one).
int nk_hip_running(void);
}

// Where the bridge hands a finished text once the "idcore" logger takes its
// level. A log record keeps only its first 599 bytes, so tests that need the
// whole text install their own sink; null restores the logger.
using NkLogSink = void (*)(const BasicLog::LogLevel* level, const char* text, const char* function);
void nk_set_log_sink(NkLogSink sink);
