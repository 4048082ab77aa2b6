/* fxclient: the plain C interface, for programs in C and for other
 * languages' foreign-function interfaces. It wraps the C++ interface
 * (fxclient.hpp); no C++ exception ever crosses it.
 *
 * Handles: an fxc_client is one line to one PLC. Use a handle from one
 * thread at a time; handles share nothing, so different lines may run on
 * as many threads as there are lines.
 *
 * Results: every function that can fail returns an fxc_status; FXC_OK (0)
 * is success. fxc_last_error() then says what went wrong, in words a person
 * can act on. Texts returned by the library stay valid until the next call
 * on the same handle.
 *
 * Linux: libfxclient.so. Windows (64-bit): FXCLIENT.DLL.
 */
#ifndef ZELFX_FXCLIENT_H
#define ZELFX_FXCLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(FXCLIENT_BUILDING)
#define FXC_API __declspec(dllexport)
#else
#define FXC_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define FXC_API __attribute__((visibility("default")))
#else
#define FXC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0, or the kind of error (the C++ ErrorCode plus one). */
typedef enum fxc_status {
    FXC_OK = 0,
    FXC_BAD_NAME = 1,         /* the text names no device, type or port */
    FXC_OUT_OF_RANGE = 2,     /* the device exists, but not on this PLC family */
    FXC_BAD_TYPE = 3,         /* the type does not fit the device */
    FXC_BAD_VALUE = 4,        /* the value does not fit the type */
    FXC_READ_ONLY = 5,        /* inputs (X) cannot be written */
    FXC_TIMEOUT = 6,          /* the PLC did not answer within the time-out */
    FXC_NAK = 7,              /* the PLC refused the request */
    FXC_CHECKSUM = 8,         /* a reply arrived with a wrong checksum */
    FXC_INVALID_REPLY = 9,    /* a reply of the wrong length or form */
    FXC_TRANSPORT_DOWN = 10,  /* the port or connection could not be opened or broke */
    FXC_UNSUPPORTED = 11,     /* the family cannot do what was asked */
    FXC_OUTCOME_UNKNOWN = 12, /* a write may have reached the PLC; whether it took effect is
                                 unknown */
    FXC_BAD_ARGUMENT = 100,   /* a null handle or pointer, or a buffer too small */
    FXC_NO_MEMORY = 101
} fxc_status;

typedef struct fxc_client fxc_client;
typedef struct fxc_plan fxc_plan;

/* "1.0.0" */
FXC_API const char* fxc_version(void);
/* "time-out", "NAK", ...; "ok" for FXC_OK. */
FXC_API const char* fxc_status_name(int status);

/* Makes a client for `port` ("tcp://HOST:PORT", "COM3", "ttyUSB0",
 * "/dev/ttyS0", "pts/3") with `options`, a text of space-separated
 * name=value pairs, all optional:
 *   family=auto|fx1s|fx1n|fx2n|fx3g|fx3u|fx5u|fx5uc|fx5uj|fx5s   (default auto)
 *   baud=9600  framing=7E1 (data bits, parity N/E/O, stop bits)
 *   timeout_ms=1000  attempts=3  enq=0|1  connect_timeout_ms=3000
 *   keepalive=0|1  max_frame=0  max_classic_write=0  gap=8
 *   (frame limits in data bytes, 2-255; 0, the default, takes the family's:
 *   64 and 64 on FX3G/FX3U, 64 and 32 on FX1S/FX1N/FX2N)
 *   protocol=programming|computer-link|mc1e|slmp   (default programming)
 *   computer link: station=0-15 format=1|4 sum=0|1 wait_ms=0-150
 *   MC protocol 1E ("tcp://" or "udp://" ports): code=binary|ascii
 *   SLMP (FX5; "tcp://" or "udp://" ports): frame=3e|4e code=binary|ascii
 *   password_file=PATH (the remote password on the file's first line)
 * The port opens on the first request. On failure *out is NULL and, when
 * `error` is not NULL, the reason is copied there (at most error_size bytes,
 * NUL included). */
FXC_API int fxc_create(const char* port, const char* options, fxc_client** out, char* error,
                       size_t error_size);
FXC_API void fxc_destroy(fxc_client* client);

/* The last error on this handle ("" after a success). */
FXC_API const char* fxc_last_error(const fxc_client* client);
/* One line of advice beside the last error, for the causes usual on this
 * link ("check the station number (D8121; ...)"), or "" when there is none.
 * Symbol version FXCLIENT_1.1. */
FXC_API const char* fxc_last_hint(const fxc_client* client);

