/*
 * A test app in plain C, built once per variant with the switches below. It reads the host's
 * messages with the SDK's small wire reader (velkor_wire.h), so that a field number that differs
 * between the host's schema and the published one shows up as a wrong value here.
 *
 *   TEST_APP_ABI=<n>          value of velkor_app_abi_version (default 1)
 *   TEST_APP_INIT_RC=<n>      value returned by velkor_app_init (default 0)
 *   TEST_APP_CRASH_INIT, TEST_APP_CRASH_EVENT, TEST_APP_CRASH_UI, TEST_APP_CRASH_SHUTDOWN
 *                             write through a null pointer in that export
 *   TEST_APP_OMIT_ABI, TEST_APP_OMIT_INIT, TEST_APP_OMIT_EVENT, TEST_APP_OMIT_SHUTDOWN,
 *   TEST_APP_OMIT_UI          leave that export out
 *   TEST_APP_USE_DEP          call into libvelkor_test_dep.so during init
 *   TEST_APP_INIT_GATE        when the environment variable VELKOR_TEST_INIT_GATE holds a path
 *                             G, init creates the file "G.entered" and then waits (at most 30 s)
 *                             until the file G exists
 *   TEST_APP_SHUTDOWN_GATE    the same in shutdown, with the variable VELKOR_TEST_SHUTDOWN_GATE
 *   TEST_APP_REPLY            answer a group message event with a passive text reply
 *                             ("echo: " + content) instead of the key-value read
 *   TEST_APP_THREAD_REPLY     with TEST_APP_REPLY: the reply is sent by one of a few threads
 *                             the app starts in init, from a queue of the messages on_event
 *                             saw (a full queue drops the message); the threads go on sending
 *                             after shutdown, for as long as the library stays mapped
 *   TEST_APP_CHECKIN_REPLY    with TEST_APP_REPLY: answer only group messages whose content
 *                             holds "签到帮助", always with the fixed text TEST_APP_CHECKIN_TEXT
 *   TEST_APP_RELAY            serve a UI action whose data is a JSON string of hex digits by
 *                             passing those bytes to host_call and answering
 *                             {"ok":true,"data":"<hex of the response>"}
 *   TEST_APP_LOG_FLOOD        on every event, write TEST_APP_FLOOD_LINES log lines of 64 KiB
 *                             each (default 20) before the usual handling
 *   TEST_APP_UI_SCRIPTED      answer a UI action whose data is a JSON string as that string
 *                             says: "size:<n>" fills n spaces (at most the capacity) and returns
 *                             n, "rc:<n>" returns -n, any other text is the reply itself (with
 *                             \" and \\ unescaped)
 */
#define _GNU_SOURCE /* memmem */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "test_app_control.h"
#include "velkor_app.h"
#include "velkor_wire.h"

#ifndef TEST_APP_ABI
#define TEST_APP_ABI 1
#endif
#ifndef TEST_APP_INIT_RC
#define TEST_APP_INIT_RC 0
#endif
#ifndef TEST_APP_FLOOD_LINES
#define TEST_APP_FLOOD_LINES 20
#endif

#ifdef TEST_APP_USE_DEP
int velkor_test_dep_value(void);
#endif

/* Each variant uses only some of the helpers below. */
#define TEST_APP_HELPER static __attribute__((unused))

static HostApi g_api;
static int g_counts[TEST_APP_COUNTER_COUNT];
static char g_texts[TEST_APP_TEXT_COUNT][512];
/* Taken for every write of a text and for test_app_text_copy, so a test may read a text while
 * the app writes it. */
static pthread_mutex_t g_text_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t g_hold_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_hold_cond = PTHREAD_COND_INITIALIZER;
static int g_hold;

/* A real fault: UndefinedBehaviorSanitizer must let the write reach the processor. */
TEST_APP_HELPER __attribute__((no_sanitize("undefined"))) void crash(void) {
  volatile int* volatile nowhere = 0;
  *nowhere = 1;
}

TEST_APP_HELPER void bump(int which) { __atomic_add_fetch(&g_counts[which], 1, __ATOMIC_SEQ_CST); }
TEST_APP_HELPER void put(int which, int value) {
  __atomic_store_n(&g_counts[which], value, __ATOMIC_SEQ_CST);
}

