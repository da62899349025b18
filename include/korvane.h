/*
 * libkorvane: drive a logic-analyser instrument server from C.
 *
 * Needs C11 (or C++11) and a platform with 64-bit pointers for the row
 * layouts checked below. Link with -lkorvane (pkg-config: korvane; CMake:
 * find_package(korvane), target korvane::korvane). KV_VERSION_MAJOR,
 * KV_VERSION_MINOR and KV_VERSION_PATCH give the version of this header;
 * before 1.0 a new minor version may change the interface, and the shared
 * object's name (libkorvane.so.0.MINOR) changes with it.
 *
 * Conventions shared by every function:
 * - Texts passed in are NUL-terminated UTF-8, borrowed for the call only.
 * - Texts returned (char *) belong to the caller, who releases them with
 *   kv_string_free. Texts inside row batches belong to the batch.
 * - Structured arguments and results are compact JSON texts; a NULL JSON
 *   argument stands for its default value.
 * - Time-outs are seconds in a double; negative, -0.0 and NaN mean zero, and
 *   values too large for any clock (including +infinity) mean no limit.
 * - On failure a function returns its failure value and stores a message for
 *   the calling thread, read with kv_last_error. Every function clears that
 *   message on entry, except kv_last_error, kv_string_free,
 *   kv_protocol_version and the release functions, so after a successful call
 *   kv_last_error returns NULL.
 * - No function lets a fault escape into the caller: each returns normally or
 *   the process ends.
 *
 * Errors. Each function's comment names the kinds of failure it can give;
 * the message of each kind, and the kv_status that functions returning one
 * give for it, are:
 * - argument: "the server handle was NULL", "the workspace handle was NULL",
 *   "a required string argument was NULL", "a string argument was not
 *   UTF-8", or a JSON argument that does not read (the message says where
 *   and why). KV_ERR_ARGUMENT. Nothing is sent.
 * - connect: "the websocket failed: ..." (no server at the address, a URL
 *   that is not ws://HOST[:PORT][/PATH], a refused upgrade), "the server
 *   speaks protocol N, this client speaks 8. ..." or "could not start a
 *   runtime: ...". Only the connect functions give these.
 * - timeout: "timed out waiting for ..." naming what was awaited.
 *   KV_ERR_TIMEOUT.
 * - closed: "the connection closed: ..." — the server closed it, or it was
 *   closed before the request could be sent. KV_ERR_CLOSED.
 * - server: the server's own error answer, "MESSAGE (CODE)", or "the
 *   workspace is busy: ...". KV_ERR_REFUSED.
 * - failed: "the operation failed: ..." (for example a save that the server
 *   reports as failed) or "could not read the message: ..." (an answer that
 *   does not have the expected shape). KV_ERR_FAILED.
 * - state: a getter with nothing to report, such as "this workspace has
 *   never been saved"; named where it applies.
 *
 * Threads. The library runs threads of its own: each connection has a run
 * time whose worker threads read and write its socket, and each event
 * subscription adds one thread that calls its callback.
 * - Any handle may be used by any number of threads at once: one kv_server
 *   or kv_workspace shared by several threads needs no lock of the caller's.
 *   Each blocking call waits for its own answer, and no lock is held while
 *   it waits, so a slow call on one thread does not hold up the others.
 * - Releasing is the exception: a handle is released once, by one thread,
 *   when no other thread uses it any more (kv_server_disconnect,
 *   kv_workspace_free and the other release functions). Row batches are
 *   read-only and may be read from several threads until released.
 * - The last error (kv_last_error) belongs to the calling thread: another
 *   thread's calls never change it.
 * - Calls marked "Blocks" wait on the calling thread, at most for their
 *   time-out; calls marked "never blocks" only read the connection's cache
 *   or queue a message.
 * - A kv_event_callback runs on its subscription's thread, outside the run
 *   time, one event at a time. It may call any library function, blocking
 *   ones included, except kv_events_unsubscribe for its own subscription,
 *   which would wait for the thread that makes the call. Events of that
 *   subscription wait while the callback runs.
 * - No function may be called from a signal handler.
 */
#ifndef KORVANE_H
#define KORVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "korvane_version.h"

/* Marks the exported functions; a caller may define it beforehand, for
 * example as nothing. */
