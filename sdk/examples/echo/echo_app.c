/*
 * The echo app: when someone @-mentions the bot in a group, it answers in that group with the
 * same text. A complete app in plain C with no library besides the C runtime: it reads and
 * writes the few Protocol Buffers fields it needs by hand.
 *
 *   AppEvent           id = 1, type = 2, group_message_event = 10
 *   GroupMessageEvent  bot_id = 1, message_id = 2, group_openid = 3, content = 5
 *   FfiRequest         send_message = 1
 *   SendMessageRequest bot_id = 1, target = 2 (Target: group_openid = 2), text = 3, msg_id = 10
 *   FfiResponse        send_message = 1 (SendMessageResponse: error = 2), error = 20
 *   FfiError           code = 1, message = 2
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velkor_app.h"

enum { GROUP_AT_MESSAGE_CREATE = 2 };

static HostApi g_api;

static void log_text(int32_t level, const char* text) {
  if (g_api.log) g_api.log(g_api.ctx, level, (const uint8_t*)text, strlen(text));
}

/* ---- reading ---- */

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

static int read_varint(Reader* r, uint64_t* out) {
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

/* 1 with the next field; 0 at the end or on malformed input. */
static int next_field(Reader* r, Field* f) {
  uint64_t key, len;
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
    case 2:
      if (!read_varint(r, &len) || len > (uint64_t)(r->end - r->p)) return 0;
      f->data = r->p;
      f->size = (size_t)len;
      r->p += len;
      return 1;
    case 5:
      if (r->end - r->p < 4) return 0;
      r->p += 4;
      return 1;
    default:
      return 0;
  }
}

/* ---- writing ---- */

static size_t put_varint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out[n++] = (uint8_t)(b | (v ? 0x80 : 0));
  } while (v);
  return n;
}

/* A length-delimited field; `out` needs room for size + 20 bytes. */
static size_t put_bytes(uint8_t* out, uint32_t number, const uint8_t* data, size_t size) {
  size_t n = put_varint(out, ((uint64_t)number << 3) | 2);
  n += put_varint(out + n, size);
  memcpy(out + n, data, size);
  return n + size;
}

/* ---- the app ---- */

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

static int is_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* Logs the error of a send, if the host's response carries one. */
static void report_send_error(const uint8_t* response, size_t len) {
  Reader r = {response, response + len};
  Field f, e;
  while (next_field(&r, &f)) {
    if (f.wire_type != 2) continue;
    const uint8_t* error = NULL;
    size_t error_len = 0;
    if (f.number == 20) {
      error = f.data;
      error_len = f.size;
    } else if (f.number == 1) {
      Reader m = {f.data, f.data + f.size};
      while (next_field(&m, &e)) {
        if (e.number == 2 && e.wire_type == 2) {
          error = e.data;
          error_len = e.size;
        }
      }
    }
    if (error == NULL) continue;
    Reader er = {error, error + error_len};
    while (next_field(&er, &e)) {
      if (e.number == 2 && e.wire_type == 2) {
        char line[600];
        snprintf(line, sizeof line, "回声发送失败: %.*s", (int)(e.size > 500 ? 500 : e.size),
                 (const char*)e.data);
        log_text(VELKOR_LOG_WARN, line);
      }
    }
  }
}

/* Answers the message in its group with its own text, as a reply to it. */
static void echo(const GroupMessage* m) {
  const uint8_t* text = m->content;
  size_t text_len = m->content_len;
  while (text_len > 0 && is_blank(text[0])) ++text, --text_len;
  while (text_len > 0 && is_blank(text[text_len - 1])) --text_len;
  if (text_len == 0 || m->group_len == 0) return;

  size_t cap = 100 + m->bot_len + m->group_len + text_len + m->message_id_len;
  uint8_t* target = malloc(m->group_len + 20);
  uint8_t* send = malloc(cap);
  uint8_t* request = malloc(cap + 20);
  if (target && send && request) {
    size_t target_len = put_bytes(target, 2, m->group, m->group_len);
    size_t n = put_bytes(send, 1, m->bot, m->bot_len);
    n += put_bytes(send + n, 2, target, target_len);
    n += put_bytes(send + n, 3, text, text_len);
    n += put_bytes(send + n, 10, m->message_id, m->message_id_len);
    size_t request_len = put_bytes(request, 1, send, n);

    uint8_t* response = NULL;
    size_t response_len = 0;
    if (g_api.host_call(g_api.ctx, request, request_len, &response, &response_len) == 0) {
      report_send_error(response, response_len);
      g_api.free(g_api.ctx, response, response_len);
    }
  }
  free(target);
  free(send);
  free(request);
}

uint32_t velkor_app_abi_version(void) { return VELKOR_APP_ABI_VERSION; }

int32_t velkor_app_init(const HostApi* api, const uint8_t* init, size_t len) {
  (void)init;
  (void)len;
  g_api = *api;
  log_text(VELKOR_LOG_INFO, "回声应用已就绪");
  return 0;
}

void velkor_app_on_event(const uint8_t* event, size_t len) {
  Reader r = {event, event + len};
  Field f, pf;
  uint64_t type = 0;
  GroupMessage m;
  memset(&m, 0, sizeof m);
  while (next_field(&r, &f)) {
    if (f.number == 2 && f.wire_type == 0) type = f.varint;
    if (f.number != 10 || f.wire_type != 2) continue;
    Reader p = {f.data, f.data + f.size};
    while (next_field(&p, &pf)) {
      if (pf.wire_type != 2) continue;
      switch (pf.number) {
        case 1:
          m.bot = pf.data, m.bot_len = pf.size;
          break;
        case 2:
          m.message_id = pf.data, m.message_id_len = pf.size;
          break;
        case 3:
          m.group = pf.data, m.group_len = pf.size;
          break;
        case 5:
          m.content = pf.data, m.content_len = pf.size;
          break;
      }
    }
  }
  if (type == GROUP_AT_MESSAGE_CREATE) echo(&m);
}

void velkor_app_shutdown(void) { log_text(VELKOR_LOG_INFO, "回声应用已停止"); }