int test_app_count(int which) { return __atomic_load_n(&g_counts[which], __ATOMIC_SEQ_CST); }
const char* test_app_text(int which) { return g_texts[which]; }
size_t test_app_text_copy(int which, char* out, size_t size) {
  pthread_mutex_lock(&g_text_mutex);
  size_t len = strlen(g_texts[which]);
  if (size > 0 && len >= size) len = size - 1;
  if (size > 0) {
    memcpy(out, g_texts[which], len);
    out[len] = 0;
  }
  pthread_mutex_unlock(&g_text_mutex);
  return len;
}

void test_app_hold(int hold) {
  pthread_mutex_lock(&g_hold_mutex);
  g_hold = hold;
  pthread_cond_broadcast(&g_hold_cond);
  pthread_mutex_unlock(&g_hold_mutex);
}

TEST_APP_HELPER void wait_while_held(void) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 120;
  pthread_mutex_lock(&g_hold_mutex);
  while (g_hold) {
    if (pthread_cond_timedwait(&g_hold_cond, &g_hold_mutex, &deadline) != 0) break;
  }
  pthread_mutex_unlock(&g_hold_mutex);
}

TEST_APP_HELPER void copy_text(int which, const uint8_t* data, size_t size) {
  if (size >= sizeof g_texts[which]) size = sizeof g_texts[which] - 1;
  pthread_mutex_lock(&g_text_mutex);
  memcpy(g_texts[which], data, size);
  g_texts[which][size] = 0;
  pthread_mutex_unlock(&g_text_mutex);
}

TEST_APP_HELPER void append_text(int which, const uint8_t* data, size_t size) {
  pthread_mutex_lock(&g_text_mutex);
  size_t used = strlen(g_texts[which]);
  if (used > 0 && used + 1 < sizeof g_texts[which]) g_texts[which][used++] = ',';
  if (used + size >= sizeof g_texts[which]) size = sizeof g_texts[which] - 1 - used;
  memcpy(g_texts[which] + used, data, size);
  g_texts[which][used + size] = 0;
  pthread_mutex_unlock(&g_text_mutex);
}

/* The field number of FfiError inside the response member `kind` (0 for none). */
TEST_APP_HELPER uint32_t error_field_of(uint32_t kind) {
  switch (kind) {
    case 4: case 6: case 7:
      return 1;
    case 1: case 2: case 3: case 9: case 10: case 15:
      return 2;
    case 5: case 8: case 12: case 13: case 14: case 16:
      return 3;
    default:
      return 0;
  }
}

TEST_APP_HELPER void read_error(const uint8_t* data, size_t size) {
  VelkorWireReader e = {data, data + size};
  VelkorWireField ef;
  while (velkor_wire_next_field(&e, &ef)) {
    if (ef.number == 1 && ef.wire_type == 0) put(TEST_APP_HOST_CALL_CODE, (int32_t)ef.varint);
    if (ef.number == 2 && ef.wire_type == 2)
      copy_text(TEST_APP_HOST_CALL_MESSAGE, ef.data, ef.size);
  }
}

/* Sends `request` and records the answer's error: the top-level one or the one inside the
 * kind's response member (code 0 and an empty message when there is none). */
TEST_APP_HELPER void call_host_with(const uint8_t* request, size_t request_len) {
  uint8_t* out = 0;
  size_t out_len = 0;
  int32_t rc = g_api.host_call(g_api.ctx, request, request_len, &out, &out_len);
  put(TEST_APP_HOST_CALL_RC, rc);
  put(TEST_APP_HOST_CALL_CODE, 0);
  copy_text(TEST_APP_HOST_CALL_MESSAGE, (const uint8_t*)"", 0);
  if (rc != 0) return;
  VelkorWireReader r = {out, out + out_len};
  VelkorWireField f;
  while (velkor_wire_next_field(&r, &f)) {
    if (f.wire_type != 2) continue;
    if (f.number == 20) {
      read_error(f.data, f.size);
      continue;
    }
    uint32_t error_field = error_field_of(f.number);
    VelkorWireReader m = {f.data, f.data + f.size};
    VelkorWireField mf;
    while (error_field != 0 && velkor_wire_next_field(&m, &mf)) {
      if (mf.number == error_field && mf.wire_type == 2) read_error(mf.data, mf.size);
    }
  }
  g_api.free(g_api.ctx, out, out_len);
}

/* FfiRequest { kv_get (5): KvGetRequest { key (1): "k" } }. */
TEST_APP_HELPER void call_host(void) {
  uint8_t inner[16], request[32];
  size_t inner_len = velkor_wire_put_bytes(inner, 1, (const uint8_t*)"k", 1);
  size_t request_len = velkor_wire_put_bytes(request, 5, inner, inner_len);
  call_host_with(request, request_len);
}