#ifndef KV_API
#if defined(__GNUC__)
#define KV_API __attribute__((visibility("default")))
#else
#define KV_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#define KV_NOEXCEPT noexcept
#else
#define KV_NOEXCEPT
#endif

/* Opaque handles. NULL is never a valid handle. */
typedef struct kv_server kv_server;
typedef struct kv_workspace kv_workspace;
typedef struct kv_subscription kv_subscription;

/* Opaque row batches. */
typedef struct kv_packets kv_packets;
typedef struct kv_items kv_items;
typedef struct kv_markers kv_markers;
typedef struct kv_measures kv_measures;
typedef struct kv_hex kv_hex;

/* The result of calls that report only success or the kind of failure. */
typedef int32_t kv_status;
#define KV_OK ((kv_status)0)
/* A NULL handle, a NULL or non-UTF-8 text, or a JSON argument refused. */
#define KV_ERR_ARGUMENT ((kv_status)1)
/* The server answered with an error, was busy, or refused the capture. */
#define KV_ERR_REFUSED ((kv_status)2)
/* The connection is closed. */
#define KV_ERR_CLOSED ((kv_status)3)
/* A wait or an answer timed out. */
#define KV_ERR_TIMEOUT ((kv_status)4)
/* Any other failure. */
#define KV_ERR_FAILED ((kv_status)5)

/*
 * Called on a subscription's own thread for every event: the event as a
 * compact JSON text, valid only during the call, and the user pointer given
 * at subscription, unchanged.
 */
typedef void (*kv_event_callback)(const char *event_json, void *user);

/* Fixed-layout rows copied out of batches into the caller's arrays (LP64). */

typedef struct kv_transition {
  int64_t sample;
  uint8_t level; /* the level byte exactly as the server sent it */
} kv_transition;

typedef struct kv_packet {
  uint32_t instance_id;
  uint8_t root; /* 0 or 1 */
  uint16_t channel;
  int64_t start;
  int64_t end;
  const char *title;
  const char *content;
  const char *title_bg;
  const char *content_bg;
} kv_packet;

typedef struct kv_item {
  uint32_t instance_id;
  uint16_t channel;
  int64_t start;
  int64_t end;
  uint8_t emphasis;
  const char *content;
} kv_item;

typedef struct kv_hex_byte {
  uint16_t channel;
  int64_t start;
  int64_t end;
  uint8_t byte;
} kv_hex_byte;

typedef struct kv_marker {
  uint32_t id;
  int64_t sample;
  uint8_t trigger; /* 0 or 1 */
  const char *label;
} kv_marker;

typedef struct kv_measure {
  uint32_t id;
  uint16_t channel;
  uint32_t marker_a;
  uint32_t marker_b;
  uint8_t time_precision;
  uint8_t freq_precision;
  uint8_t computing; /* 0 or 1 */
  uint64_t value_count;
  const char *kind;
} kv_measure;

typedef struct kv_measure_value {
  const char *kind;
  double value;
} kv_measure_value;

#if defined(__LP64__) || defined(_LP64)
#ifdef __cplusplus
#define KV_STATIC_ASSERT static_assert
#else
#define KV_STATIC_ASSERT _Static_assert
#endif
KV_STATIC_ASSERT(sizeof(kv_transition) == 16, "kv_transition layout");
KV_STATIC_ASSERT(offsetof(kv_transition, level) == 8, "kv_transition layout");

KV_STATIC_ASSERT(sizeof(kv_packet) == 56, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, root) == 4, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, channel) == 6, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, start) == 8, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, end) == 16, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, title) == 24, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, content) == 32, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, title_bg) == 40, "kv_packet layout");
KV_STATIC_ASSERT(offsetof(kv_packet, content_bg) == 48, "kv_packet layout");

KV_STATIC_ASSERT(sizeof(kv_item) == 40, "kv_item layout");
KV_STATIC_ASSERT(offsetof(kv_item, channel) == 4, "kv_item layout");
KV_STATIC_ASSERT(offsetof(kv_item, start) == 8, "kv_item layout");
KV_STATIC_ASSERT(offsetof(kv_item, end) == 16, "kv_item layout");
KV_STATIC_ASSERT(offsetof(kv_item, emphasis) == 24, "kv_item layout");
KV_STATIC_ASSERT(offsetof(kv_item, content) == 32, "kv_item layout");

