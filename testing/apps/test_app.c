/*
 * A test app in plain C, built once per variant with the switches below. It reads the host's
 * messages with its own small Protocol Buffers wire reader, so that a field number that differs
 * between the host's schema and the published one shows up as a wrong value here.
 *
 *   TEST_APP_ABI=<n>          value of velkor_app_abi_version (default 1)
 *   TEST_APP_INIT_RC=<n>      value returned by velkor_app_init (default 0)
 *   TEST_APP_CRASH_INIT, TEST_APP_CRASH_EVENT, TEST_APP_CRASH_UI, TEST_APP_CRASH_SHUTDOWN
 *                             write through a null pointer in that export
 *   TEST_APP_OMIT_ABI, TEST_APP_OMIT_INIT, TEST_APP_OMIT_EVENT, TEST_APP_OMIT_SHUTDOWN,
 *   TEST_APP_OMIT_UI          leave that export out
 *   TEST_APP_USE_DEP          call into libvelkor_test_dep.so during init
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "test_app_control.h"
#include "velkor_app.h"

#ifndef TEST_APP_ABI
#define TEST_APP_ABI 1
#endif
#ifndef TEST_APP_INIT_RC
#define TEST_APP_INIT_RC 0
#endif

#ifdef TEST_APP_USE_DEP
int velkor_test_dep_value(void);
#endif

/* Each variant uses only some of the helpers below. */
#define TEST_APP_HELPER static __attribute__((unused))

static HostApi g_api;
static int g_counts[TEST_APP_COUNTER_COUNT];
static char g_texts[TEST_APP_TEXT_COUNT][512];
static pthread_mutex_t g_hold_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_hold_cond = PTHREAD_COND_INITIALIZER;
static int g_hold;

TEST_APP_HELPER void crash(void) {
  volatile int* volatile nowhere = 0;
  *nowhere = 1;
}

TEST_APP_HELPER void bump(int which) { __atomic_add_fetch(&g_counts[which], 1, __ATOMIC_SEQ_CST); }
TEST_APP_HELPER void put(int which, int value) {
  __atomic_store_n(&g_counts[which], value, __ATOMIC_SEQ_CST);
}

int test_app_count(int which) { return __atomic_load_n(&g_counts[which], __ATOMIC_SEQ_CST); }
const char* test_app_text(int which) { return g_texts[which]; }

void test_app_hold(int hold) {
  pthread_mutex_lock(&g_hold_mutex);
  g_hold = hold;
  pthread_cond_broadcast(&g_hold_cond);
  pthread_mutex_unlock(&g_hold_mutex);
}

TEST_APP_HELPER void wait_while_held(void) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&g_hold_mutex);
  while (g_hold) {
    if (pthread_cond_timedwait(&g_hold_cond, &g_hold_mutex, &deadline) != 0) break;
  }
  pthread_mutex_unlock(&g_hold_mutex);
}

/* ---- wire reading ---- */

typedef struct {
  const uint8_t* p;
  const uint8_t* end;
} Reader;

typedef struct {
  uint32_t number;
  uint32_t wire_type;
  uint64_t varint;     /* wire type 0 */
  const uint8_t* data; /* wire type 2 */
  size_t size;
} Field;

TEST_APP_HELPER int read_varint(Reader* r, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && r->p < r->end; shift += 7) {
    uint8_t b = *r->p++;
    v |= (uint64_t)(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      return 1;
    }
  }
  return 0;
}

/* 1 with the next field, 0 at the end or on malformed input. */
TEST_APP_HELPER int next_field(Reader* r, Field* f) {
  uint64_t key;
  if (r->p >= r->end || !read_varint(r, &key)) return 0;
  f->number = (uint32_t)(key >> 3);
  f->wire_type = (uint32_t)(key & 7);
  switch (f->wire_type) {
    case 0:
      return read_varint(r, &f->varint);
    case 1:
      if (r->end - r->p < 8) return 0;
      r->p += 8;
      return 1;
    case 2: {
      uint64_t len;
      if (!read_varint(r, &len) || len > (uint64_t)(r->end - r->p)) return 0;
      f->data = r->p;
      f->size = (size_t)len;
      r->p += len;
      return 1;
    }
    case 5:
      if (r->end - r->p < 4) return 0;
      r->p += 4;
      return 1;
    default:
      return 0;
  }
}

TEST_APP_HELPER void copy_text(int which, const uint8_t* data, size_t size) {
  if (size >= sizeof g_texts[which]) size = sizeof g_texts[which] - 1;
  memcpy(g_texts[which], data, size);
  g_texts[which][size] = 0;
}

TEST_APP_HELPER void append_text(int which, const uint8_t* data, size_t size) {
  size_t used = strlen(g_texts[which]);
  if (used > 0 && used + 1 < sizeof g_texts[which]) g_texts[which][used++] = ',';
  if (used + size >= sizeof g_texts[which]) size = sizeof g_texts[which] - 1 - used;
  memcpy(g_texts[which] + used, data, size);
  g_texts[which][used + size] = 0;
}

/* ---- wire writing ---- */

TEST_APP_HELPER size_t put_varint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out[n++] = (uint8_t)(b | (v ? 0x80 : 0));
  } while (v);
  return n;
}

TEST_APP_HELPER size_t put_bytes_field(uint8_t* out, uint32_t number, const uint8_t* data,
                                       size_t size) {
  size_t n = put_varint(out, ((uint64_t)number << 3) | 2);
  n += put_varint(out + n, size);
  memcpy(out + n, data, size);
  return n + size;
}