/* The parts of a group message event that a reply needs. */
typedef struct {
  const uint8_t* bot;
  size_t bot_len;
  const uint8_t* message_id;
  size_t message_id_len;
  const uint8_t* group;
  size_t group_len;
  const uint8_t* content;
  size_t content_len;
} GroupMessage;

#define TEST_APP_CHECKIN_TEXT "签到帮助：发送“签到”完成今日签到，连续签到可得积分。"

/* FfiRequest { send_message (1): { bot_id (1), target (2) { group_openid (2) },
 * text (3) "echo: " + content (or the check-in text), msg_id (10) } }. */
TEST_APP_HELPER void reply_to(const GroupMessage* m) {
  size_t cap = 64 + sizeof TEST_APP_CHECKIN_TEXT +
               2 * (m->bot_len + m->message_id_len + m->group_len + m->content_len);
  uint8_t* send = malloc(cap);
  uint8_t* request = malloc(cap + 16);
  uint8_t* text = malloc(m->content_len + sizeof TEST_APP_CHECKIN_TEXT + 8);
  uint8_t target[600];
  size_t text_len = 0;
  if (!send || !request || !text || m->group_len > 500) goto done;
#ifdef TEST_APP_CHECKIN_REPLY
  static const char wanted[] = "签到帮助";
  if (memmem(m->content, m->content_len, wanted, sizeof wanted - 1) == NULL) goto done;
  text_len = sizeof TEST_APP_CHECKIN_TEXT - 1;
  memcpy(text, TEST_APP_CHECKIN_TEXT, text_len);
#else
  memcpy(text, "echo: ", 6);
  memcpy(text + 6, m->content, m->content_len);
  text_len = m->content_len + 6;
#endif
  size_t target_len = velkor_wire_put_bytes(target, 2, m->group, m->group_len);
  size_t n = velkor_wire_put_bytes(send, 1, m->bot, m->bot_len);
  n += velkor_wire_put_bytes(send + n, 2, target, target_len);
  n += velkor_wire_put_bytes(send + n, 3, text, text_len);
  n += velkor_wire_put_bytes(send + n, 10, m->message_id, m->message_id_len);
  size_t request_len = velkor_wire_put_bytes(request, 1, send, n);
  call_host_with(request, request_len);
done:
  free(send);
  free(request);
  free(text);
}

#ifdef TEST_APP_THREAD_REPLY
#define TEST_APP_REPLY_THREADS 4
#define TEST_APP_QUEUE_SIZE 256
#define TEST_APP_FIELD_SIZE 128

/* A group message copied out of its event, for a reply thread. */
typedef struct {
  uint8_t bot[TEST_APP_FIELD_SIZE], message_id[TEST_APP_FIELD_SIZE];
  uint8_t group[TEST_APP_FIELD_SIZE], content[TEST_APP_FIELD_SIZE];
  size_t bot_len, message_id_len, group_len, content_len;
} QueuedMessage;

static QueuedMessage g_queue[TEST_APP_QUEUE_SIZE];
static size_t g_queue_head, g_queue_count;
static pthread_mutex_t g_queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_queue_cond = PTHREAD_COND_INITIALIZER;

static int copy_field(uint8_t* to, size_t* to_len, const uint8_t* from, size_t len) {
  if (len > TEST_APP_FIELD_SIZE) return 0;
  memcpy(to, from, len);
  *to_len = len;
  return 1;
}

static void queue_reply(const GroupMessage* m) {
  pthread_mutex_lock(&g_queue_mutex);
  if (g_queue_count < TEST_APP_QUEUE_SIZE) {
    QueuedMessage* q = &g_queue[(g_queue_head + g_queue_count) % TEST_APP_QUEUE_SIZE];
    if (copy_field(q->bot, &q->bot_len, m->bot, m->bot_len) &&
        copy_field(q->message_id, &q->message_id_len, m->message_id, m->message_id_len) &&
        copy_field(q->group, &q->group_len, m->group, m->group_len) &&
        copy_field(q->content, &q->content_len, m->content, m->content_len)) {
      ++g_queue_count;
      pthread_cond_signal(&g_queue_cond);
    }
  }
  pthread_mutex_unlock(&g_queue_mutex);
}