KV_STATIC_ASSERT(sizeof(kv_hex_byte) == 32, "kv_hex_byte layout");
KV_STATIC_ASSERT(offsetof(kv_hex_byte, start) == 8, "kv_hex_byte layout");
KV_STATIC_ASSERT(offsetof(kv_hex_byte, end) == 16, "kv_hex_byte layout");
KV_STATIC_ASSERT(offsetof(kv_hex_byte, byte) == 24, "kv_hex_byte layout");

KV_STATIC_ASSERT(sizeof(kv_marker) == 32, "kv_marker layout");
KV_STATIC_ASSERT(offsetof(kv_marker, sample) == 8, "kv_marker layout");
KV_STATIC_ASSERT(offsetof(kv_marker, trigger) == 16, "kv_marker layout");
KV_STATIC_ASSERT(offsetof(kv_marker, label) == 24, "kv_marker layout");

KV_STATIC_ASSERT(sizeof(kv_measure) == 40, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, channel) == 4, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, marker_a) == 8, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, marker_b) == 12, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, time_precision) == 16, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, freq_precision) == 17, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, computing) == 18, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, value_count) == 24, "kv_measure layout");
KV_STATIC_ASSERT(offsetof(kv_measure, kind) == 32, "kv_measure layout");

KV_STATIC_ASSERT(sizeof(kv_measure_value) == 16, "kv_measure_value layout");
KV_STATIC_ASSERT(offsetof(kv_measure_value, value) == 8, "kv_measure_value layout");
#undef KV_STATIC_ASSERT
#endif

/* ---- errors and strings -------------------------------------------------- */

/*
 * The calling thread's last error message, or NULL when the thread's last
 * clearing call succeeded. The text stays the library's: do not pass it to
 * kv_string_free. It stays valid until this thread's next call that clears
 * or stores the message (every function but the non-clearing ones named
 * above), or until the thread ends. Never blocks; leaves the message as it is.
 */
KV_API const char *kv_last_error(void) KV_NOEXCEPT;

/*
 * Releases a text that the library returned to the caller. NULL is ignored.
 * The pointer must be exactly one the library returned and not yet released.
 * Never blocks; leaves the last error as it is.
 */
KV_API void kv_string_free(char *text) KV_NOEXCEPT;

/*
 * The protocol number this client speaks: 8. Never fails, never blocks;
 * leaves the last error as it is.
 */
KV_API uint32_t kv_protocol_version(void) KV_NOEXCEPT;

/* ---- server and connection ----------------------------------------------- */

/*
 * Connects to the server at url (a ws:// endpoint; NULL for the default,
 * ws://127.0.0.1:4911/) with a 30 s time-out and the protocol check on; see
 * kv_server_connect_with. Blocks until connected or failed.
 * Returns a new handle released with kv_server_disconnect, or NULL.
 * Errors: argument (url not UTF-8), connect, timeout, closed.
 */
KV_API kv_server *kv_server_connect(const char *url) KV_NOEXCEPT;

/*
 * Opens the WebSocket within timeout seconds, then waits as long again for
 * the server's greeting. With check true, a server whose protocol number is
 * not kv_protocol_version() is refused. The time-out is also the default
 * time-out of every request on this connection. url may be NULL for the
 * default endpoint. Blocks. Returns a new handle, each with its own run time,
 * released with kv_server_disconnect; NULL on failure (for example "timed
 * out waiting for the server's greeting").
 * Errors: argument (url not UTF-8), connect, timeout, closed.
 */
KV_API kv_server *kv_server_connect_with(const char *url, double timeout,
                                         bool check) KV_NOEXCEPT;

/*
 * Releases the handle; NULL is ignored. Workspaces opened through it stay
 * usable; the connection closes when the last handle sharing it is released
 * (which waits for the run time's threads to stop). Sends nothing; leaves the
 * last error as it is.
 */
KV_API void kv_server_disconnect(kv_server *server) KV_NOEXCEPT;

