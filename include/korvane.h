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
 * - server: the server's own error answer, "MESSAGE (CODE)", "the
 *   workspace is busy: ...", or "the capture was refused: ...".
 *   KV_ERR_REFUSED.
 * - failed: "the operation failed: ..." (for example a save that the server
 *   reports as failed), "could not read the message: ..." (an answer that
 *   does not have the expected shape), or the refusal text of a script or
 *   of a decoder or generator request, as it came. KV_ERR_FAILED.
 *
 * Each function's comment also says who owns what it returns and what it
 * returns on failure; "Errors: none" marks the functions that cannot fail.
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
 * - Each function's comment says whether it blocks and for how long at
 *   most. Calls that block wait on the calling thread; calls that never
 *   block only read the connection's cache, queue a message or work on
 *   memory. "The connection's time-out" is the time-out given to
 *   kv_server_connect_with (30 s for kv_server_connect).
 * - A kv_event_callback runs on its subscription's thread, outside the run
 *   time, one event at a time. It may call any library function, blocking
 *   ones included, and kv_events_unsubscribe for its own subscription too:
 *   that call detaches the subscription and returns at once, and the thread
 *   ends when the callback returns. Events of that subscription wait while
 *   the callback runs.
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
 * above), or until the thread ends.
 * Never blocks; leaves the message as it is. Returns NULL when there is no
 * message (that is no failure).
 * Errors: none.
 */
KV_API const char *kv_last_error(void) KV_NOEXCEPT;

/*
 * Releases a text that the library returned to the caller. NULL is ignored.
 * The pointer must be exactly one the library returned and not yet released.
 * Never blocks; leaves the last error as it is. Returns nothing.
 * Errors: none.
 */
KV_API void kv_string_free(char *text) KV_NOEXCEPT;

/*
 * The protocol number this client speaks: 8.
 * Never blocks, never fails; leaves the last error as it is.
 * Errors: none.
 */
KV_API uint32_t kv_protocol_version(void) KV_NOEXCEPT;

/* ---- server and connection ----------------------------------------------- */

/*
 * Connects to the server at url (a ws:// endpoint; NULL for the default,
 * ws://127.0.0.1:4911/) with a 30 s time-out and the protocol check on; see
 * kv_server_connect_with.
 * Blocks up to 30 s to open the WebSocket, then up to 30 s more for the
 * greeting. Returns a new handle that the caller releases with
 * kv_server_disconnect; NULL on failure.
 * Errors: argument (url not UTF-8), connect, timeout, closed.
 */
KV_API kv_server *kv_server_connect(const char *url) KV_NOEXCEPT;

/*
 * Opens the WebSocket within timeout seconds, then waits as long again for
 * the server's greeting. With check true, a server whose protocol number is
 * not kv_protocol_version() is refused. The time-out is also the default
 * time-out of every request on this connection ("the connection's
 * time-out" in the comments below). url may be NULL for the default
 * endpoint.
 * Blocks up to twice timeout. Returns a new handle, each with its own run
 * time, that the caller releases with kv_server_disconnect; NULL on failure
 * (for example "timed out waiting for the server's greeting").
 * Errors: argument (url not UTF-8), connect, timeout, closed.
 */
KV_API kv_server *kv_server_connect_with(const char *url, double timeout,
                                         bool check) KV_NOEXCEPT;

/*
 * Releases the handle; NULL is ignored. Workspaces opened through it stay
 * usable; the connection closes when the last handle sharing it is released.
 * Sends nothing; leaves the last error as it is. Blocks only when it closes
 * the connection, until the closing handshake ends and the run time's
 * threads have stopped (a bounded wait). Returns nothing.
 * Errors: none.
 */
KV_API void kv_server_disconnect(kv_server *server) KV_NOEXCEPT;

/*
 * Asks the server to load the workspace file at path (on the server's
 * machine), waits for the server to announce a workspace after the request,
 * then for the load to finish.
 * Blocks up to 60 s for the workspace, then up to 600 s for the load.
 * Returns a new workspace handle that the caller releases with
 * kv_workspace_free; NULL on failure.
 * Errors: argument (path NULL or not UTF-8), closed, timeout, failed (the load
 * reported as failed, with the server's text).
 */
KV_API kv_workspace *kv_server_open(kv_server *server, const char *path) KV_NOEXCEPT;

/*
 * Asks the server for a new workspace on the device (a key of
 * kv_server_devices) and waits for the server to announce a workspace after
 * the request.
 * Blocks up to 60 s. Returns a new workspace handle that the caller releases
 * with kv_workspace_free; NULL on failure.
 * Errors: argument (device NULL or not UTF-8), closed, timeout.
 */
KV_API kv_workspace *kv_server_create(kv_server *server, const char *device) KV_NOEXCEPT;

/*
 * Attaches to the workspace already open on the server under id: asks the
 * server to open it and waits for the server to announce that workspace.
 * Blocks up to 60 s. Returns a new workspace handle that the caller releases
 * with kv_workspace_free; NULL on failure.
 * Errors: argument (NULL handle), closed, timeout (the server announced no
 * workspace with that id within 60 s).
 */
KV_API kv_workspace *kv_server_attach(kv_server *server, uint64_t id) KV_NOEXCEPT;

/*
 * The devices the server offers, hardware first: a JSON array of objects
 * {"demo":bool,"key":text,"model":text,"name":text,"serial":text or null}.
 * Blocks for the answer, up to the connection's time-out. Returns a new text
 * that the caller frees with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_server_devices(kv_server *server) KV_NOEXCEPT;

/*
 * The server's greeting: a JSON object {"commit":text,"date":text,
 * "protocol":number,"version":text}.
 * Never blocks, sends nothing. Returns a new text that the caller frees with
 * kv_string_free; NULL on failure.
 * Errors: argument.
 */
KV_API char *kv_server_info(kv_server *server) KV_NOEXCEPT;

/*
 * The workspaces open on the server: a JSON array of objects with
 * "workspace_id", "device", "device_name", "state", "last_sample",
 * "sample_rate", "requested_samples", "decoders", "clients", "capturing" in
 * that order.
 * Blocks for the answer, up to the connection's time-out. Returns a new text
 * that the caller frees with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_server_workspaces(kv_server *server) KV_NOEXCEPT;

/*
 * The capabilities of a device: the server's answer as a JSON object, "type"
 * first, then the members of that kind of message.
 * Blocks for the answer, up to the connection's time-out. Returns a new text
 * that the caller frees with kv_string_free; NULL on failure.
 * Errors: argument (device NULL or not UTF-8), closed, timeout, server,
 * failed.
 */
KV_API char *kv_server_capabilities(kv_server *server, const char *device) KV_NOEXCEPT;

/*
 * The server's description of a workspace file at path: its whole answer,
 * "type" and "id" included, keys in ascending order.
 * Blocks for the answer, up to the connection's time-out. Returns a new text
 * that the caller frees with kv_string_free; NULL on failure.
 * Errors: argument (path NULL or not UTF-8), closed, timeout, server.
 */
KV_API char *kv_server_file_info(kv_server *server, const char *path) KV_NOEXCEPT;

/*
 * Asks the server itself to stop.
 * Never blocks: returns KV_OK once the request is queued, whatever the server
 * then does; KV_ERR_ARGUMENT for a NULL handle, KV_ERR_CLOSED when the
 * connection is closed.
 * Errors: argument, closed.
 */
KV_API kv_status kv_server_shutdown(kv_server *server) KV_NOEXCEPT;

/* ---- workspace ------------------------------------------------------------ */

/*
 * The getters below read the connection's cache of the latest server
 * messages, which all workspaces of one connection share: they never block
 * and send nothing.
 */

/*
 * The workspace id, or 0 when none is known.
 * Never blocks (reads the cache). Returns 0 on failure too.
 * Errors: argument.
 */