static void* reply_thread(void* unused) {
  (void)unused;
  for (;;) {
    QueuedMessage q;
    pthread_mutex_lock(&g_queue_mutex);
    while (g_queue_count == 0) pthread_cond_wait(&g_queue_cond, &g_queue_mutex);
    q = g_queue[g_queue_head];
    g_queue_head = (g_queue_head + 1) % TEST_APP_QUEUE_SIZE;
    --g_queue_count;
    pthread_mutex_unlock(&g_queue_mutex);
    GroupMessage m = {q.bot,   q.bot_len,   q.message_id, q.message_id_len,
                      q.group, q.group_len, q.content,    q.content_len};
    reply_to(&m);
  }
  return NULL;
}

static void start_reply_threads(void) {
  for (int i = 0; i < TEST_APP_REPLY_THREADS; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, reply_thread, NULL) == 0) pthread_detach(thread);
  }
}
#endif

TEST_APP_HELPER void log_line(int32_t level, const char* text) {
  g_api.log(g_api.ctx, level, (const uint8_t*)text, strlen(text));
}

#if defined(TEST_APP_INIT_GATE) || defined(TEST_APP_SHUTDOWN_GATE)
static void wait_at_gate(const char* variable) {
  const char* gate = getenv(variable);
  if (gate == NULL) return;
  char entered[4096];
  snprintf(entered, sizeof entered, "%s.entered", gate);
  FILE* f = fopen(entered, "w");
  if (f != NULL) fclose(f);
  for (int i = 0; i < 3000 && access(gate, F_OK) != 0; ++i) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}
#endif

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
#ifdef TEST_APP_INIT_GATE
  wait_at_gate("VELKOR_TEST_INIT_GATE");
#endif
  VelkorWireReader r = {init, init + len};
  VelkorWireField f;
  while (velkor_wire_next_field(&r, &f)) {
    if (f.wire_type != 2) continue;
    if (f.number == 1) copy_text(TEST_APP_NAME, f.data, f.size);
    if (f.number == 2) copy_text(TEST_APP_DATA_DIR, f.data, f.size);
    if (f.number == 3) copy_text(TEST_APP_FRAMEWORK_VERSION, f.data, f.size);
    if (f.number == 4) append_text(TEST_APP_BOT_IDS, f.data, f.size);
  }
#ifdef TEST_APP_THREAD_REPLY
  start_reply_threads();
#endif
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
#ifdef TEST_APP_LOG_FLOOD
  {
    static char flood[64 * 1024];
    memset(flood, 'f', sizeof flood);
    for (int i = 0; i < TEST_APP_FLOOD_LINES; ++i) {
      if (g_api.log) g_api.log(g_api.ctx, VELKOR_LOG_WARN, (const uint8_t*)flood, sizeof flood);
    }
  }
#endif
  VelkorWireReader r = {event, event + len};
  VelkorWireField f;
  copy_text(TEST_APP_LAST_EVENT_ID, (const uint8_t*)"", 0);
  copy_text(TEST_APP_LAST_EVENT_BOT, (const uint8_t*)"", 0);
  int type = 0;
  GroupMessage message;
  memset(&message, 0, sizeof message);
  while (velkor_wire_next_field(&r, &f)) {
    if (f.number == 1 && f.wire_type == 2) copy_text(TEST_APP_LAST_EVENT_ID, f.data, f.size);
    if (f.number == 2 && f.wire_type == 0) type = (int)f.varint;
    if (f.number >= 10 && f.number <= 17 && f.wire_type == 2) {
      VelkorWireReader p = {f.data, f.data + f.size};
      VelkorWireField pf;
      while (velkor_wire_next_field(&p, &pf)) {
        if (pf.wire_type != 2) continue;
        if (pf.number == 1) {
          copy_text(TEST_APP_LAST_EVENT_BOT, pf.data, pf.size);
          message.bot = pf.data;
          message.bot_len = pf.size;
        }
        if (f.number != 10) continue;
        if (pf.number == 2) {
          message.message_id = pf.data;
          message.message_id_len = pf.size;
        } else if (pf.number == 3) {
          message.group = pf.data;
          message.group_len = pf.size;
        } else if (pf.number == 5) {
          message.content = pf.data;
          message.content_len = pf.size;
        }
      }
    }
  }
  put(TEST_APP_LAST_EVENT_TYPE, type);
#if defined(TEST_APP_THREAD_REPLY)
  if (message.group != 0) queue_reply(&message);
#elif defined(TEST_APP_REPLY)
  if (message.group != 0) reply_to(&message);
#else
  call_host();
