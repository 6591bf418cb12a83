// Asynchronous DNS resolver of the network core. A client whose host is neither a dotted quad nor
// "localhost" (TCP, UDP, ICMP records) is resolved here without blocking the loop: one query of
// type A over UDP to a name server, and every record waiting for that name is woken when the
// answer or the deadline comes (NS_EV_RESOLVED and the kind's next step, or the pending error
// NS_ERROR_DNS_TIMEOUT / NS_ERROR_DNS_RESOLVE). There is no call of its own: the connect and
// create calls ask it.
//
// The name servers come from ns_param_dns_servers and then from the "nameserver" lines of
// ns_param_dns_resolv_conf, read by ns_init, at most 256; an entry that is not a dotted quad (an
// IPv6 address, say) becomes 127.0.0.1. A query goes to the server asked last for the name, or to
// the next one after a failure.
//
// Each query goes out from a socket of its own, a record of the core (type DNS, kind DNS | UDP)
// dialled to its server's port 53 from a source port the kernel picks at random, so that an
// answer must hit both the port and the random id of one query, and the socket only ever reads
// its own server's datagrams. The socket serves that query only and is closed when the query
// ends (answered, timed out, or its entry given way); nothing that arrives later is read. A
// socket that cannot be had (EMFILE, say) is tried again at each maintenance pass until the
// query's deadline, which then ends it as a time-out; a socket that fails after the query went
// out is closed, and the deadline ends the query.
//
// Answers are cached per name (exact text) in a ring of 256 entries: an address for
// ns_param_dns_cashetime ms, a failure for ns_param_dns_timeout ms. When the ring is full the
// oldest entry gives way; records still waiting for it get NS_ERROR_DNS_RESOLVE.
//
// A datagram is taken as the answer only when it is a response (QR set) with the transaction id
// of the query of its socket (a random id per query) and exactly that question (name
// as sent, type A, class IN). Then RCODE 0 with an A record gives the address; any other answer
// is a failed lookup. Malformed datagrams (outside 12..512 bytes, more than one question or ten
// answers, names or records running past the end, compression deeper than five pointers) are
// logged as "error: not parsed"; those that match no query as "error: answer dropped: ...".
// A host name that cannot be asked (empty, a label over 63 bytes or empty, more than 253 bytes)
// fails at once with NS_ERROR_DNS_RESOLVE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ns.h"

#define NS_DNS_MAX_SERVERS 256
#define NS_DNS_CACHE_SIZE 256
#define NS_DNS_PORT 53

// One cache entry.
struct ns_dns_name {
    uint64_t deadline;  // ns_clock until which the result is valid or the query may run
    uint8_t server;     // index of the server asked last
    char *name;         // own copy
    uint32_t ip;        // the answer, host byte order; 0 when none
    int error;          // 0, NS_ERROR_DNS_TIMEOUT or NS_ERROR_DNS_RESOLVE
    uint8_t resolved;   // a result is cached
    uint8_t pending;    // a query is out
    uint16_t txnid;     // id of the query out
    // The record of the query out, with a socket of its own (NULL when none is open), and
    // whether the query has gone out on it.
    ns_connection *query;
    uint8_t sent;
    uint32_t waiting;  // records that asked for the name since it was last answered
};

// Decodes the name at off of the message msg (len bytes) into out (at most 255 characters,
// always terminated; out holds at least 256 bytes): labels joined with ".", compression pointers
// followed at most five deep, a pointer to a pointer ending the name. The number of bytes the
// name occupies at off (2 for a pointer), or 0 when it runs past the end or nests too deep.
size_t ns_dns_parse_name(const uint8_t *msg, size_t len, size_t off, char *out);

// What a datagram from a name server says, as ns_dns_read_answer finds it.
struct ns_dns_answer {
    uint16_t id;       // transaction id, in the byte order of the message as sent
    uint8_t response;  // QR set
    uint8_t rcode;
    size_t question_len;  // bytes of the question (name in wire form, type, class) at offset
                          // 12; 0 without one
    uint32_t ip;          // the first A record of class IN, host byte order; 0 when none (the
                          // scan also stops at an AAAA record)
};

// Reads a datagram the way the resolver takes answers (the reader under every answer; matching
// it to a query is the resolver's): header, at most one question and ten answers. 0, or -1
// when it is malformed (outside 12..512 bytes, more questions or answers, a name or record that
// runs past the end or nests too deep).
int ns_dns_read_answer(const uint8_t *msg, size_t len, ns_dns_answer *out);
