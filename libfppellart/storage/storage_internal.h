// What the files of the storage adapter share: the file system side (safe
// listing, reading and atomic writing of template files), the template
// file format and the template keys.
#pragma once

#include "common/wq_types.h"
#include "storage/storage_adapter.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- file system (template_fs.cpp) ---------------------------------------------

// Names of the files being written; never read as templates, and removed
// when an account is loaded (a crash can leave one behind).
#define SA_TEMP_PREFIX ".fp-tmp-"

// Largest template file worth reading: the largest node sealed, with its
// magic and device value.
#define SA_MAX_FILE_SIZE (FP_TEMPLATE_NODE_MAX + 70u + 22u)
#define SA_MIN_FILE_SIZE 396u

// Directory names in name order.
typedef struct SaNameList {
    char (*names)[SA_PATH_SIZE];
    u32 count;
} SaNameList;

// Lists the regular files (files non-zero) or directories (files 0) of an
// open directory: links never count, nor the names of files being written;
// names too long for a path field are left out. Sorted by name. 0, -11 or
// -20 (SA_ERR_READ_DIR). The caller frees with SaFreeNames.
s32 SaListDir(int dirfd, u32 files, SaNameList* out);
void SaFreeNames(SaNameList* list);

// Opens a directory entry of dirfd (or a path when dirfd is AT_FDCWD) as a
// directory, never through a link as its last component. -1 on failure.
int SaOpenDirAt(int dirfd, const char* name);

// Removes the files that a crashed writer left in an open account directory.
void SaRemoveStaleTemps(int dirfd);

// Why a template file was not read.
enum SaReadResult {
    SA_READ_OK = 0,
    SA_READ_NO_SIZE,    // can't be opened as a regular file, or no size
    SA_READ_WRONG_SIZE, // shorter than a node, or larger than any template
    SA_READ_NO_MEMORY,
    SA_READ_FAILED,
};

// Opens `name` in dirfd without following a link, makes it mode 0400 (also
// when it is then refused), and reads it whole into a new buffer.
enum SaReadResult SaReadTemplateFile(int dirfd, const char* name, u8** data, u32* size);

// Writes `size` bytes as the file `name` of directory dirfd without ever
// touching the old file: a new file next to it (mode 0400), synced, renamed
// over `name` (replace) or onto it only when the name is free (otherwise
// nothing changes), then the directory synced. 0 or SA_ERR_WRITE.
s32 SaWriteFileAtomic(int dirfd, const char* name, const u8* data, u32 size, u32 replace);

// Test hook: called after each step of SaWriteFileAtomic (NULL in the
// product).
#define SA_STEP_WRITTEN 1u  // the new file holds the data, not yet synced
#define SA_STEP_SYNCED 2u   // the new file is synced and closed
#define SA_STEP_RENAMED 3u  // the new file has the name; the directory not yet synced
extern void (*g_saWriteStepHook)(u32 step);

// Creates the root (parents 0775, the root itself 0700) and makes an
// existing root 0700. 0 or SA_ERR_ROOT.
s32 SaCreateRoot(const char* root);

// The account directory and file name of a caller's path for a new
// template file: an absolute path of at most 259 characters, no ".."
// component, whose directory is (after resolving links) a directory
// directly under the root. 0 or SA_ERR_PARAM.
s32 SaSplitNewFilePath(const StorageAdapter* sa, const char* path, char dirName[SA_PATH_SIZE],
                       char fileName[SA_PATH_SIZE]);

// Splits "<dir>/<name>"; 0 or SA_ERR_PARAM.
s32 SaSplitPath(const char* path, char dir[SA_PATH_SIZE], char name[SA_PATH_SIZE]);

// ---- template files (template_file.cpp) ----------------------------------------

// The keyboard variant (USB product 0x5111) writes "DLGT" files sealed with
// AES-256-GCM and the device value; every other product writes "BLGT" files
// sealed with AES-128-CBC.
u32 SaKeyboard(const StorageAdapter* sa);

// Seals a node into the bytes of a template file (a new buffer).
s32 SaSealTemplateFile(StorageAdapter* sa, const u8* node, u32 length, u8** file, u32* fileLength);

// Opens the bytes of a template file into a node (a new buffer). 0, or a
// negative code with the reason logged; *fatal is set when the failure is
// the key derivation (it becomes the account's result).
s32 SaOpenTemplateFile(StorageAdapter* sa, const u8* file, u32 size, u8** node, u32* length, u32* fatal);

// ---- template keys (storage_keys.cpp) -----------------------------------------

// Sets tmplKey (and productionR) by product; 0 or a negative code.
s32 SaDeriveTemplateKey(StorageAdapter* sa);

// The keyboard scheme: key = bytes 32..37 of the root key material of the
// 18-byte value (an all-zero value is first replaced by random bytes, in
// place). 0, -2, or the key builder's code.
s32 SaKeyFromValue(u8* value, u8* key, u32 keyLength);

#ifdef __cplusplus
}
#endif