#endif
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
#ifdef TEST_APP_SHUTDOWN_GATE
  wait_at_gate("VELKOR_TEST_SHUTDOWN_GATE");
#endif
#ifdef TEST_APP_CRASH_SHUTDOWN
  crash();
#endif
}
#endif

#ifdef TEST_APP_RELAY
TEST_APP_HELPER int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* The request's "data" when it is a string of hex digit pairs: host_call with those bytes, and
 * the reply {"ok":true,"data":"<hex of the response>"} in out. -1 when data is not such a
 * string, -2 when the reply does not fit. */
static int32_t relay(const uint8_t* req, size_t req_len, uint8_t* out, size_t out_cap) {
  static const char key[] = "\"data\":\"";
  const uint8_t* start = 0;
  for (size_t i = 0; i + sizeof key - 1 <= req_len; ++i) {
    if (memcmp(req + i, key, sizeof key - 1) == 0) {
      start = req + i + sizeof key - 1;
      break;
    }
  }
  if (start == 0) return -1;
  const uint8_t* end = start;
  while (end < req + req_len && *end != '"') ++end;
  size_t hex_len = (size_t)(end - start);
  if (end == req + req_len || hex_len % 2 != 0) return -1;
  uint8_t* request = malloc(hex_len / 2 + 1);
  if (!request) return -1;
  for (size_t i = 0; i < hex_len / 2; ++i) {
    int hi = hex_value(start[2 * i]), lo = hex_value(start[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      free(request);
      return -1;
    }
    request[i] = (uint8_t)(hi * 16 + lo);
  }
  uint8_t* response = 0;
  size_t response_len = 0;
  int32_t rc = g_api.host_call(g_api.ctx, request, hex_len / 2, &response, &response_len);
  free(request);
  if (rc != 0) return -1;
  static const char head[] = "{\"ok\":true,\"data\":\"";
  size_t need = sizeof head - 1 + 2 * response_len + 2;
  if (need > out_cap) {
    g_api.free(g_api.ctx, response, response_len);
    return -2;
  }
  static const char digits[] = "0123456789abcdef";
  memcpy(out, head, sizeof head - 1);
  uint8_t* p = out + sizeof head - 1;
  for (size_t i = 0; i < response_len; ++i) {
    *p++ = (uint8_t)digits[response[i] >> 4];
    *p++ = (uint8_t)digits[response[i] & 15];
  }
  *p++ = '"';
  *p++ = '}';
  g_api.free(g_api.ctx, response, response_len);
  return (int32_t)need;
}
#endif

#ifdef TEST_APP_UI_SCRIPTED
/* 0 when the request's data is not a JSON string; else 1 with the export's value in *rc. */
static int scripted(const uint8_t* req, size_t req_len, uint8_t* out, size_t out_cap, int32_t* rc) {
  static const char key[] = "\"data\":\"";
  const char* text = (const char*)req;
  const char* start = 0;
  for (size_t i = 0; i + sizeof key - 1 <= req_len; ++i) {
    if (memcmp(text + i, key, sizeof key - 1) == 0) {
      start = text + i + sizeof key - 1;
      break;
    }
  }
  if (start == 0) return 0;
  const char* end = text + req_len;
  if (end - start >= 5 && memcmp(start, "size:", 5) == 0) {
    long long n = atoll(start + 5);
    memset(out, ' ', (size_t)n < out_cap ? (size_t)n : out_cap);
    *rc = (int32_t)n;
    return 1;
  }
  if (end - start >= 3 && memcmp(start, "rc:", 3) == 0) {
    *rc = (int32_t)-atoll(start + 3);
    return 1;
  }
  size_t n = 0;
  for (const char* p = start; p < end && *p != '"' && n < out_cap; ++p) {
    if (*p == '\\' && p + 1 < end) ++p;
    out[n++] = (uint8_t)*p;
  }
  *rc = (int32_t)n;
  return 1;
}
#endif

#ifndef TEST_APP_OMIT_UI
/* Replies {"ok":true,"data":<request>} (relay and scripted apps first try their own way). */
int32_t velkor_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out, size_t out_cap) {
  bump(TEST_APP_UI_CALLS);
#ifdef TEST_APP_CRASH_UI
  crash();
#endif
#ifdef TEST_APP_RELAY
  int32_t relayed = relay(req, req_len, out, out_cap);
  if (relayed != -1) return relayed;
#endif
#ifdef TEST_APP_UI_SCRIPTED
  int32_t answered = 0;
  if (scripted(req, req_len, out, out_cap, &answered)) return answered;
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