/* ENQ/ACK link check. */
FXC_API int fxc_ping(fxc_client* client);
/* The PLC family in use ("FX3U"), detected on first use with family=auto. */
FXC_API int fxc_family(fxc_client* client, const char** name);
/* Closes the line; the next request opens it again. */
FXC_API void fxc_close(fxc_client* client);

/* Reads a device ("D100", "M8000", "X17", "TN5", "CN200", "D20.3") as a
 * type ("int16", "float32", "string:8", "uint16[4]"; NULL or "" for the
 * device's default: bool for bits, int32 for C200-C255, int16 otherwise).
 * fxc_read_text formats it as the command line prints it ("3.25",
 * "\"AB\"", "[1, 2, 3]") into out (FXC_BAD_ARGUMENT when out_size is too
 * small). fxc_read_double/int64 return the first element of a number or
 * bool value; fxc_read_int64 gives a float's integer part (toward zero) and
 * FXC_BAD_VALUE for a float that int64 cannot hold. fxc_read_doubles stores
 * the elements and sets *count to their number; when they are more than
 * `capacity` it stores none, sets *count to the number needed and returns
 * FXC_BAD_ARGUMENT. */
FXC_API int fxc_read_text(fxc_client* client, const char* device, const char* type, char* out,
                          size_t out_size);
FXC_API int fxc_read_double(fxc_client* client, const char* device, const char* type, double* out);
FXC_API int fxc_read_int64(fxc_client* client, const char* device, const char* type, int64_t* out);
FXC_API int fxc_read_doubles(fxc_client* client, const char* device, const char* type, double* out,
                             size_t capacity, size_t* count);

/* Writes a value given as text ("1.5", "on", "1,2,3", a string as it is),
 * as a double or as an integer. Bits are set with the PLC's force commands;
 * a bit of a register (D20.3) is a read-modify-write of the register, not
 * atomic against the PLC's scan. fxc_write_double writes a bit as 0 or 1
 * (other values are refused). Returns FXC_OK only when the PLC acknowledged;
 * FXC_OUTCOME_UNKNOWN when the request may have reached the PLC but no
 * answer came. */
FXC_API int fxc_write_text(fxc_client* client, const char* device, const char* type,
                           const char* text);
FXC_API int fxc_write_double(fxc_client* client, const char* device, const char* type,
                             double value);
FXC_API int fxc_write_int64(fxc_client* client, const char* device, const char* type,
                            int64_t value);
/* Forces a bit on (on != 0) or off. */
FXC_API int fxc_set_bit(fxc_client* client, const char* device, int on);

/* Counters of the handle, for status pages and metrics. */
typedef struct fxc_counters {
    uint64_t transactions, attempts, retries, naks, timeouts, checksum_errors, invalid_replies,
        transport_errors, reconnects;
} fxc_counters;
FXC_API int fxc_get_counters(const fxc_client* client, fxc_counters* out);

/* Batched reads. A plan is made from tags ("D7000:float32", "M8000",
 * "D200:string:8"); a tag that cannot be read is kept with its own error.
 * Execute it as often as needed; each run replaces the plan's results. */
FXC_API int fxc_plan_create(fxc_client* client, const char* const* tags, size_t count,
                            fxc_plan** out);
FXC_API void fxc_plan_destroy(fxc_plan* plan);
FXC_API size_t fxc_plan_tags(const fxc_plan* plan);
FXC_API size_t fxc_plan_transactions(const fxc_plan* plan);
FXC_API uint64_t fxc_plan_line_bytes(const fxc_plan* plan);
/* Line time of one run at the client's line settings, in microseconds. */
FXC_API uint64_t fxc_plan_line_time_us(const fxc_plan* plan);
/* Runs the plan; FXC_OK when every tag has a value, otherwise the status of
 * the first tag that failed (the others still have theirs). */
FXC_API int fxc_plan_execute(fxc_client* client, fxc_plan* plan);
/* The status of tag i after the last run (or its refusal when planned). */
FXC_API int fxc_plan_status(const fxc_plan* plan, size_t i);
/* The error text of tag i, "" when it has a value. */
FXC_API const char* fxc_plan_error(const fxc_plan* plan, size_t i);
/* One line of advice beside tag i's error after the last run, or "".
 * Symbol version FXCLIENT_1.1. */
FXC_API const char* fxc_plan_hint(const fxc_plan* plan, size_t i);
/* The value of tag i, as text or as a number (its first element). */
FXC_API const char* fxc_plan_text(const fxc_plan* plan, size_t i);
FXC_API int fxc_plan_double(const fxc_plan* plan, size_t i, double* out);

#ifdef __cplusplus
}
#endif

#endif /* ZELFX_FXCLIENT_H */
