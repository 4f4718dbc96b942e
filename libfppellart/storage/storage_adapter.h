// The template storage adapter: the enrolled templates of every account, on
// disk (one sealed, read-only file per template) and in memory (a list of
// accounts, each with up to ten entries, and the flat list the engine
// adapter matches against).
//
// Disk: the root holds one directory per account (the first 50 by name are
// read), each account directory holds that account's template files (the
// first 10 regular files by name are read). Links are never followed and
// the root is kept mode 0700. A file is never rewritten in place: a new one
// is written next to it, synced and renamed over it, then the directory is
// synced, so a crash leaves the old or the new template, never neither.
//
// Threads: every operation takes the adapter's own lock, so the identify
// completion's update (on an MCU pool thread) and the template entry points
// (on API threads) never see each other's half-done lists.
#pragma once

#include <pthread.h>

#include "common/fp_context.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results (0 success).
enum SaResult {
    SA_OK = 0,
    SA_ERR_PARAM = -2,        // bad argument, missing record, or a path outside the root
    SA_ERR_NO_USER = -5,      // the effective user has no name
    SA_ERR_NO_MEMORY = -11,
    SA_ERR_NO_ACCOUNTS = -17, // no account list (not initialised)
    SA_ERR_ROOT = -18,        // the root directory can't be created
    SA_ERR_OPEN_DIR = -19,    // a directory can't be opened
    SA_ERR_READ_DIR = -20,    // a directory read failed
    SA_ERR_WRITE = -21,       // a file can't be written (nothing was written when the account is full)
    SA_ERR_NO_LIST = -22,     // listing inside the account load, device information or digest failure
};

#define SA_HANDLE_NULL (-0x100001)  // SAadapter_create / SAadapter_free with a NULL pointer

#define SA_MAX_ACCOUNTS 50u
#define SA_MAX_TEMPLATES 10u      // per account
#define SA_PATH_SIZE 260u         // paths: at most 259 characters
#define SA_KEY_SIZE 6u
#define SA_PRODUCTION_R_SIZE 18u
#define SA_DEFAULT_ROOT "/var/lib/dde-daemon/fingerprint/corvane"

// One template in memory: a 560-byte header, then the TemplateNode. The
// header has no padding and is copied out unchanged by the template-list
// query, so its layout is part of the library's interface.
struct TemplateEntry {
    u64 size;                 // bytes of the node that follows
    char path[SA_PATH_SIZE];  // the file that holds this template
    u8 uuid[32];              // copy of the node's UUID
    char account[260];        // copy of the node's account name
    // followed by `size` bytes of TemplateNode
};

#define SA_ENTRY_HEADER_SIZE 560u

static inline u8* TemplateEntryNode(TemplateEntry* entry) { return (u8*)entry + SA_ENTRY_HEADER_SIZE; }

// One directory under the root.
typedef struct AccountEntry {
    char dirName[260];
    char account[260];  // account name of its first loaded template; zero when none loaded
    u32 templateCount;
    TemplateEntry* templates[SA_MAX_TEMPLATES];  // empty slots NULL
} AccountEntry;

typedef struct StorageAdapter {
    FpContext* context;  // configuration, MCU, engine adapter, cached template list
    AccountEntry** accounts;
    u32 accountCount;
    u32 templateCount;  // over all accounts
    char rootPath[SA_PATH_SIZE];
    u8 tmplKey[SA_KEY_SIZE];                   // diversifier that seals new files
    u8 productionR[SA_PRODUCTION_R_SIZE];      // keyboard: the device value tmplKey comes from
    // Additions of this implementation.
    pthread_mutex_t lock;        // every operation runs under it (recursive)
    char canonicalRoot[4096];    // rootPath with every link resolved, set by init
} StorageAdapter;

// The handle is a heap cell holding the record pointer; the library context
// keeps it in its `storage` field. Every operation that takes the handle
// returns -2 when the handle or its record is missing.

