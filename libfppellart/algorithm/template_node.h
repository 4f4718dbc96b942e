// The template node "VAVA": the container of one serialised template, as the
// algorithm adapter builds it, the API holds it after an enrolment and the
// template files carry it. All integers little-endian (the host's order).
//
//   0    4  magic "VAVA"
//   4    4  total size = payload size + TEMPLATE_NODE_HEADER_SIZE
//   8    4  CRC-32/MPEG-2 of the payload
//   12   4  payload size
//   16  16  algorithm identity of the context that built it
//   32  32  UUID
//   64 260  account name
//   324 64  algorithm version text
//   388  4  zero
//   392  n  payload (the algorithm's serialised template)
//   392+n 4 zero
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TEMPLATE_NODE_MAGIC "VAVA"
#define TEMPLATE_NODE_MAGIC_SIZE 4u
#define TEMPLATE_NODE_IDENTITY_SIZE 16u
#define TEMPLATE_NODE_UUID_SIZE 32u
#define TEMPLATE_NODE_ACCOUNT_SIZE 260u
#define TEMPLATE_NODE_VERSION_SIZE 64u
// Bytes of a node besides its payload: the 392-byte head and the four zero
// bytes after the payload. The smallest node (no payload) has this size.
#define TEMPLATE_NODE_HEADER_SIZE 396u
#define TEMPLATE_NODE_PAYLOAD_OFFSET 392u

typedef struct TemplateNode {
    char magic[TEMPLATE_NODE_MAGIC_SIZE];
    u32 totalSize;
    u32 crc;
    u32 payloadSize;
    u8 identity[TEMPLATE_NODE_IDENTITY_SIZE];
    u8 uuid[TEMPLATE_NODE_UUID_SIZE];
    char account[TEMPLATE_NODE_ACCOUNT_SIZE];
    char version[TEMPLATE_NODE_VERSION_SIZE];
    u32 reserved;  // zero
    // The payload begins here; with no payload these are the four zero
    // bytes that end every node.
    u8 payload[4];
} TemplateNode;

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(TemplateNode) == TEMPLATE_NODE_HEADER_SIZE, "template node header");
static_assert(offsetof(TemplateNode, totalSize) == 4, "template node layout");
static_assert(offsetof(TemplateNode, crc) == 8, "template node layout");
static_assert(offsetof(TemplateNode, payloadSize) == 12, "template node layout");
static_assert(offsetof(TemplateNode, identity) == 16, "template node layout");
static_assert(offsetof(TemplateNode, uuid) == 32, "template node layout");
static_assert(offsetof(TemplateNode, account) == 64, "template node layout");
static_assert(offsetof(TemplateNode, version) == 324, "template node layout");
static_assert(offsetof(TemplateNode, reserved) == 388, "template node layout");
static_assert(offsetof(TemplateNode, payload) == TEMPLATE_NODE_PAYLOAD_OFFSET, "template node layout");
#endif
