/*
 * libkorvane: drive a logic-analyser instrument server from C.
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
 */
#ifndef KORVANE_H
#define KORVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KV_API __attribute__((visibility("default")))
#else
#define KV_API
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
 */
KV_API kv_workspace *kv_server_open(kv_server *server, const char *path) KV_NOEXCEPT;

/*
 * Asks the server for a new workspace on the device (a key of
 * kv_server_devices) and waits up to 60 s for it. Blocks. Returns a new
 * workspace handle released with kv_workspace_free, or NULL.
 */
KV_API kv_workspace *kv_server_create(kv_server *server, const char *device) KV_NOEXCEPT;

/*
 * Attaches to the workspace already open on the server under id and waits up
 * to 60 s for it. Blocks. Returns a new workspace handle released with
 * kv_workspace_free, or NULL.
 */
KV_API kv_workspace *kv_server_attach(kv_server *server, uint64_t id) KV_NOEXCEPT;

/*
 * The devices the server offers, hardware first: a JSON array of objects
 * {"demo":bool,"key":text,"model":text,"name":text,"serial":text or null}.
 * Blocks for the answer. The caller frees the text with kv_string_free;
 * NULL on failure.
 */
KV_API char *kv_server_devices(kv_server *server) KV_NOEXCEPT;

/*
 * The server's greeting: a JSON object {"commit":text,"date":text,
 * "protocol":number,"version":text}. Never blocks, sends nothing. The caller
 * frees the text with kv_string_free; NULL on failure.
 */
KV_API char *kv_server_info(kv_server *server) KV_NOEXCEPT;

/*
 * The workspaces open on the server: a JSON array of objects with
 * "workspace_id", "device", "device_name", "state", "last_sample",
 * "sample_rate", "requested_samples", "decoders", "clients", "capturing" in
 * that order. Blocks for the answer. The caller frees the text with
 * kv_string_free; NULL on failure.
 */
KV_API char *kv_server_workspaces(kv_server *server) KV_NOEXCEPT;

/*
 * The capabilities of a device: the server's answer as a JSON object, "type"
 * first, then the members of that kind of message. Blocks for the answer.
 * The caller frees the text with kv_string_free; NULL on failure.
 */
KV_API char *kv_server_capabilities(kv_server *server, const char *device) KV_NOEXCEPT;

/*
 * The server's description of a workspace file at path: its whole answer,
 * "type" and "id" included, keys in ascending order. Blocks for the answer.
 * The caller frees the text with kv_string_free; NULL on failure.
 */
KV_API char *kv_server_file_info(kv_server *server, const char *path) KV_NOEXCEPT;

/*
 * Asks the server itself to stop. Returns KV_OK once the request is queued,
 * whatever the server then does; never blocks. KV_ERR_CLOSED when the
 * connection is closed, KV_ERR_ARGUMENT for a NULL handle.
 */
KV_API kv_status kv_server_shutdown(kv_server *server) KV_NOEXCEPT;

/* ---- workspace ------------------------------------------------------------ */

/*
 * The getters below read the connection's cache of the latest server
 * messages, which all workspaces of one connection share: they never block
 * and send nothing.
 */

