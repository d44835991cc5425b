/*
 * The Velkor app interface (ABI version 1).
 *
 * An app is a shared library that exports the functions declared below with C linkage. The
 * host loads it, checks velkor_app_abi_version(), then calls velkor_app_init() once on the
 * loading thread, velkor_app_on_event() once per delivered event on the app's own event thread,
 * velkor_app_on_ui_action() (optional) on the thread of whoever asks, and
 * velkor_app_shutdown() once when the app is unloaded, never while velkor_app_on_event() runs.
 * Threads the app started itself must have ended when velkor_app_shutdown() returns: the host
 * then unmaps the library (but for a resident app, whose manifest sets "persist": true), and a
 * thread still running in it ends the whole process. Host calls made after the host has begun to
 * stop are answered with an error.
 *
 * Every buffer handed to the app belongs to the host and is valid only during the call. The
 * messages are Protocol Buffers encodings of the velkor.app.v2 schema: InitInfo for init,
 * AppEvent for events, FfiRequest and FfiResponse for host calls. UI actions exchange UTF-8
 * JSON: a request {"action": text, "data": any} and a reply {"ok": bool, "data": any,
 * "error": text} of at most out_cap bytes.
 *
 * Build apps with RUNPATH $ORIGIN so that libraries shipped beside the app are found.
 */
#ifndef VELKOR_APP_H_
#define VELKOR_APP_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI version the host accepts from velkor_app_abi_version(). */
#define VELKOR_APP_ABI_VERSION 1u

/* Levels of HostApi.log; any other value logs at INFO. */
#define VELKOR_LOG_DEBUG 0
#define VELKOR_LOG_INFO 1
#define VELKOR_LOG_WARN 2
#define VELKOR_LOG_ERROR 3

/*
 * One request/response exchange: req is an encoded FfiRequest. Returns 0 with an encoded
 * FfiResponse stored through out_ptr/out_len (release it with HostApi.free), or -1 when ctx,
 * out_ptr or out_len is null. Blocks the calling thread for at most 60 s; may be called from
 * any thread.
 */
typedef int32_t (*VelkorHostCallFn)(void* ctx, const uint8_t* req, size_t req_len,
                                    uint8_t** out_ptr, size_t* out_len);
/* Releases a response buffer returned by host_call (pointer and length as received). */
typedef void (*VelkorHostFreeFn)(void* ctx, uint8_t* ptr, size_t len);
/* Writes one UTF-8 log line (invalid bytes are replaced; long lines are cut). */
typedef void (*VelkorHostLogFn)(void* ctx, int32_t level, const uint8_t* msg, size_t len);

/*
 * The host callbacks. The record passed to velkor_app_init() lives only during that call: copy
 * the members. ctx stays valid for as long as the process runs.
 */
typedef struct HostApi {
  void* ctx;
  VelkorHostCallFn host_call;
  VelkorHostFreeFn free;
  VelkorHostLogFn log;
} HostApi;

#if defined(__GNUC__)
#define VELKOR_APP_EXPORT __attribute__((visibility("default")))
#else
#define VELKOR_APP_EXPORT
#endif

/* Required exports. */
VELKOR_APP_EXPORT uint32_t velkor_app_abi_version(void);
/* 0 means success; any other value fails the load. init points to an encoded InitInfo. */
VELKOR_APP_EXPORT int32_t velkor_app_init(const HostApi* api, const uint8_t* init, size_t len);
/* event points to an encoded AppEvent. */
VELKOR_APP_EXPORT void velkor_app_on_event(const uint8_t* event, size_t len);
VELKOR_APP_EXPORT void velkor_app_shutdown(void);

/* Optional export: writes the JSON reply into out and returns its length; negative = failure. */
VELKOR_APP_EXPORT int32_t velkor_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap);

/* Signatures of the exports, for hosts that look them up by name. */
typedef uint32_t (*VelkorAbiVersionFn)(void);
typedef int32_t (*VelkorInitFn)(const HostApi* api, const uint8_t* init, size_t len);
typedef void (*VelkorOnEventFn)(const uint8_t* event, size_t len);
typedef void (*VelkorShutdownFn)(void);
typedef int32_t (*VelkorOnUiActionFn)(const uint8_t* req, size_t req_len, uint8_t* out,
                                      size_t out_cap);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_APP_H_ */
