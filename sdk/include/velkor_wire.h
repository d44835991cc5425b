/*
 * Reading and writing the Protocol Buffers wire format by hand, for apps that read the host's
 * messages without a Protocol Buffers library: a few small functions in plain C, no allocation.
 * The field numbers of each message are in velkor_app.h's schema.
 *
 *   VelkorWireReader r = {event, event + event_len};
 *   VelkorWireField f;
 *   while (velkor_wire_next_field(&r, &f)) {
 *     if (f.number == 1 && f.wire_type == 2) use_id(f.data, f.size);
 *   }
 */
#ifndef VELKOR_WIRE_H
#define VELKOR_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The bytes still to read. */
typedef struct {
  const uint8_t* p;
  const uint8_t* end;
} VelkorWireReader;

/* One field as read: a varint's value (wire type 0) or a length-delimited field's bytes (wire
 * type 2, pointing into the message); fixed-width fields (wire types 1 and 5) are skipped over
 * and carry neither. */
typedef struct {
  uint32_t number;
  uint32_t wire_type;
  uint64_t varint;     /* wire type 0 */
  const uint8_t* data; /* wire type 2 */
  size_t size;
} VelkorWireField;

/* 1 with the varint read into *out; 0 when the bytes end first or it runs past 10 bytes. */
static inline int velkor_wire_read_varint(VelkorWireReader* r, uint64_t* out) {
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

/* 1 with the next field; 0 at the end or on malformed input (the reader stops there). */
static inline int velkor_wire_next_field(VelkorWireReader* r, VelkorWireField* f) {
  uint64_t key, len;
  if (r->p >= r->end || !velkor_wire_read_varint(r, &key)) return 0;
  f->number = (uint32_t)(key >> 3);
  f->wire_type = (uint32_t)(key & 7);
  switch (f->wire_type) {
    case 0:
      return velkor_wire_read_varint(r, &f->varint);
    case 1:
      if (r->end - r->p < 8) return 0;
      r->p += 8;
      return 1;
    case 2:
      if (!velkor_wire_read_varint(r, &len) || len > (uint64_t)(r->end - r->p)) return 0;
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

/* Writes `v` as a varint at `out` (room for 10 bytes); returns the bytes written. */
static inline size_t velkor_wire_put_varint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out[n++] = (uint8_t)(b | (v ? 0x80 : 0));
  } while (v);
  return n;
}

/* Writes the length-delimited field `number` holding `data` at `out` (room for size + 20
 * bytes); returns the bytes written. */
static inline size_t velkor_wire_put_bytes(uint8_t* out, uint32_t number, const uint8_t* data,
                                           size_t size) {
  size_t n = velkor_wire_put_varint(out, ((uint64_t)number << 3) | 2);
  n += velkor_wire_put_varint(out + n, size);
  memcpy(out + n, data, size);
  return n + size;
}

#endif /* VELKOR_WIRE_H */