/* The workspace id, or 0 when none is known (also for a NULL handle). */
KV_API uint64_t kv_workspace_id(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The workspace's file path. The caller frees the text with kv_string_free;
 * NULL with "this workspace has never been saved" when no path is known.
 */
KV_API char *kv_workspace_path(kv_workspace *ws) KV_NOEXCEPT;

/* Whether the workspace has unsaved changes; false for a NULL handle. */
KV_API bool kv_workspace_dirty(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The device name, empty when none is known (no failure). The caller frees
 * the text with kv_string_free; NULL on failure.
 */
KV_API char *kv_workspace_device_name(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The device's channels: a JSON array of {"name","color","ch_label"} objects,
 * "[]" when none are known. The caller frees the text with kv_string_free;
 * NULL on failure.
 */
KV_API char *kv_workspace_channels(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The index (0 to 65535) of the first channel whose name, or else label,
 * equals name with ASCII letter case ignored; -1 when none does (the message
 * lists the channel names and ends with "(no_such_channel)").
 */
KV_API int32_t kv_workspace_channel(kv_workspace *ws, const char *name) KV_NOEXCEPT;

/*
 * The view state text. The caller frees the text with kv_string_free; NULL
 * with "this workspace carries no view state" when none is known.
 */
KV_API char *kv_workspace_ui_state(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Asks the server to close the workspace. Returns KV_OK once queued; never
 * blocks. The handle stays valid and must still be freed.
 */
KV_API kv_status kv_workspace_close(kv_workspace *ws) KV_NOEXCEPT;

/* Replaces the view state, marking the workspace dirty if asked. KV_OK once
 * queued; never blocks. */
KV_API kv_status kv_workspace_set_ui_state(kv_workspace *ws, const char *state,
                                           bool mark_dirty) KV_NOEXCEPT;

/* Attaches the device with the serial to the workspace. KV_OK once queued;
 * never blocks. */
KV_API kv_status kv_workspace_attach_device(kv_workspace *ws,
                                            const char *serial) KV_NOEXCEPT;

/*
 * Asks the server to save the workspace at path (written by the server, on
 * its machine) and blocks up to timeout seconds for it to report the save
 * done. KV_OK on success; KV_ERR_TIMEOUT, or KV_ERR_FAILED with the server's
 * error text.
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
 */
KV_API kv_status kv_workspace_export_csv(kv_workspace *ws, const char *path,
                                         const char *options,
                                         double timeout) KV_NOEXCEPT;

/*
 * The server's device information: its whole answer as JSON, keys in
 * ascending order. Blocks up to 60 s for the answer. The caller frees the
 * text with kv_string_free; NULL on failure.
 */
KV_API char *kv_workspace_device_info(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Asks the server to copy the workspace and blocks for its answer. Returns
 * the id of the copy (not opened), or 0: with a message on failure, without
 * one when the answer carried no usable id.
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

/*
 * Markers are positions on the sample axis kept by the server. The list is
 * read from the connection's cache of the server's latest "annotations"
 * message; the edits are only queued.
 */

/*
 * Asks the server for a marker at sample, blocks for its answer (up to the
 * connection's time-out), then up to a fixed 30 s until the server lists the
 * marker. Returns the new marker's id. 0 is also the failure value, and a
 * valid id: after 0, kv_last_error is NULL on success and holds the message
 * on failure (the server's error or busy answer, "timed out waiting for the
 * new annotation", a closed connection, or a NULL handle).
 */
KV_API uint32_t kv_marker_add(kv_workspace *ws, int64_t sample) KV_NOEXCEPT;

/*
 * Moves the marker id to sample. KV_OK means the request was queued, not
 * that the server applied it (ids are not checked). Never blocks.
 * KV_ERR_ARGUMENT for a NULL handle, KV_ERR_CLOSED when the connection is
 * closed.
 */
KV_API kv_status kv_marker_move(kv_workspace *ws, uint32_t id, int64_t sample) KV_NOEXCEPT;

/* Removes the marker id; queued only, as kv_marker_move. */
KV_API kv_status kv_marker_remove(kv_workspace *ws, uint32_t id) KV_NOEXCEPT;

/* Removes every marker and every measurement; queued only, as
 * kv_marker_move. */
KV_API kv_status kv_markers_clear(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The markers the server listed last, as a new batch released with
 * kv_markers_free: a snapshot that later messages do not change. An empty or
 * unreadable list gives a batch of 0 rows. Never blocks, sends nothing. NULL
 * only for a NULL handle.
 */
KV_API kv_markers *kv_markers_read(kv_workspace *ws) KV_NOEXCEPT;

/* The number of rows; 0 for a NULL batch, without a message. */
KV_API size_t kv_markers_count(const kv_markers *batch) KV_NOEXCEPT;

/*
 * Copies rows first, first + 1, ... into out, at most capacity of them, and
 * returns how many it copied (0 when first is at or past the end, or the
 * capacity is 0). Labels point into the batch and stay valid until
 * kv_markers_free; do not free them. -1 with "the marker batch was NULL" for
 * a NULL batch, then with "the output buffer was NULL" for a NULL out with a
 * capacity above 0. Labels are cut at a NUL byte, if the server sent one.
 */
KV_API intptr_t kv_markers_copy(const kv_markers *batch, size_t first, kv_marker *out,
                                size_t capacity) KV_NOEXCEPT;

/* Releases the batch and its labels; NULL is ignored. Leaves the last error
 * as it is. */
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
 * and marker_b (note the order: markers first, then the channel), blocks for
 * its answer, then up to a fixed 30 s until the server lists it. Returns the
 * new measurement's id; 0 is also the failure value and a valid id, so tell
 * them apart with kv_last_error (NULL on success).
 */
KV_API uint32_t kv_measure_add(kv_workspace *ws, uint32_t marker_a, uint32_t marker_b,
                               uint16_t channel, const char *kinds, uint8_t time_precision,
                               uint8_t freq_precision) KV_NOEXCEPT;

/*
 * Places a marker at sample_a, then one at sample_b, then adds a measurement
 * between them as kv_measure_add; each step blocks as that call does (up to
 * three answers and three 30 s waits). Returns the measurement's id, or 0
 * with the message of the first step that failed; markers already placed by
 * then stay on the server.
 */
KV_API uint32_t kv_measure_between(kv_workspace *ws, int64_t sample_a, int64_t sample_b,
                                   uint16_t channel, const char *kinds, uint8_t time_precision,
                                   uint8_t freq_precision) KV_NOEXCEPT;

/*
 * Moves the measurement id to the samples, and to channel when it is 0 to
 * 65535 (a negative channel keeps the current one). KV_OK means queued, not
 * applied. KV_ERR_ARGUMENT for a NULL handle, or with "the channel was out
 * of range" for a channel above 65535 (nothing is sent); KV_ERR_CLOSED when
 * the connection is closed. Never blocks.
 */
KV_API kv_status kv_measure_move(kv_workspace *ws, uint32_t id, int64_t sample_a,
                                 int64_t sample_b, int32_t channel) KV_NOEXCEPT;

/* Replaces the value kinds and precisions of the measurement id; queued
 * only, as kv_measure_move. */
KV_API kv_status kv_measure_set_kinds(kv_workspace *ws, uint32_t id, const char *kinds,
                                      uint8_t time_precision,
                                      uint8_t freq_precision) KV_NOEXCEPT;

/* Removes the measurement id; queued only, as kv_measure_move. */
KV_API kv_status kv_measure_remove(kv_workspace *ws, uint32_t id) KV_NOEXCEPT;

/* Removes every measurement (markers stay); queued only, as kv_measure_move. */
KV_API kv_status kv_measures_clear(kv_workspace *ws) KV_NOEXCEPT;

/*
 * The value kinds a measurement may ask for, as the JSON text
 * ["time","frequency","samples","edges","duty","min","max","average","rms"].
 * The caller frees it with kv_string_free. Never fails.
 */
KV_API char *kv_measure_kinds(void) KV_NOEXCEPT;

/*
 * The measurements the server listed last, with the values listed so far
 * (also of those still computing), as a new batch released with
 * kv_measures_free; a snapshot. An empty or unreadable list gives 0 rows.
 * Never blocks. NULL only for a NULL handle.
 */
KV_API kv_measures *kv_measures_read(kv_workspace *ws) KV_NOEXCEPT;

/*
 * Blocks up to timeout seconds until no listed measurement is computing, and
 * returns them as kv_measures_read does (at once when none is listed). It
 * judges the latest list the server sent, so right after an edit it can
 * return the values from before it. NULL on failure: "timed out waiting for
 * the measurements to finish", or a NULL handle.
 */
KV_API kv_measures *kv_measures_wait(kv_workspace *ws, double timeout) KV_NOEXCEPT;

/* The number of measurements; 0 for a NULL batch, without a message. */
KV_API size_t kv_measures_count(const kv_measures *batch) KV_NOEXCEPT;

/*
 * Copies measurements first, first + 1, ... into out, at most capacity, and
 * returns how many (0 when first is at or past the end, or the capacity is
 * 0). Each row's value_count says how many values kv_measure_values_copy
 * gives for it. kind points into the batch, valid until kv_measures_free.
 * -1 with "the measurement batch was NULL", then "the output buffer was
 * NULL" for a NULL out with a capacity above 0.
 */
KV_API intptr_t kv_measures_copy(const kv_measures *batch, size_t first, kv_measure *out,
                                 size_t capacity) KV_NOEXCEPT;

/*
 * Copies the values first, first + 1, ... of the measurement at index into
 * out, at most capacity, and returns how many (0 when first is at or past
 * its value count). Kinds point into the batch. -1 with, checked in this
 * order, "the measurement batch was NULL", "no measurement at that index",
 * "the output buffer was NULL".
 */
KV_API intptr_t kv_measure_values_copy(const kv_measures *batch, size_t index, size_t first,
                                       kv_measure_value *out, size_t capacity) KV_NOEXCEPT;

/* Releases the batch with its texts and values; NULL is ignored. Leaves the
 * last error as it is. */
KV_API void kv_measures_free(kv_measures *batch) KV_NOEXCEPT;

/* (end of measurements) */

/* ---- decoders ---------------------------------------------------------------- */

/* (end of decoders) */

/* ---- scripts ----------------------------------------------------------------- */

/* (end of scripts) */

/* ---- pattern generator ------------------------------------------------------- */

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
 * The latest message of the kind, as a new text freed with kv_string_free.
 * Never blocks. NULL with "no <kind> event has arrived" when none is cached,
 * or for a NULL handle or kind, or a kind that is not UTF-8.
 */
KV_API char *kv_event_latest(kv_workspace *ws, const char *kind) KV_NOEXCEPT;

/*
 * Blocks up to timeout seconds until a message of the kind is cached and
 * returns the latest one, freed with kv_string_free; one cached before the
 * call is returned at once, even with a time-out of 0. NULL with "timed out
 * waiting for a <kind> event", or as kv_event_latest.
 */
KV_API char *kv_event_wait(kv_workspace *ws, const char *kind, double timeout) KV_NOEXCEPT;

/*
 * The cached log lines, oldest first (at most the last 2000, unless the
 * server sent a longer history), as a JSON array of texts ("[]" when none),
 * freed with kv_string_free. Never blocks. NULL for a NULL handle.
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
 * connection. Returns a new handle released with kv_events_unsubscribe, or
 * NULL with, checked in this order, "the workspace handle was NULL", "the
 * event callback was NULL", "the event kinds was not valid JSON: ..." (or
 * "a string argument was not UTF-8"), or "could not start the event thread:
 * " and the system's reason. Never blocks.
 */
KV_API kv_subscription *kv_events_subscribe(kv_workspace *ws, const char *kinds,
                                            kv_event_callback callback,
                                            void *user) KV_NOEXCEPT;

/*
 * Ends the subscription and releases the handle; NULL is ignored. Once it
 * returns, no further callback starts. From another thread it blocks until
 * the subscription's thread has ended (about 200 ms at most, plus the
 * callback in progress). Called from the subscription's own callback, it
 * returns at once and the thread ends when the callback returns. Leaves the
 * last error as it is.
 */
KV_API void kv_events_unsubscribe(kv_subscription *subscription) KV_NOEXCEPT;

/* (end of events) */

#ifdef __cplusplus
}
#endif

#undef KV_NOEXCEPT

#endif /* KORVANE_H */