/*
 * Asks the server to load the workspace file at path (on the server's
 * machine) and waits up to 60 s for the new workspace, then up to 600 s for
 * the load to finish. Blocks. Returns a new workspace handle released with
 * kv_workspace_free, or NULL.
 * Errors: argument, closed, timeout, failed (the load reported as failed).
 */
KV_API kv_workspace *kv_server_open(kv_server *server, const char *path) KV_NOEXCEPT;

/*
 * Asks the server for a new workspace on the device (a key of
 * kv_server_devices) and waits up to 60 s for it. Blocks. Returns a new
 * workspace handle released with kv_workspace_free, or NULL.
 * Errors: argument, closed, timeout.
 */
KV_API kv_workspace *kv_server_create(kv_server *server, const char *device) KV_NOEXCEPT;

/*
 * Attaches to the workspace already open on the server under id and waits up
 * to 60 s for it. Blocks. Returns a new workspace handle released with
 * kv_workspace_free, or NULL.
 * Errors: argument, closed, timeout (also when no workspace has that id).
 */
KV_API kv_workspace *kv_server_attach(kv_server *server, uint64_t id) KV_NOEXCEPT;

/*
 * The devices the server offers, hardware first: a JSON array of objects
 * {"demo":bool,"key":text,"model":text,"name":text,"serial":text or null}.
 * Blocks for the answer. The caller frees the text with kv_string_free;
 * NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_server_devices(kv_server *server) KV_NOEXCEPT;

/*
 * The server's greeting: a JSON object {"commit":text,"date":text,
 * "protocol":number,"version":text}. Never blocks, sends nothing. The caller
 * frees the text with kv_string_free; NULL on failure.
 * Errors: argument.
 */
KV_API char *kv_server_info(kv_server *server) KV_NOEXCEPT;

/*
 * The workspaces open on the server: a JSON array of objects with
 * "workspace_id", "device", "device_name", "state", "last_sample",
 * "sample_rate", "requested_samples", "decoders", "clients", "capturing" in
 * that order. Blocks for the answer. The caller frees the text with
 * kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_server_workspaces(kv_server *server) KV_NOEXCEPT;

/*
 * The capabilities of a device: the server's answer as a JSON object, "type"
 * first, then the members of that kind of message. Blocks for the answer.
 * The caller frees the text with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_server_capabilities(kv_server *server, const char *device) KV_NOEXCEPT;

/*
 * The server's description of a workspace file at path: its whole answer,
 * "type" and "id" included, keys in ascending order. Blocks for the answer.
 * The caller frees the text with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server.
 */
KV_API char *kv_server_file_info(kv_server *server, const char *path) KV_NOEXCEPT;

/*
 * Asks the server itself to stop. Returns KV_OK once the request is queued,
 * whatever the server then does; never blocks. KV_ERR_CLOSED when the
 * connection is closed, KV_ERR_ARGUMENT for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_server_shutdown(kv_server *server) KV_NOEXCEPT;

/* ---- workspace ------------------------------------------------------------ */

/*
 * The getters below read the connection's cache of the latest server
 * messages, which all workspaces of one connection share: they never block
 * and send nothing.
 */

/* The workspace id, or 0 when none is known (also for a NULL handle).
 * Errors: argument.
 */
