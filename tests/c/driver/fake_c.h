/*
 * The test stand-in server seen from C: each request type is given a script
 * of replies, written as a JSON array of steps, run on every request of that
 * type:
 *   {"answer": {...}}           the message with the request's "id" added
 *   {"event": {...}}            the message as it is
 *   {"raw": "text"}             the text, with every $ID replaced by the id
 *   {"error": ["code", "text"]} an "error" answer
 *   {"busy": "reason"}          a "busy" answer
 *   {"abort": true}             drop the connection without a closing frame
 *   {"frame": "0a0b..."}        a binary page given as hexadecimal digits,
 *                               behind the header with the request's id
 *   {"transitions": [[sample, level], ...]}
 *   {"transitions": {"from": S, "count": N}}
 *                               a transitions page; the second form holds N
 *                               edges at samples S, S + 1, ... with levels
 *                               alternating from 0
 *   {"hex_page": [generation, total, [[channel, byte, start, end], ...]]}
 *   {"items": [[[channel, emphasis, start, end, [text indexes]], ...],
 *              ["text", ...]]}  an items page with its string table
 * Any step may carry "after": milliseconds. A type without a script gets no
 * reply.
 */
#ifndef KV_TEST_FAKE_C_H
#define KV_TEST_FAKE_C_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvt_server kvt_server;

/* greeting: NULL for the usual one (protocol 8), "" for none at all, or the
 * JSON of the greeting to send. */
kvt_server *kvt_start(const char *greeting);
void kvt_stop(kvt_server *server);
/* ws://127.0.0.1:PORT/, owned by the server. */
const char *kvt_url(const kvt_server *server);

void kvt_on(kvt_server *server, const char *type, const char *script);
/* One script per request, in order: scripts is a JSON array of scripts; the
 * n-th request of the type runs the n-th, later ones get no reply. */
void kvt_on_calls(kvt_server *server, const char *type, const char *scripts);
/* A raw text to every open connection. */
void kvt_push(kvt_server *server, const char *text);

/* How many text messages the server has received so far. */
size_t kvt_received(kvt_server *server);
/* The next request of the type not returned before, as JSON with sorted
 * keys (release with free), or NULL after the time. */
char *kvt_wait_request(kvt_server *server, const char *type, int millis);
/* Until exactly count connections are open. */
bool kvt_wait_open(kvt_server *server, size_t count, int millis);

#ifdef __cplusplus
}
#endif

#endif