/* FfiRequest { kv_get (5): KvGetRequest { key (1): "k" } }, then the answer's top-level error. */
TEST_APP_HELPER void call_host(void) {
  uint8_t inner[16], request[32];
  size_t inner_len = put_bytes_field(inner, 1, (const uint8_t*)"k", 1);
  size_t request_len = put_bytes_field(request, 5, inner, inner_len);
  uint8_t* out = 0;
  size_t out_len = 0;
  int32_t rc = g_api.host_call(g_api.ctx, request, request_len, &out, &out_len);
  put(TEST_APP_HOST_CALL_RC, rc);
  if (rc != 0) return;
  Reader r = {out, out + out_len};
  Field f;
  while (next_field(&r, &f)) {
    if (f.number != 20 || f.wire_type != 2) continue;
    Reader e = {f.data, f.data + f.size};
    Field ef;
    while (next_field(&e, &ef)) {
      if (ef.number == 1 && ef.wire_type == 0) put(TEST_APP_HOST_CALL_CODE, (int32_t)ef.varint);
      if (ef.number == 2 && ef.wire_type == 2)
        copy_text(TEST_APP_HOST_CALL_MESSAGE, ef.data, ef.size);
    }
  }
  g_api.free(g_api.ctx, out, out_len);
}

TEST_APP_HELPER void log_line(int32_t level, const char* text) {
  g_api.log(g_api.ctx, level, (const uint8_t*)text, strlen(text));
}

/* ---- exports ---- */

#ifndef TEST_APP_OMIT_ABI
uint32_t velkor_app_abi_version(void) { return TEST_APP_ABI; }
#endif

#ifndef TEST_APP_OMIT_INIT
int32_t velkor_app_init(const HostApi* api, const uint8_t* init, size_t len) {
  g_api = *api;
  bump(TEST_APP_INIT_CALLS);
#ifdef TEST_APP_CRASH_INIT
  crash();
#endif
#ifdef TEST_APP_USE_DEP
  if (velkor_test_dep_value() != 42) return 99;
#endif
  Reader r = {init, init + len};
  Field f;
  while (next_field(&r, &f)) {
    if (f.wire_type != 2) continue;
    if (f.number == 1) copy_text(TEST_APP_NAME, f.data, f.size);
    if (f.number == 2) copy_text(TEST_APP_DATA_DIR, f.data, f.size);
    if (f.number == 3) copy_text(TEST_APP_FRAMEWORK_VERSION, f.data, f.size);
    if (f.number == 4) append_text(TEST_APP_BOT_IDS, f.data, f.size);
  }
  log_line(VELKOR_LOG_INFO, "init done");
  return TEST_APP_INIT_RC;
}
#endif

#ifndef TEST_APP_OMIT_EVENT
void velkor_app_on_event(const uint8_t* event, size_t len) {
  bump(TEST_APP_EVENTS_STARTED);
#ifdef TEST_APP_CRASH_EVENT
  crash();
#endif
  Reader r = {event, event + len};
  Field f;
  g_texts[TEST_APP_LAST_EVENT_ID][0] = 0;
  g_texts[TEST_APP_LAST_EVENT_BOT][0] = 0;
  int type = 0;
  while (next_field(&r, &f)) {
    if (f.number == 1 && f.wire_type == 2) copy_text(TEST_APP_LAST_EVENT_ID, f.data, f.size);
    if (f.number == 2 && f.wire_type == 0) type = (int)f.varint;
    if (f.number >= 10 && f.number <= 17 && f.wire_type == 2) {
      Reader p = {f.data, f.data + f.size};
      Field pf;
      while (next_field(&p, &pf)) {
        if (pf.number == 1 && pf.wire_type == 2)
          copy_text(TEST_APP_LAST_EVENT_BOT, pf.data, pf.size);
      }
    }
  }
  put(TEST_APP_LAST_EVENT_TYPE, type);
  call_host();
  char line[600];
  snprintf(line, sizeof line, "event %s", g_texts[TEST_APP_LAST_EVENT_ID]);
  log_line(VELKOR_LOG_INFO, line);
  wait_while_held();
  bump(TEST_APP_EVENTS_DONE);
}
#endif

#ifndef TEST_APP_OMIT_SHUTDOWN
void velkor_app_shutdown(void) {
  if (test_app_count(TEST_APP_EVENTS_STARTED) != test_app_count(TEST_APP_EVENTS_DONE)) {
    bump(TEST_APP_SHUTDOWN_DURING_EVENT);
  }
  bump(TEST_APP_SHUTDOWNS);
#ifdef TEST_APP_CRASH_SHUTDOWN
  crash();
#endif
}
#endif

#ifndef TEST_APP_OMIT_UI
/* Replies {"ok":true,"data":<request>}. */
int32_t velkor_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out, size_t out_cap) {
  bump(TEST_APP_UI_CALLS);
#ifdef TEST_APP_CRASH_UI
  crash();
#endif
  static const char head[] = "{\"ok\":true,\"data\":";
  size_t need = sizeof head - 1 + req_len + 1;
  if (need > out_cap) return -1;
  memcpy(out, head, sizeof head - 1);
  memcpy(out + sizeof head - 1, req, req_len);
  out[need - 1] = '}';
  return (int32_t)need;
}
#endif