KV_API uint64_t kv_workspace_id(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The workspace's file path. The caller frees the text with kv_string_free;
 * NULL with "this workspace has never been saved" when no path is known.
 * Errors: argument, state.
 */
KV_API char *kv_workspace_path(kv_workspace *ws) KV_NOEXCEPT;

/* Whether the workspace has unsaved changes; false for a NULL handle.
 * Errors: argument.
 */
KV_API bool kv_workspace_dirty(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The device name, empty when none is known (no failure). The caller frees
 * the text with kv_string_free; NULL on failure.
 * Errors: argument.
 */
KV_API char *kv_workspace_device_name(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The device's channels: a JSON array of {"name","color","ch_label"} objects,
 * "[]" when none are known. The caller frees the text with kv_string_free;
 * NULL on failure.
 * Errors: argument.
 */
KV_API char *kv_workspace_channels(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The index (0 to 65535) of the first channel whose name, or else label,
 * equals name with ASCII letter case ignored; -1 when none does (the message
 * lists the channel names and ends with "(no_such_channel)").
 * Errors: argument; no such channel ("... (no_such_channel)").
 */
KV_API int32_t kv_workspace_channel(kv_workspace *ws, const char *name) KV_NOEXCEPT;

/*
 * The view state text. The caller frees the text with kv_string_free; NULL
 * with "this workspace carries no view state" when none is known.
 * Errors: argument, state.
 */
KV_API char *kv_workspace_ui_state(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Asks the server to close the workspace. Returns KV_OK once queued; never
 * blocks. The handle stays valid and must still be freed.
 * Errors: argument, closed.
 */
KV_API kv_status kv_workspace_close(kv_workspace *ws) KV_NOEXCEPT;

/* Replaces the view state, marking the workspace dirty if asked. KV_OK once
 * queued; never blocks.
 * Errors: argument, closed.
 */
KV_API kv_status kv_workspace_set_ui_state(kv_workspace *ws, const char *state,
                                           bool mark_dirty) KV_NOEXCEPT;

/* Attaches the device with the serial to the workspace. KV_OK once queued;
 * never blocks.
 * Errors: argument, closed.
 */
KV_API kv_status kv_workspace_attach_device(kv_workspace *ws,
                                            const char *serial) KV_NOEXCEPT;

/*
 * Asks the server to save the workspace at path (written by the server, on
 * its machine) and blocks up to timeout seconds for it to report the save
 * done. KV_OK on success; KV_ERR_TIMEOUT, or KV_ERR_FAILED with the server's
 * error text.
 * Errors: argument, closed, timeout, failed.
 */
KV_API kv_status kv_workspace_save(kv_workspace *ws, const char *path,
                                   double timeout) KV_NOEXCEPT;

/*
 * Asks the server to export CSV to path and blocks up to timeout seconds for
 * it to report the export done. options is a JSON object (or array of the
 * fields in this order) or NULL for every default: "source" ("samples",
 * "raw", "packets" or "hex"; default "samples"), "channels" (array of
 * channel numbers; default []), "instances" (array of decoder instance ids;
 * default []), "separator" (default ","), "decimal_comma" (default false),
 * "from_marker" and "to_marker" (marker ids or null; default null). Other
 * keys are refused. KV_ERR_ARGUMENT for options that do not read; otherwise
 * as kv_workspace_save.
 * Errors: argument (also options), closed, timeout, failed.
 */
KV_API kv_status kv_workspace_export_csv(kv_workspace *ws, const char *path,
                                         const char *options,
                                         double timeout) KV_NOEXCEPT;

/*
 * The server's device information: its whole answer as JSON, keys in
 * ascending order. Blocks up to 60 s for the answer. The caller frees the
 * text with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server.
 */
KV_API char *kv_workspace_device_info(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Asks the server to copy the workspace and blocks for its answer. Returns
 * the id of the copy (not opened), or 0: with a message on failure, without
 * one when the answer carried no usable id.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API uint64_t kv_workspace_duplicate(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Releases the handle; NULL is ignored. Sends nothing (close the workspace
 * first with kv_workspace_close to close it on the server). When it was the
 * last handle of its connection, the connection closes, which waits for the
 * run time's threads to stop. Leaves the last error as it is.
 */
KV_API void kv_workspace_free(kv_workspace *ws) KV_NOEXCEPT;

/* ---- capture ----------------------------------------------------------------- */

/* (end of capture) */

/* ---- trigger builders -------------------------------------------------------- */

/* (end of trigger builders) */

/* ---- signal data ------------------------------------------------------------- */

/* (end of signal data) */

/* ---- row batches ------------------------------------------------------------- */

/* (end of row batches) */

/* ---- markers ----------------------------------------------------------------- */

/* (end of markers) */

/* ---- measurements ------------------------------------------------------------ */

/* (end of measurements) */

/* ---- decoders ---------------------------------------------------------------- */

/* (end of decoders) */

/* ---- scripts ----------------------------------------------------------------- */

/* (end of scripts) */

/* ---- pattern generator ------------------------------------------------------- */

/* (end of pattern generator) */

/* ---- events ------------------------------------------------------------------ */

/* (end of events) */

#ifdef __cplusplus
}
#endif

#undef KV_NOEXCEPT

#endif /* KORVANE_H */
