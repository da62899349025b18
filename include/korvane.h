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

#ifdef __cplusplus
}
#endif

#undef KV_NOEXCEPT

#endif /* KORVANE_H */