// Makes the handle and a zero-filled record. SA_HANDLE_NULL for a NULL out
// pointer, -2 when memory runs out.
s32 SAadapter_create(void** handle);

// Frees the account entries (and any template still loaded), the record and
// the handle, and clears *handle. SA_HANDLE_NULL for NULL.
s32 SAadapter_free(void** handle);

// Session start: root (created 0700), template key by product (keyboard:
// the MCU's production value; 0x5117: the MCU's device information; others:
// zero), account list, templates, and the context's cached list (the engine
// adapter takes it when it starts; it is not told here).
s32 SAadapter_init(void* handle, FpContext* context);

// Seals and writes a new template file, then adds the entry and refreshes
// the cached list (or reloads everything when its directory is a new
// account). node: `length` bytes (396..307200); account: up to 260 bytes,
// recorded in the node's account field. autoName 0: `path` is the new file,
// an absolute path of at most 259 characters directly inside an account
// directory under the root; it must not exist yet. autoName non-zero: the
// file is "finger<n>.dat" in the directory named after the effective user.
// An account that holds ten templates, or a directory beyond the first 50,
// is refused before anything is written.
s32 SAadapter_store_template(void* handle, const u8* node, u32 length, const char* path, const char* account,
                             u32 autoName);

// Rewrites the file of the loaded template whose UUID equals the node's in
// `entry` (a TemplateEntry-shaped buffer: size word, then the node from byte
// 560). 0 and nothing changed when no template has that UUID.
s32 SAadapter_update_template(void* handle, const u8* entry);

// Deletes the files and entries of the listed UUIDs (32 bytes each; NULL
// pointers skipped). *count: pointers on entry, templates deleted on return.
s32 SAadapter_delete_templates(void* handle, const u8* const* uuids, u32* count);

// Drops every entry and the account list and rebuilds both from disk; hands
// the new list to the engine adapter.
s32 SAadapter_reload_tmpls_from_files(void* handle);

// headers NULL: *count = number of loaded templates. Otherwise copies the
// 560-byte headers of the first min(*count, loaded) templates into
// headers[i] and sets *count to the number copied. With nothing loaded the
// count is 0. -2 for a NULL count.
s32 SAadapter_get_tmpls_info_list(void* handle, u8** headers, u32* count);

// Session stop: frees every template entry and the context's cached list;
// the account entries stay until SAadapter_free.
s32 SAadapter_unload_tmpls(void* handle);

// Rebuilds the context's cached list and hands it to the engine adapter.
s32 SAadapter_refresh_cached_tmpl_list(void* handle);

// Fills `list` (at least templateCount pointers) with every loaded entry,
// account by account, slot by slot, and sets the context's cached count.
s32 SAadapter_get_templates_list(void* handle, TemplateEntry** list);

// The keyboard's key: bytes 32..37 of the root key material derived from
// the 18-byte value (an all-zero value is first replaced by random bytes, in
// place). keyLength at least 6.
s32 SAadapter_generate_tmpl_key(void* handle, u8* value, u8* key, u32 keyLength);

// Lists one directory level: regular files (files non-zero) or directories
// (files 0), never links, in name order. *count: all such entries; when
// names is given, the first min(count, capacity) names go there (260 bytes
// each). -19 when the directory can't be opened, -20 when reading fails.
s32 SAadapter_get_acc_or_tmpl_cnt(const char* dir, u32* count, u32 files, char (*names)[SA_PATH_SIZE],
                                  u32 capacity);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(TemplateEntry) == SA_ENTRY_HEADER_SIZE, "template entry header");
static_assert(offsetof(TemplateEntry, path) == 8, "template entry layout");
static_assert(offsetof(TemplateEntry, uuid) == 268, "template entry layout");
static_assert(offsetof(TemplateEntry, account) == 300, "template entry layout");
static_assert(SA_ENTRY_HEADER_SIZE == FP_TEMPLATE_NODE_OFFSET, "the API's template buffer has the entry's layout");
#endif