KV_API uint64_t kv_workspace_id(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The workspace's file path.
 * Never blocks (reads the cache). Returns a new text that the caller frees
 * with kv_string_free; NULL with "this workspace has never been saved" when no
 * path is known.
 * Errors: argument, state.
 */
KV_API char *kv_workspace_path(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Whether the workspace has unsaved changes.
 * Never blocks (reads the cache). Returns false on failure too.
 * Errors: argument.
 */
KV_API bool kv_workspace_dirty(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The device name, empty when none is known (no failure).
 * Never blocks (reads the cache). Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument.
 */
KV_API char *kv_workspace_device_name(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The device's channels: a JSON array of {"name","color","ch_label"}
 * objects, "[]" when none are known.
 * Never blocks (reads the cache). Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument.
 */
KV_API char *kv_workspace_channels(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The index (0 to 65535) of the first channel whose name, or else label,
 * equals name with ASCII letter case ignored.
 * Never blocks (reads the cache). Returns -1 on failure, also when no channel
 * matches (the message lists the channel names and ends with
 * "(no_such_channel)").
 * Errors: argument (name NULL or not UTF-8); no such channel
 * ("... (no_such_channel)").
 */
KV_API int32_t kv_workspace_channel(kv_workspace *ws, const char *name) KV_NOEXCEPT;

/*
 * The view state text.
 * Never blocks (reads the cache). Returns a new text that the caller frees
 * with kv_string_free; NULL with "this workspace carries no view state" when
 * none is known.
 * Errors: argument, state.
 */
KV_API char *kv_workspace_ui_state(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Asks the server to close the workspace. The handle stays valid and must
 * still be freed.
 * Never blocks: returns KV_OK once queued; KV_ERR_ARGUMENT or KV_ERR_CLOSED.
 * Errors: argument, closed.
 */
KV_API kv_status kv_workspace_close(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Replaces the view state, marking the workspace dirty if asked.
 * Never blocks: returns KV_OK once queued; KV_ERR_ARGUMENT (NULL handle, state
 * NULL or not UTF-8) or KV_ERR_CLOSED.
 * Errors: argument, closed.
 */
KV_API kv_status kv_workspace_set_ui_state(kv_workspace *ws, const char *state,
                                           bool mark_dirty) KV_NOEXCEPT;

/*
 * Attaches the device with the serial to the workspace.
 * Never blocks: returns KV_OK once queued; KV_ERR_ARGUMENT (NULL handle,
 * serial NULL or not UTF-8) or KV_ERR_CLOSED.
 * Errors: argument, closed.
 */
KV_API kv_status kv_workspace_attach_device(kv_workspace *ws,
                                            const char *serial) KV_NOEXCEPT;

/*
 * Asks the server to save the workspace at path (written by the server, on
 * its machine) and waits for this save's own completion report: the first
 * "io_done" of op "save" that arrives after the request, never one left from
 * an earlier save.
 * Blocks up to timeout seconds. Returns KV_OK on success; KV_ERR_ARGUMENT,
 * KV_ERR_CLOSED, KV_ERR_TIMEOUT, or KV_ERR_FAILED with the server's error
 * text.
 * Errors: argument (path NULL or not UTF-8), closed, timeout, failed.
 */
KV_API kv_status kv_workspace_save(kv_workspace *ws, const char *path,
                                   double timeout) KV_NOEXCEPT;

/*
 * Asks the server to export CSV to path and waits for this export's own
 * completion report: the first "io_done" of op "export" that arrives after the
 * request, never one left from an earlier export. options is a JSON object
 * (or array of the fields in this order) or NULL for every default: "source"
 * ("samples", "raw", "packets" or "hex"; default "samples"; another text
 * fails with KV_ERR_FAILED before anything is sent), "channels" (array of
 * channel numbers; default []), "instances" (array of decoder instance ids;
 * default []), "separator" (default ","), "decimal_comma" (default false),
 * "from_marker" and "to_marker" (marker ids or null; default null). Other
 * keys are refused.
 * Blocks up to timeout seconds. Returns KV_OK on success; KV_ERR_ARGUMENT for
 * options that do not read; otherwise as kv_workspace_save.
 * Errors: argument (also options), closed, timeout, failed.
 */
KV_API kv_status kv_workspace_export_csv(kv_workspace *ws, const char *path,
                                         const char *options,
                                         double timeout) KV_NOEXCEPT;

/*
 * The server's device information: its whole answer as JSON, keys in
 * ascending order.
 * Blocks for the answer, up to 60 s whatever the connection's time-out.
 * Returns a new text that the caller frees with kv_string_free; NULL on
 * failure.
 * Errors: argument, closed, timeout, server.
 */
KV_API char *kv_workspace_device_info(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Asks the server to copy the workspace. Returns the id of the copy (not
 * opened).
 * Blocks for the answer, up to the connection's time-out. Returns 0 on
 * failure, with a message, and 0 without one when the answer carried no
 * usable id.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API uint64_t kv_workspace_duplicate(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Releases the handle; NULL is ignored. Sends nothing (close the workspace
 * first with kv_workspace_close to close it on the server). Leaves the last
 * error as it is. Blocks only when it was the last handle of its connection:
 * the connection closes, which waits for the closing handshake and the run
 * time's threads (a bounded wait). Returns nothing.
 * Errors: none.
 */
KV_API void kv_workspace_free(kv_workspace *ws) KV_NOEXCEPT;

/* ---- capture ----------------------------------------------------------------- */

/*
 * The capture request taken by kv_capture_run and kv_capture_start is a JSON
 * object (or an array of the fields in this order), or NULL for a start with
 * every option left to the server: "samples" (integer), "sample_rate"
 * (non-negative integer), "trigger" (a text made by the kv_trigger_
 * functions, as a JSON value), "mode" (text), "logic_levels" (array of
 * numbers), "pulls" and "probes" (arrays of texts), "industrial" (array of
 * {"enabled":bool,"termination":text}), "state_clock_channel" (0 to 65535)
 * and "state_edge" (text). null leaves an option out; other keys are
 * refused. A text that does not read gives "the capture request was not
 * valid JSON: " and the reader's message.
 *
 * The getters below read the connection's cache of the latest server
 * messages: they never block and send nothing.
 */

/*
 * Starts a capture (request as described above, NULL for the server's
 * settings), waits until the server reports it running, then until it
 * reports it finished. A capture that does not finish in time is not stopped
 * (see kv_capture_stop).
 * Blocks up to min(timeout, 30) seconds for the start, then up to timeout
 * seconds more for the finish. Returns the capture's last sample number; -1
 * on failure: "the capture was refused: ..." (the server refused this
 * start), "timed out waiting for the capture to start" or "... to finish",
 * "the connection closed: ..." (also when the server goes during the wait),
 * or an argument message (nothing is sent then; a trigger position that is
 * not finite gives "the capture request was not valid: the trigger position
 * was not finite").
 * Errors: argument (also the request and a trigger position that is not
 * finite), server (the capture refused), timeout, closed.
 */
KV_API int64_t kv_capture_run(kv_workspace *ws, const char *request,
                              double timeout) KV_NOEXCEPT;

/*
 * Asks the server to start a capture and returns at once; a refusal arrives
 * later, for kv_capture_wait to report.
 * Never blocks: returns KV_OK once queued; KV_ERR_ARGUMENT for a NULL handle,
 * a request that does not read or a trigger whose position is not finite
 * (nothing is sent then), KV_ERR_CLOSED when the connection is closed.
 * Errors: argument (also the request), closed.
 */
KV_API kv_status kv_capture_start(kv_workspace *ws, const char *request) KV_NOEXCEPT;

/*
 * Asks the server to stop the capture.
 * Never blocks: returns KV_OK once queued; KV_ERR_ARGUMENT for a NULL handle,
 * KV_ERR_CLOSED when the connection is closed.
 * Errors: argument, closed.
 */
KV_API kv_status kv_capture_stop(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Waits for the capture started by the last kv_capture_start on this
 * workspace to finish (without one, for the server to report a finished
 * capture, which may already be the case). Sends nothing.
 * Blocks up to timeout seconds. Returns its last sample number; -1 on failure,
 * with the messages of kv_capture_run.
 * Errors: argument, server (the capture refused), timeout, closed.
 */
KV_API int64_t kv_capture_wait(kv_workspace *ws, double timeout) KV_NOEXCEPT;

/*
 * The capture state as the server last reported it ("idle" before any).
 * Never blocks (reads the cache). Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument.
 */
KV_API char *kv_capture_state(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Whether the capture state is a running one ("purging", "sampling",
 * "preparing", "pretrigger", "configuring", "waiting_trigger").
 * Never blocks (reads the cache). Returns false on failure too.
 * Errors: argument.
 */
KV_API bool kv_capture_running(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The latest capture configuration the server reported, as JSON: "type"
 * ("capture_config") first, then "sample_rate", "requested_samples", "mode",
 * "state_clock_channel", "state_edge", "logic_levels", "industrial",
 * "pulls", "probes", "trigger", "trigger_count", "edited_channels".
 * Never blocks (reads the cache). Returns a new text that the caller frees
 * with kv_string_free; NULL on failure, with "no capture has been configured
 * yet" when none (readable) has arrived.
 * Errors: argument, state.
 */
KV_API char *kv_capture_config(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Samples per second; 0 when unknown (no message stored then).
 * Never blocks (reads the cache). Returns 0 on failure too.
 * Errors: argument.
 */
KV_API uint64_t kv_capture_sample_rate(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The trigger count; 0 when unknown (no message stored then).
 * Never blocks (reads the cache). Returns 0 on failure too.
 * Errors: argument.
 */
KV_API uint32_t kv_capture_trigger_count(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The last sample number; -1 when unknown (no message stored then).
 * Never blocks (reads the cache). Returns -1 on failure too.
 * Errors: argument.
 */
KV_API int64_t kv_capture_last_sample(kv_workspace *ws) KV_NOEXCEPT;

/*
 * samples in seconds at the current sample rate; 0.0 when the rate is
 * unknown (no message stored then).
 * Never blocks (reads the cache). Returns 0.0 on failure too.
 * Errors: argument.
 */
KV_API double kv_capture_seconds(kv_workspace *ws, int64_t samples) KV_NOEXCEPT;

/* (end of capture) */

/* ---- trigger builders -------------------------------------------------------- */

/*
 * Each builder returns the JSON text of a trigger, to be put unchanged under
 * "trigger" in a capture request, or combined with kv_trigger_sequence. The
 * caller frees the text with kv_string_free; NULL on failure with the
 * message stored. They talk to no server, take no handle and never block.
 *
 * position is the share of the capture placed before the trigger, kept
 * within 0.0 to 0.9 (not a number: "the trigger position was not a
 * number"). mode is "single", "normal" or NULL for "single"; another text
 * gives "a trigger mode is \"single\" or \"normal\", not \"...\"". The
 * result's second definition is of kind "none", combined by "a_or_b".
 * Texts: NULL gives "a required string argument was NULL", bytes that are not
 * UTF-8 "a string argument was not UTF-8".
 */

/*
 * A "rising" or "falling" edge on the channel; another edge text gives
 * "an edge is \"rising\" or \"falling\", not \"...\"".
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument (edge, position, mode).
 */
KV_API char *kv_trigger_edge(uint16_t channel, const char *edge, double position,
                             const char *mode) KV_NOEXCEPT;

/*
 * A pulse on the channel, of the polarity (passed on unchecked) and with a
 * width between min_width and max_width, in the server's unit; a negative
 * width means no limit.
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument (polarity, position, mode).
 */
KV_API char *kv_trigger_pulse(uint16_t channel, const char *polarity, double min_width,
                              double max_width, double position,
                              const char *mode) KV_NOEXCEPT;

/*
 * A logic condition over count channel entries, copied as given (NULL with a
 * count of 0 is an empty list; NULL with another count gives "the channel
 * list was NULL").
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument (channels, position, mode).
 */
KV_API char *kv_trigger_logic(const uint16_t *channels, size_t count, double position,
                              const char *mode) KV_NOEXCEPT;

/*
 * The external trigger input with the edge and impedance texts, passed on
 * unchecked. When both texts are refused, the impedance's message is kept.
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument (edge, impedance, position, mode).
 */
KV_API char *kv_trigger_external(const char *edge, const char *impedance, double position,
                                 const char *mode) KV_NOEXCEPT;

/*
 * A stepped trigger: steps is a JSON array of steps, each
 * {"cells":[text,...],"t_min":number or null,"t_max":number or null} (or an
 * array of those three), or NULL for none. A text that does not read gives
 * "the steps was not valid JSON: " and the reader's message.
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument (steps, position, mode).
 */
KV_API char *kv_trigger_steps(const char *steps, double position,
                              const char *mode) KV_NOEXCEPT;

/*
 * Capture at once, without waiting for a condition: position 0, "single".
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free; NULL only if the text cannot be handed out.
 * Errors: none in practice.
 */
KV_API char *kv_trigger_immediate(void) KV_NOEXCEPT;

/*
 * a's first definition combined with b's first definition by order:
 * "a_or_b", "a_then_b", "b_then_a" or "a_and_b" (another text gives "an order
 * is one of a_or_b, a_then_b, b_then_a, a_and_b, not \"...\"", before a and
 * b are read). a and b are texts made by these builders; a text that does
 * not read gives "a trigger was not one this library built: " and the
 * reader's message (b's when both fail). The result has a's position and
 * the mode "single".
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument (a, b, order).
 */
KV_API char *kv_trigger_sequence(const char *a, const char *b, const char *order) KV_NOEXCEPT;

/* (end of trigger builders) */

/* ---- signal data ------------------------------------------------------------- */

/*
 * These functions block the calling thread until the server answers (each
 * request within the connection's time-out), and fail with the status or
 * value given below and a message for kv_last_error: "the workspace handle
 * was NULL" for a NULL handle, or the message of what failed (the connection
 * closed, a time-out, the server's error or busy answer, a wrong kind of
 * answer).
 */

/*
 * Asks the server to estimate the baud rate on the channel. Writes the
 * estimate to *real and the nearest standard rate to *nearest, each only when
 * its pointer is not NULL (a value the server left out is 0.0).
 * Blocks for the answer, up to the connection's time-out. Returns KV_OK; on
 * failure KV_ERR_ARGUMENT (NULL handle), KV_ERR_CLOSED, KV_ERR_TIMEOUT,
 * KV_ERR_REFUSED or KV_ERR_FAILED, and writes nothing.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API kv_status kv_data_detect_baud(kv_workspace *ws, uint16_t channel, double *real,
                                     double *nearest) KV_NOEXCEPT;

/*
 * The edges of the channel from sample `from` up to `to` (a negative `to`
 * means the end of the captured data as last announced by the server),
 * fetched in pages of 200000. The first page's rows are all kept, whatever
 * their sample, so the first row is the level at or before `from`: a server
 * commonly gives the level in force at `from` at the sample of the edge that
 * set it, which may lie before `from`. Later pages add only the edges past
 * the previous page's last. Writes the first edges, in order, to out[0]
 * onward (only the sample and level fields of each row) and returns how many
 * it wrote: at most capacity, so a result equal to capacity may mean that
 * edges were left out. No page is asked for once capacity edges are held; a
 * capacity of 0 still asks for one page (out may then be NULL) and returns 0.
 * from >= to (to >= 0) returns 0 without asking.
 * Blocks for every page it asks for, each up to the connection's time-out.
 * Returns -1 on failure, with "the output buffer was NULL" when out is NULL
 * and capacity is not 0 (nothing sent); no row is written then.
 * Errors: argument (also out), closed, timeout, server, failed.
 */
KV_API int64_t kv_data_transitions(kv_workspace *ws, uint16_t channel, int64_t from, int64_t to,
                                   kv_transition *out, size_t capacity) KV_NOEXCEPT;

/*
 * The level (0 to 255, the byte as the server sent it) of the channel at the
 * sample.
 * Blocks for the answer, up to the connection's time-out. Returns -1 on
 * failure, and -1 with no message (kv_last_error NULL) when the server
 * reported no edge.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API int32_t kv_data_level_at(kv_workspace *ws, uint16_t channel, int64_t sample) KV_NOEXCEPT;

/*
 * The sample of the channel's next edge after `from` (as the server counts
 * it).
 * Blocks for the answer, up to the connection's time-out. Returns -1 on
 * failure, and -1 with no message when there is none.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API int64_t kv_data_next_edge(kv_workspace *ws, uint16_t channel, int64_t from) KV_NOEXCEPT;

/*
 * The sample of the channel's last edge before `from` (as the server counts
 * it).
 * Blocks for the answer, up to the connection's time-out. Returns -1 on
 * failure, and -1 with no message when there is none.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API int64_t kv_data_previous_edge(kv_workspace *ws, uint16_t channel,
                                     int64_t from) KV_NOEXCEPT;

/*
 * Searches the merged hex view for the pattern_len bytes at pattern (pattern
 * may be NULL when pattern_len is 0), from the byte index `from`, forwards or
 * backwards, leaving out the decoder instances of `hidden` (a JSON array of
 * instance ids, or NULL for none). Returns the index of the match.
 * Blocks for the answer, up to the connection's time-out. Returns -1 with no
 * message when there is no match; -1 on failure, with "the pattern was NULL",
 * "the hidden instances was not valid JSON: ..." (both before anything is
 * sent), or "the match index N does not fit a signed 64-bit number".
 * Errors: argument (also pattern, hidden), closed, timeout, server, failed.
 */
KV_API int64_t kv_data_find_hex(kv_workspace *ws, const uint8_t *pattern, size_t pattern_len,
                                uint64_t from, bool backwards, const char *hidden) KV_NOEXCEPT;

/*
 * The packet groups under the filter (a JSON object with any of "title",
 * "content", "sources", "channels", "from", "to", "dur_min", "dur_max", or
 * NULL for none), as a JSON array of {"instance_id","start","children"}
 * objects.
 * Blocks for the answer, up to the connection's time-out. Returns a new text
 * that the caller frees with kv_string_free; NULL on failure, with "the
 * filter was not valid JSON: ..." for a filter that does not read.
 * Errors: argument (also filter), closed, timeout, server, failed.
 */
KV_API char *kv_data_packet_groups(kv_workspace *ws, const char *filter) KV_NOEXCEPT;

/* (end of signal data) */

/* ---- row batches ------------------------------------------------------------- */

/*
 * A read function runs one query to completion (every page of it; blocks
 * the calling thread) and returns a new batch owning all its rows, released
 * with the family's free function; NULL on failure, with "the workspace
 * handle was NULL", a JSON argument's message ("the filter was not valid
 * JSON: ...", "the hidden instances was not valid JSON: ..."; nothing is
 * sent then) or the message of what failed. Filters are JSON objects as for
 * kv_data_packet_groups; hidden instances JSON arrays of decoder instance
 * ids; NULL stands for none.
 *
 * The other batch functions never block. count returns the number of rows (0
 * for a NULL batch, with no message). copy writes rows start, start + 1, ...
 * into out and returns how many: the smaller of capacity and the rows left
 * (0 when start is at or past the end); -1 with "the packet batch was NULL"
 * (or item, hex) or "the output buffer was NULL" (out NULL, capacity not 0).
 * Texts of copied rows point into the batch, cut at their first NUL byte, and
 * stay valid until the batch is freed; do not free them. free releases the
 * batch; NULL is ignored and the last error is left as it is. A batch never
 * changes once made: count and copy may run on any thread, not during free.
 */

/*
 * Packet rows under the filter (see kv_data_packet_groups; NULL for none), in
 * the order the server sent them.
 * Blocks until every page has arrived, each up to the connection's time-out.
 * Returns a new batch that the caller releases with kv_packets_free; NULL on
 * failure.
 * Errors: argument (also filter), closed, timeout, server, failed.
 */
KV_API kv_packets *kv_packets_read(kv_workspace *ws, const char *filter) KV_NOEXCEPT;

/*
 * The number of rows of the batch; 0 for a NULL batch (no message).
 * Never blocks. Never fails.
 * Errors: none.
 */
KV_API size_t kv_packets_count(const kv_packets *batch) KV_NOEXCEPT;

/*
 * Copies rows start, start + 1, ... into out, writing the fields one by one
 * (the padding of out's rows keeps its bytes). Texts point into the batch.
 * Never blocks. Returns how many rows it copied; -1 on failure.
 * Errors: argument ("the packet batch was NULL", "the output buffer was
 * NULL").
 */
KV_API intptr_t kv_packets_copy(const kv_packets *batch, size_t start, kv_packet *out,
                                size_t capacity) KV_NOEXCEPT;

/*
 * Releases the batch and its texts; NULL is ignored. Leaves the last error as
 * it is.
 * Never blocks. Returns nothing.
 * Errors: none.
 */
KV_API void kv_packets_free(kv_packets *batch) KV_NOEXCEPT;

/*
 * Item rows under the filter, without the decoder instances of hidden. The
 * filter is read first; when it fails, hidden is not read.
 * Blocks until every page has arrived, each up to the connection's time-out.
 * Returns a new batch that the caller releases with kv_items_free; NULL on
 * failure.
 * Errors: argument (also filter, hidden), closed, timeout, server, failed.
 */
KV_API kv_items *kv_items_read(kv_workspace *ws, const char *filter,
                               const char *hidden) KV_NOEXCEPT;

/*
 * The items of one decoder instance from sample `from` up to `to` (negative:
 * the end of the captured data) that last at least min_len samples. Every
 * row's instance_id is instance_id; its content is the item's first text, or
 * "" when it has none.
 * Blocks for the answer, up to the connection's time-out. Returns a new batch
 * that the caller releases with kv_items_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API kv_items *kv_items_read_instance(kv_workspace *ws, uint32_t instance_id, int64_t from,
                                        int64_t to, int64_t min_len) KV_NOEXCEPT;

/*
 * The number of rows of the batch; 0 for a NULL batch (no message).
 * Never blocks. Never fails.
 * Errors: none.
 */
KV_API size_t kv_items_count(const kv_items *batch) KV_NOEXCEPT;

/*
 * Copies rows start, start + 1, ... into out, writing the fields one by one
 * (the padding of out's rows keeps its bytes). Texts point into the batch.
 * Never blocks. Returns how many rows it copied; -1 on failure.
 * Errors: argument ("the item batch was NULL", "the output buffer was
 * NULL").
 */
KV_API intptr_t kv_items_copy(const kv_items *batch, size_t start, kv_item *out,
                              size_t capacity) KV_NOEXCEPT;

/*
 * Releases the batch and its texts; NULL is ignored. Leaves the last error as
 * it is.
 * Never blocks. Returns nothing.
 * Errors: none.
 */
KV_API void kv_items_free(kv_items *batch) KV_NOEXCEPT;

/*
 * The merged hex view without the decoder instances of hidden. Its
 * generation is 0 and its total the number of rows (modulo 2^32).
 * Blocks until every page has arrived, each up to the connection's time-out.
 * Returns a new batch that the caller releases with kv_hex_free; NULL on
 * failure.
 * Errors: argument (also hidden), closed, timeout, server, failed.
 */
KV_API kv_hex *kv_hex_read(kv_workspace *ws, const char *hidden) KV_NOEXCEPT;

/*
 * Up to count decoded bytes of one decoder instance from offset. Generation
 * and total are the server's, as sent (both 0 when its page was shorter than
 * its header); the total need not equal the number of rows.
 * Blocks for the answer, up to the connection's time-out. Returns a new batch
 * that the caller releases with kv_hex_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API kv_hex *kv_hex_read_instance(kv_workspace *ws, uint32_t instance_id, uint32_t offset,
                                    uint32_t count) KV_NOEXCEPT;

/*
 * The number of rows of the batch; 0 for a NULL batch (no message).
 * Never blocks. Never fails.
 * Errors: none.
 */
KV_API size_t kv_hex_count(const kv_hex *batch) KV_NOEXCEPT;

/*
 * Copies whole rows start, start + 1, ... into out; their padding bytes are
 * zero.
 * Never blocks. Returns how many rows it copied; -1 on failure.
 * Errors: argument ("the hex batch was NULL", "the output buffer was
 * NULL").
 */
KV_API intptr_t kv_hex_copy(const kv_hex *batch, size_t start, kv_hex_byte *out,
                            size_t capacity) KV_NOEXCEPT;

/*
 * The batch's generation; 0 for a NULL batch (no message).
 * Never blocks. Never fails.
 * Errors: none.
 */
KV_API uint32_t kv_hex_generation(const kv_hex *batch) KV_NOEXCEPT;

/*
 * The batch's total; 0 for a NULL batch (no message).
 * Never blocks. Never fails.
 * Errors: none.
 */
KV_API uint32_t kv_hex_total(const kv_hex *batch) KV_NOEXCEPT;

/*
 * Releases the batch; NULL is ignored. Leaves the last error as it is.
 * Never blocks. Returns nothing.
 * Errors: none.
 */
KV_API void kv_hex_free(kv_hex *batch) KV_NOEXCEPT;

/* (end of row batches) */

/* ---- markers ----------------------------------------------------------------- */

/*
 * Markers are positions on the sample axis kept by the server. The list is
 * read from the connection's cache of the server's latest "annotations"
 * message; the edits are only queued.
 */

/*
 * Asks the server for a marker at sample, then waits until the server lists
 * the marker. Returns the new marker's id.
 * Blocks for the answer, up to the connection's time-out, then up to a fixed
 * 30 s for the listing. Returns 0 on failure; 0 is also a valid id: after 0,
 * kv_last_error is NULL on success and holds the message on failure (the
 * server's error or busy answer, "timed out waiting for the new annotation",
 * a closed connection, or a NULL handle).
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API uint32_t kv_marker_add(kv_workspace *ws, int64_t sample) KV_NOEXCEPT;

/*
 * Moves the marker id to sample. KV_OK means the request was queued, not
 * that the server applied it (ids are not checked).
 * Never blocks. Returns KV_OK; KV_ERR_ARGUMENT for a NULL handle,
 * KV_ERR_CLOSED when the connection is closed.
 * Errors: argument, closed.
 */
KV_API kv_status kv_marker_move(kv_workspace *ws, uint32_t id, int64_t sample) KV_NOEXCEPT;

/*
 * Removes the marker id; queued only, as kv_marker_move.
 * Never blocks. Returns KV_OK; KV_ERR_ARGUMENT or KV_ERR_CLOSED.
 * Errors: argument, closed.
 */
KV_API kv_status kv_marker_remove(kv_workspace *ws, uint32_t id) KV_NOEXCEPT;

/*
 * Removes every marker and every measurement; queued only, as
 * kv_marker_move.
 * Never blocks. Returns KV_OK; KV_ERR_ARGUMENT or KV_ERR_CLOSED.
 * Errors: argument, closed.
 */
KV_API kv_status kv_markers_clear(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The markers the server listed last: a snapshot that later messages do not
 * change. An empty or unreadable list gives a batch of 0 rows.
 * Never blocks, sends nothing. Returns a new batch that the caller releases
 * with kv_markers_free; NULL only for a NULL handle.
 * Errors: argument.
 */
KV_API kv_markers *kv_markers_read(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The number of rows; 0 for a NULL batch, without a message.
 * Never blocks. Never fails.
 * Errors: none.
 */
KV_API size_t kv_markers_count(const kv_markers *batch) KV_NOEXCEPT;

/*
 * Copies rows first, first + 1, ... into out, at most capacity of them (0
 * when first is at or past the end, or the capacity is 0). Labels point into
 * the batch and stay valid until kv_markers_free; do not free them. Labels
 * are cut at a NUL byte, if the server sent one.
 * Never blocks. Returns how many rows it copied; -1 on failure.
 * Errors: argument ("the marker batch was NULL", then "the output buffer was
 * NULL" for a NULL out with a capacity above 0).
 */
KV_API intptr_t kv_markers_copy(const kv_markers *batch, size_t first, kv_marker *out,
                                size_t capacity) KV_NOEXCEPT;

/*
 * Releases the batch and its labels; NULL is ignored. Leaves the last error
 * as it is.
 * Never blocks. Returns nothing.
 * Errors: none.
 */
KV_API void kv_markers_free(kv_markers *batch) KV_NOEXCEPT;

/* (end of markers) */

/* ---- measurements ------------------------------------------------------------ */

/*
 * Measurements are values the server computes on one channel between two
 * markers. Value kinds are JSON arrays of texts (see kv_measure_kinds), NULL
 * for none; they are passed to the server unchecked. A kinds text that is
 * not UTF-8 or not such an array fails with KV_ERR_ARGUMENT (or 0) and
 * "the measurement kinds was not valid JSON: ..." or "a string argument was
 * not UTF-8". The list is read from the connection's cache of the server's
 * latest "annotations" message.
 */

/*
 * Asks the server for a measurement on channel between the markers marker_a
 * and marker_b (note the order: markers first, then the channel), then waits
 * until the server lists it. Returns the new measurement's id.
 * Blocks for the answer, up to the connection's time-out, then up to a fixed
 * 30 s for the listing. Returns 0 on failure; 0 is also a valid id, so tell
 * them apart with kv_last_error (NULL on success).
 * Errors: argument (also kinds), closed, timeout, server, failed.
 */
KV_API uint32_t kv_measure_add(kv_workspace *ws, uint32_t marker_a, uint32_t marker_b,
                               uint16_t channel, const char *kinds, uint8_t time_precision,
                               uint8_t freq_precision) KV_NOEXCEPT;

/*
 * Places a marker at sample_a, then one at sample_b, then adds a measurement
 * between them as kv_measure_add. Returns the measurement's id. Markers
 * already placed when a later step fails stay on the server.
 * Blocks as those three calls do: up to three answers, each up to the
 * connection's time-out, and three 30 s waits. Returns 0 on failure, with the
 * message of the first step that failed (0 is also a valid id, as for
 * kv_measure_add).
 * Errors: argument (also kinds), closed, timeout, server, failed.
 */
KV_API uint32_t kv_measure_between(kv_workspace *ws, int64_t sample_a, int64_t sample_b,
                                   uint16_t channel, const char *kinds, uint8_t time_precision,
                                   uint8_t freq_precision) KV_NOEXCEPT;

/*
 * Moves the measurement id to the samples, and to channel when it is 0 to
 * 65535 (a negative channel keeps the current one). KV_OK means queued, not
 * applied.
 * Never blocks. Returns KV_OK; KV_ERR_ARGUMENT for a NULL handle, or with "the
 * channel was out of range" for a channel above 65535 (nothing is sent);
 * KV_ERR_CLOSED when the connection is closed.
 * Errors: argument, closed.
 */
KV_API kv_status kv_measure_move(kv_workspace *ws, uint32_t id, int64_t sample_a,
                                 int64_t sample_b, int32_t channel) KV_NOEXCEPT;

/*
 * Replaces the value kinds and precisions of the measurement id; queued
 * only, as kv_measure_move.
 * Never blocks. Returns KV_OK; KV_ERR_ARGUMENT (NULL handle, kinds that do not
 * read) or KV_ERR_CLOSED.
 * Errors: argument (also kinds), closed.
 */
KV_API kv_status kv_measure_set_kinds(kv_workspace *ws, uint32_t id, const char *kinds,
                                      uint8_t time_precision,
                                      uint8_t freq_precision) KV_NOEXCEPT;

/*
 * Removes the measurement id; queued only, as kv_measure_move.
 * Never blocks. Returns KV_OK; KV_ERR_ARGUMENT or KV_ERR_CLOSED.
 * Errors: argument, closed.
 */
KV_API kv_status kv_measure_remove(kv_workspace *ws, uint32_t id) KV_NOEXCEPT;

/*
 * Removes every measurement (markers stay); queued only, as kv_measure_move.
 * Never blocks. Returns KV_OK; KV_ERR_ARGUMENT or KV_ERR_CLOSED.
 * Errors: argument, closed.
 */
KV_API kv_status kv_measures_clear(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The value kinds a measurement may ask for, as the JSON text
 * ["time","frequency","samples","edges","duty","min","max","average","rms"].
 * Never blocks, talks to no server. Returns a new text that the caller frees
 * with kv_string_free. Never fails.
 * Errors: none.
 */
KV_API char *kv_measure_kinds(void) KV_NOEXCEPT;

/*
 * The measurements the server listed last, with the values listed so far
 * (also of those still computing): a snapshot. An empty or unreadable list
 * gives 0 rows.
 * Never blocks. Returns a new batch that the caller releases with
 * kv_measures_free; NULL only for a NULL handle.
 * Errors: argument.
 */
KV_API kv_measures *kv_measures_read(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Waits until no listed measurement is computing and returns them as
 * kv_measures_read does (at once when none is listed). It judges the latest
 * list the server sent, so right after an edit it can return the values from
 * before it.
 * Blocks up to timeout seconds. Returns a new batch that the caller releases
 * with kv_measures_free; NULL on failure: "timed out waiting for the
 * measurements to finish", or a NULL handle.
 * Errors: argument, timeout, closed.
 */
KV_API kv_measures *kv_measures_wait(kv_workspace *ws, double timeout) KV_NOEXCEPT;

/*
 * The number of measurements; 0 for a NULL batch, without a message.
 * Never blocks. Never fails.
 * Errors: none.
 */
KV_API size_t kv_measures_count(const kv_measures *batch) KV_NOEXCEPT;

/*
 * Copies measurements first, first + 1, ... into out, at most capacity (0
 * when first is at or past the end, or the capacity is 0). Each row's
 * value_count says how many values kv_measure_values_copy gives for it. kind
 * points into the batch, valid until kv_measures_free.
 * Never blocks. Returns how many rows it copied; -1 on failure.
 * Errors: argument ("the measurement batch was NULL", then "the output buffer
 * was NULL" for a NULL out with a capacity above 0).
 */
KV_API intptr_t kv_measures_copy(const kv_measures *batch, size_t first, kv_measure *out,
                                 size_t capacity) KV_NOEXCEPT;

/*
 * Copies the values first, first + 1, ... of the measurement at index into
 * out, at most capacity (0 when first is at or past its value count). Kinds
 * point into the batch.
 * Never blocks. Returns how many values it copied; -1 on failure.
 * Errors: argument (checked in this order: "the measurement batch was NULL",
 * "no measurement at that index", "the output buffer was NULL").
 */
KV_API intptr_t kv_measure_values_copy(const kv_measures *batch, size_t index, size_t first,
                                       kv_measure_value *out, size_t capacity) KV_NOEXCEPT;

/*
 * Releases the batch with its texts and values; NULL is ignored. Leaves the
 * last error as it is.
 * Never blocks. Returns nothing.
 * Errors: none.
 */
KV_API void kv_measures_free(kv_measures *batch) KV_NOEXCEPT;

/* (end of measurements) */

/* ---- decoders ---------------------------------------------------------------- */

/*
 * Option values (the options argument of kv_decoder_add, kv_decoder_update,
 * kv_pattern_add and kv_pattern_update): a JSON object whose keys name
 * options by id or caption (captions compared without regard to ASCII case)
 * and whose values are strings, numbers or booleans; they are applied in
 * ascending key order, and a key given twice keeps its last value. NULL
 * leaves every option at the value the server gave it. A text that is not an
 * object stores "the options was not valid JSON: ..."; a null, array or
 * object value stores "the option \"KEY\" must be a string, a number or a
 * boolean". A key naming no option fails with KV_ERR_FAILED and a message
 * listing the option ids; a value its option cannot take (a combo entry that
 * does not exist, a flag or number for a combo) fails with KV_ERR_REFUSED and
 * "... (bad_option)". Nothing is sent to add or update in those cases.
 *
 * Option descriptions (the results of kv_decoder_options, kv_decoder_config,
 * kv_pattern_options and kv_pattern_config): a JSON array of objects
 * {"caption":text,"choices":[text...],"default":value or null,"id":text,
 * "kind":text,"tab":text,"unit":text}, in the script's order, layout items
 * left out. "default" is the option's current value (a string, integer,
 * boolean or number; null when it cannot be read or is not finite);
 * "choices" is empty except for "combo" options; "tab" is the caption of the
 * item the option belongs to, or empty.
 *
 * The form, add and update requests wait at most 60 s for their answer,
 * whatever time-out was given at connect. A refusal by the server or the
 * script stores its own text and gives KV_ERR_FAILED (or the failure value).
 */

/*
 * The decoders attached to the workspace, from the latest "decoders" event:
 * a JSON array of {"file_name":text,"instance_id":number,"name":text} in the
 * server's order; "[]" when none is known or the list cannot be read.
 * Never blocks, sends nothing. Returns a new text that the caller frees with
 * kv_string_free; NULL only for a NULL handle.
 * Errors: argument.
 */
KV_API char *kv_decoders(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Waits until every decoder attached at the moment of the call has reported
 * that its decoding is done. A done report from an earlier decoding run
 * counts (reports carry no date).
 * Blocks up to timeout seconds; returns KV_OK at once when nothing is
 * attached. KV_ERR_TIMEOUT with "timed out waiting for decoding to finish";
 * KV_ERR_CLOSED when the connection ends; KV_ERR_ARGUMENT for a NULL handle.
 * Errors: argument, timeout, closed.
 */
KV_API kv_status kv_decoders_wait(kv_workspace *ws, double timeout) KV_NOEXCEPT;

/*
 * Attaches the decoder script file_name with the option values (see above;
 * NULL for none): reads the script's form, sends the values, then waits for
 * a "decoders" event, arriving after the request, that lists an instance not
 * attached before it. Returns the first such instance id in the server's
 * order.
 * Blocks up to 60 s for each of the two answers, then up to 30 s after the
 * second for the listing. Returns 0 on failure; an instance id of 0 is told
 * from a failure by kv_last_error() being NULL. Failures: "timed out waiting
 * for the decoder to attach", the server's or the script's refusal text, the
 * option errors above, the connection's errors.
 * Errors: argument (also file_name, options), closed, timeout, server (also a
 * value its option cannot take), failed (also an unknown option and a
 * refusal).
 */
KV_API uint32_t kv_decoder_add(kv_workspace *ws, const char *file_name,
                               const char *options) KV_NOEXCEPT;

/*
 * The options of the decoder script file_name as option descriptions (see
 * above).
 * Blocks for the answer, up to 60 s. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure (the script's error text when it
 * refuses).
 * Errors: argument (also file_name), closed, timeout, server, failed.
 */
KV_API char *kv_decoder_options(kv_workspace *ws, const char *file_name) KV_NOEXCEPT;

/*
 * The options of the attached instance, with its current values, as option
 * descriptions (see above).
 * Blocks for the answer, up to 60 s. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure (the server's error text when it
 * refuses).
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_decoder_config(kv_workspace *ws, uint32_t instance_id) KV_NOEXCEPT;

/*
 * Changes the instance's options (see above; NULL sends the current values
 * back): reads its form, then sends the values.
 * Blocks up to 60 s for each of the two answers. Returns KV_OK;
 * KV_ERR_ARGUMENT for a NULL handle or unreadable options; KV_ERR_FAILED for
 * an unknown option or a refusal; KV_ERR_REFUSED for a value the option
 * cannot take or a server error answer; KV_ERR_TIMEOUT; KV_ERR_CLOSED.
 * Errors: argument (also options), closed, timeout, server, failed.
 */
KV_API kv_status kv_decoder_update(kv_workspace *ws, uint32_t instance_id,
                                   const char *options) KV_NOEXCEPT;

/*
 * The instance's VAC list: a JSON array of objects with "vac_id", "unit",
 * "color", "label", "size", "min", "max", "first_sample", "last_sample" in
 * that order (null where absent).
 * Blocks for the answer, up to the connection's time-out. Returns a new text
 * that the caller frees with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_decoder_vacs(kv_workspace *ws, uint32_t instance_id) KV_NOEXCEPT;

/*
 * Waits until the instance has reported that its decoding is done. A done
 * report from an earlier decoding run of the instance satisfies the wait
 * (reports carry no date); with a zero or negative time-out only what was
 * already reported counts.
 * Blocks up to timeout seconds. Returns KV_OK; KV_ERR_TIMEOUT with "timed out
 * waiting for decoding to finish"; KV_ERR_CLOSED; KV_ERR_ARGUMENT for a NULL
 * handle.
 * Errors: argument, timeout, closed.
 */
KV_API kv_status kv_decoder_wait(kv_workspace *ws, uint32_t instance_id,
                                 double timeout) KV_NOEXCEPT;

/*
 * The last progress percent the instance reported (reports above 255 read
 * as 255), 0 when it reported none (no message stored).
 * Never blocks, sends nothing. Returns 0 on failure too, with a message for a
 * NULL handle.
 * Errors: argument.
 */
KV_API uint8_t kv_decoder_progress(kv_workspace *ws, uint32_t instance_id) KV_NOEXCEPT;

/*
 * Asks the server to pause the instance. Its effect shows in later events.
 * Never blocks: returns KV_OK as soon as the request is queued, before the
 * server acts; KV_ERR_CLOSED when the connection is closed; KV_ERR_ARGUMENT
 * for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_decoder_pause(kv_workspace *ws, uint32_t instance_id) KV_NOEXCEPT;

/*
 * Asks the server to remove the instance. Its effect shows in later events
 * (a "decoders" event without it).
 * Never blocks: returns KV_OK as soon as the request is queued, before the
 * server acts; KV_ERR_CLOSED when the connection is closed; KV_ERR_ARGUMENT
 * for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_decoder_remove(kv_workspace *ws, uint32_t instance_id) KV_NOEXCEPT;

/*
 * Asks the server to decode again with the instance. Its effect shows in
 * later events (new progress reports).
 * Never blocks: returns KV_OK as soon as the request is queued, before the
 * server acts; KV_ERR_CLOSED when the connection is closed; KV_ERR_ARGUMENT
 * for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_decoder_relaunch(kv_workspace *ws, uint32_t instance_id) KV_NOEXCEPT;

/* (end of decoders) */

/* ---- scripts ----------------------------------------------------------------- */

/*
 * The script library of the server's machine, reached through the server
 * handle. The library-changing calls (create, duplicate, rename, import,
 * set_file_access, delete, install) return the names the server reports as
 * affected, as a JSON array of strings in its order. They and
 * kv_scripts_online wait at most 180 s for their answer, whatever time-out
 * was given at connect; kv_scripts_usage uses the connect time-out. An
 * answer carrying an error text fails with "the operation failed: " and that
 * text. Every text result is freed by the caller with kv_string_free; NULL
 * on failure with the message stored.
 */

/*
 * Creates the script file_name from a template: a JSON object with any of
 * "name", "author", "author_url", "description" (strings) and "decode",
 * "trigger", "builder", "builder_object", "demo", "pattern" (booleans), or
 * an array of them in that order; NULL for all defaults (empty texts,
 * "decode" true, the other flags false). Unknown or repeated keys are
 * refused with "the template was not valid JSON: ...".
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument (also tmpl), closed, timeout, server, failed.
 */
KV_API char *kv_script_create(kv_server *server, const char *file_name,
                              const char *tmpl) KV_NOEXCEPT;

/*
 * Copies the script file_name to new_file_name. Both texts are always
 * checked; when both are refused the second's message is the one stored.
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_script_duplicate(kv_server *server, const char *file_name,
                                 const char *new_file_name) KV_NOEXCEPT;

/*
 * Renames the script file_name to new_file_name. Both texts are always
 * checked; when both are refused the second's message is the one stored.
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_script_rename(kv_server *server, const char *file_name,
                              const char *new_file_name) KV_NOEXCEPT;

/*
 * Imports a script under file_name; source is the script's text itself (no
 * file is read). Both texts are always checked; when both are refused the
 * second's message is the one stored.
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_script_import_file(kv_server *server, const char *file_name,
                                   const char *source) KV_NOEXCEPT;

/*
 * Asks the server to fetch a script from url.
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_script_import_url(kv_server *server, const char *url) KV_NOEXCEPT;

/*
 * Gives or takes the script's file access.
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_script_set_file_access(kv_server *server, const char *file_name,
                                       bool enabled) KV_NOEXCEPT;

/*
 * Deletes the scripts named in a JSON array of strings (NULL for an empty
 * list, which is still sent). "the file names was not valid JSON: ..." for
 * anything else.
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument (also file_names), closed, timeout, server, failed.
 */
KV_API char *kv_scripts_delete(kv_server *server, const char *file_names) KV_NOEXCEPT;

/*
 * Installs the scripts at the URLs of a JSON array of strings (NULL for an
 * empty list); with overwrite_modified, locally modified scripts are
 * replaced. "the URLs was not valid JSON: ..." for anything else.
 * Blocks for the answer, up to 180 s. Returns a new text, the names the
 * server reports as affected, that the caller frees with kv_string_free;
 * NULL on failure.
 * Errors: argument (also urls), closed, timeout, server, failed.
 */
KV_API char *kv_scripts_install(kv_server *server, const char *urls,
                                bool overwrite_modified) KV_NOEXCEPT;

/*
 * The online catalogue (refreshed first when asked): a JSON array of objects
 * with "name", "version", "author", "url", "description", "help_url",
 * "release_notes" in that order.
 * Blocks for the answer, up to 180 s. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_scripts_online(kv_server *server, bool refresh) KV_NOEXCEPT;

/*
 * How much each script is in use: a JSON array of objects with "file_name",
 * "instances", "workspaces" in that order.
 * Blocks for the answer, up to the connection's time-out. Returns a new text
 * that the caller frees with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_scripts_usage(kv_server *server) KV_NOEXCEPT;

/*
 * Asks the server to synchronise its library and waits for the first
 * "script_sync" event after the request whose status is "done", "idle" or
 * "error"; an outcome left from an earlier sync does not count.
 * Blocks up to timeout seconds (a zero or negative time-out sends the request
 * and waits not at all). Returns KV_OK; KV_ERR_FAILED with "the operation
 * failed: " and the sync's error text, or "the operation failed: the library
 * sync ended with status error" when it gave none; KV_ERR_TIMEOUT with "timed
 * out waiting for the library sync"; KV_ERR_CLOSED; KV_ERR_ARGUMENT for a
 * NULL handle.
 * Errors: argument, closed, timeout, failed.
 */
KV_API kv_status kv_scripts_sync(kv_server *server, double timeout) KV_NOEXCEPT;

/*
 * The local library from the latest "scripts" event: a JSON array of objects
 * with "file_name", "name", "version", "author", "description", "help_url",
 * "capabilities" (an object of "decode", "trigger", "builder",
 * "builder_object", "demo", "pattern"), "origin_url", "modified",
 * "file_access" in that order; "[]" when none is known or the list cannot be
 * read.
 * Never blocks, sends nothing. Returns a new text that the caller frees with
 * kv_string_free; NULL only for a NULL handle.
 * Errors: argument.
 */
KV_API char *kv_scripts(kv_server *server) KV_NOEXCEPT;

/*
 * The library's folder on the server's machine, from the latest "scripts"
 * event; the empty text when unknown.
 * Never blocks, sends nothing. Returns a new text that the caller frees with
 * kv_string_free; NULL for a NULL handle or with "the value contained a NUL
 * byte".
 * Errors: argument, state.
 */
KV_API char *kv_scripts_library_dir(kv_server *server) KV_NOEXCEPT;

/* (end of scripts) */

/* ---- pattern generator ------------------------------------------------------- */

/*
 * The workspace's pattern generator. Option values and option descriptions
 * are those of the decoders section; the form, add and update requests wait
 * at most 60 s for their answer. The generator is written as a JSON object
 * with "instance_id", "file_name", "name", "enabled", "pausable", "paused" in
 * that order. Text results are freed by the caller with kv_string_free.
 */

/*
 * The options of the generator script file_name as option descriptions.
 * Blocks for the answer, up to 60 s. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure (the script's error text when it
 * refuses).
 * Errors: argument (also file_name), closed, timeout, server, failed.
 */
KV_API char *kv_pattern_options(kv_workspace *ws, const char *file_name) KV_NOEXCEPT;

/*
 * The options of the attached generator, with its current values.
 * Blocks for the answer, up to 60 s. Returns a new text that the caller frees
 * with kv_string_free; NULL on failure.
 * Errors: argument, closed, timeout, server, failed.
 */
KV_API char *kv_pattern_config(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Attaches the generator script file_name with the option values (NULL for
 * none): reads the form, sends the values, then waits for a
 * "pattern_generator" event, arriving after the request, that reports a
 * generator. Returns that generator.
 * Blocks up to 60 s for each of the two answers, then up to 30 s after the
 * second for the report. Returns a new text that the caller frees with
 * kv_string_free; NULL on failure: "timed out waiting for the generator to
 * attach", "the script attached but the server described no generator" (it
 * reported one that cannot be read), the server's refusal text, the option
 * errors, the connection's errors.
 * Errors: argument (also file_name, options), closed, timeout, server,
 * failed.
 */
KV_API char *kv_pattern_add(kv_workspace *ws, const char *file_name,
                            const char *options) KV_NOEXCEPT;

/*
 * Changes the attached generator's options (NULL sends the current values
 * back): reads its form, then sends the values.
 * Blocks up to 60 s for each of the two answers. Returns KV_OK;
 * KV_ERR_ARGUMENT for a NULL handle or unreadable options; KV_ERR_FAILED for
 * an unknown option or a refusal; KV_ERR_REFUSED for a value the option
 * cannot take or a server error answer; KV_ERR_TIMEOUT; KV_ERR_CLOSED.
 * Errors: argument (also options), closed, timeout, server, failed.
 */
KV_API kv_status kv_pattern_update(kv_workspace *ws, const char *options) KV_NOEXCEPT;

/*
 * Runs a preview and waits for the first "pattern_preview" event after the
 * request whose status is "done", "error" or "paused"; an outcome left from
 * an earlier preview does not count.
 * Blocks up to timeout seconds (a zero or negative time-out sends the request
 * and waits not at all). Returns KV_OK; KV_ERR_FAILED with the preview's
 * error text, or "the preview ended with status error" when it gave none;
 * KV_ERR_TIMEOUT with "timed out waiting for the preview to finish";
 * KV_ERR_CLOSED; KV_ERR_ARGUMENT for a NULL handle.
 * Errors: argument, closed, timeout, failed.
 */
KV_API kv_status kv_pattern_preview(kv_workspace *ws, double timeout) KV_NOEXCEPT;

/*
 * The attached generator from the latest "pattern_generator" event.
 * Never blocks, sends nothing. Returns a new text that the caller frees with
 * kv_string_free; NULL on failure, with "no generator is attached" when none
 * is reported (or it cannot be read).
 * Errors: argument, state.
 */
KV_API char *kv_pattern_current(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Whether the generator runs on trigger, from the latest "pattern_generator"
 * event; false when unknown (no message).
 * Never blocks. Returns false on failure too, with a message for a NULL
 * handle.
 * Errors: argument.
 */
KV_API bool kv_pattern_generate_on_trigger(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Switches the generator on or off.
 * Never blocks: returns KV_OK as soon as the request is queued, before the
 * server acts; KV_ERR_CLOSED when the connection is closed; KV_ERR_ARGUMENT
 * for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_pattern_set_enabled(kv_workspace *ws, bool enabled) KV_NOEXCEPT;

/*
 * Makes the generator run on trigger, or not.
 * Never blocks: returns KV_OK as soon as the request is queued, before the
 * server acts; KV_ERR_CLOSED when the connection is closed; KV_ERR_ARGUMENT
 * for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_pattern_set_generate_on_trigger(kv_workspace *ws, bool enabled) KV_NOEXCEPT;

/*
 * Removes the generator.
 * Never blocks: returns KV_OK as soon as the request is queued, before the
 * server acts; KV_ERR_CLOSED when the connection is closed; KV_ERR_ARGUMENT
 * for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_pattern_remove(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Resumes a paused generator.
 * Never blocks: returns KV_OK as soon as the request is queued, before the
 * server acts; KV_ERR_CLOSED when the connection is closed; KV_ERR_ARGUMENT
 * for a NULL handle.
 * Errors: argument, closed.
 */
KV_API kv_status kv_pattern_resume(kv_workspace *ws) KV_NOEXCEPT;

/* (end of pattern generator) */

/* ---- events ------------------------------------------------------------------ */

/*
 * The server's messages themselves, as compact JSON texts with the keys of
 * every object in ascending order. The cache keeps the latest message of each
 * kind (its "type"), whatever workspace of the connection it concerns; "log",
 * "log_history" and "capture_refused" messages are never kept as messages
 * (the log lines are, see kv_events_log), so kv_event_latest and
 * kv_event_wait never find them, although subscriptions receive them.
 */

/*
 * The latest message of the kind.
 * Never blocks (reads the cache). Returns a new text that the caller frees
 * with kv_string_free; NULL on failure, with "no <kind> event has arrived"
 * when none is cached, or for a NULL handle or kind, or a kind that is not
 * UTF-8.
 * Errors: argument, state.
 */
KV_API char *kv_event_latest(kv_workspace *ws, const char *kind) KV_NOEXCEPT;

/*
 * Waits until a message of the kind is cached and returns the latest one;
 * one cached before the call is returned at once, even with a time-out of 0.
 * Blocks up to timeout seconds. Returns a new text that the caller frees with
 * kv_string_free; NULL on failure, with "timed out waiting for a <kind>
 * event", or as kv_event_latest.
 * Errors: argument, timeout, closed.
 */
KV_API char *kv_event_wait(kv_workspace *ws, const char *kind, double timeout) KV_NOEXCEPT;

/*
 * The cached log lines, oldest first (at most the last 2000, unless the
 * server sent a longer history), as a JSON array of texts ("[]" when none).
 * Never blocks. Returns a new text that the caller frees with kv_string_free;
 * NULL only for a NULL handle.
 * Errors: argument.
 */
KV_API char *kv_events_log(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Calls callback(event_json, user) on a thread of the subscription's own for
 * every message of the connection that arrives from now on, answers to
 * requests excepted, one call at a time in arrival order. kinds is a JSON
 * array of texts: only messages whose "type" equals one of them, byte for
 * byte, are delivered; NULL or [] delivers every message, also one without
 * a "type". The text is valid only during the call. The callback may call
 * any function of this library, kv_events_unsubscribe of its own
 * subscription included (see there). A callback that throws a C++ exception
 * ends its subscription's deliveries quietly.
 *
 * A subscription that falls more than 1024 messages behind loses the oldest
 * silently. It keeps the connection open after the workspace and server
 * handles are released, until it is unsubscribed or the server closes the
 * connection.
 * Never blocks. Returns a new handle that the caller releases with
 * kv_events_unsubscribe; NULL on failure, with, checked in this order, "the
 * workspace handle was NULL", "the event callback was NULL", "the event
 * kinds was not valid JSON: ..." (or "a string argument was not UTF-8"), or
 * "could not start the event thread: " and the system's reason.
 * Errors: argument (also callback, kinds), failed (no thread).
 */
KV_API kv_subscription *kv_events_subscribe(kv_workspace *ws, const char *kinds,
                                            kv_event_callback callback,
                                            void *user) KV_NOEXCEPT;

/*
 * Ends the subscription and releases the handle; NULL is ignored. Once it
 * returns, no further callback starts. From another thread it blocks until
 * the subscription's thread has ended (about 200 ms at most, plus the
 * callback in progress). Called from the subscription's own callback, it
 * detaches and returns at once, and the thread ends when the callback
 * returns. Leaves the last error as it is. Returns nothing.
 * Errors: none.
 */
KV_API void kv_events_unsubscribe(kv_subscription *subscription) KV_NOEXCEPT;

/* (end of events) */

#ifdef __cplusplus
}
#endif

#undef KV_NOEXCEPT

#endif /* KORVANE_H */
