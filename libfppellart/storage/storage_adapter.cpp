// The template storage adapter: accounts and templates in memory, their
// files on disk, and the cached flat list that the engine adapter matches
// against. Every public operation takes the adapter's lock and works through
// the unlocked helpers below; the file format is template_file.cpp's, the
// file system work template_fs.cpp's, the keys storage_keys.cpp's.
#include "storage/storage_adapter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "algorithm/template_node.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "engine/engine_adapter.h"
#include "storage/storage_internal.h"

// The engine adapter's template hand-over. Referenced weakly until the
// engine adapter is part of the library: a library built without it keeps
// the list in the context only.
extern "C" {
// Keeps fingerprint templates grouped by account directory, mirrors them to files and publishes a
// flat pointer list for matching. The account entries own the template blocks; the context's list
// merely points at them, so it is rebuilt whenever they change. Public calls that take a handle,
// apart from create and free, go through Locked, which checks arguments and holds the lock while a
// helper runs. Init must come first, since it sets the context, the root and the key that loading
// and storing depend on. Store writes the file before changing memory, while Update changes memory
// first.
__attribute__((weak)) s32 EAadapter_load_templates(void* handle, TemplateEntry** list, u32 count);
__attribute__((weak)) s32 EAadapter_unload_templates(void* handle);
}

namespace {

// These offsets locate fields inside a template node. The UUID ends at byte 64, where the 260-byte
// account field begins.
constexpr u32 kUuidOffset = 32;
constexpr u32 kUuidSize = 32;
constexpr u32 kAccountOffset = 64;
constexpr u32 kAccountSize = 260;
constexpr u32 kTotalSizeOffset = 4;
constexpr u32 kAutoNameTries = 1000;

// The handle points to a cell that holds the record's address, hence the double indirection. A
// null handle or an empty cell gives null.
StorageAdapter* Record(void* handle) {
    return handle != nullptr ? *static_cast<StorageAdapter**>(handle) : nullptr;
}

// Holds the lock for the life of the object, so each return path of an operation releases it.
// Copying is disabled because a copy would unlock a second time.
class Guard {
public:
    explicit Guard(StorageAdapter* sa) : sa_(sa) { pthread_mutex_lock(&sa_->lock); }
    ~Guard() { pthread_mutex_unlock(&sa_->lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    StorageAdapter* sa_;
};

// Owns a descriptor and closes it at the end of the scope. A negative value is allowed and means
// the open failed, so callers test get(). A copy would close the same descriptor twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// ---- the engine adapter ------------------------------------------------------------

s32 EngineLoad(StorageAdapter* sa, TemplateEntry** list, u32 count) {
    // An unresolved weak function has a null address, so without an engine adapter the hand-over
    // counts as done.
    if (EAadapter_load_templates == nullptr) return SA_OK;
    return EAadapter_load_templates(sa->context->engine, list, count);
}

s32 EngineUnload(StorageAdapter* sa) {
    if (EAadapter_unload_templates == nullptr) return SA_OK;
    return EAadapter_unload_templates(sa->context->engine);
}

// ---- entries and accounts -------------------------------------------------------------

// A new entry for a node: its header filled from the node and the path.
TemplateEntry* NewEntry(const u8* node, u32 length, const char* path) {
    // Header and node share one block, so a single gfree releases both. The zero fill leaves no
    // stray bytes in unused header fields.
    TemplateEntry* e = static_cast<TemplateEntry*>(galloc0(static_cast<size_t>(SA_ENTRY_HEADER_SIZE) + length));
    if (e == nullptr) return nullptr;
    e->size = length;
    // A longer path would be cut here without notice, so LoadAccount and Store check the length
    // before they call.
    snprintf(e->path, sizeof(e->path), "%s", path);
    memcpy(e->uuid, node + kUuidOffset, kUuidSize);
    memcpy(e->account, node + kAccountOffset, kAccountSize);
    memcpy(TemplateEntryNode(e), node, length);
    return e;
}

void FreeTemplates(AccountEntry* a) {
    for (TemplateEntry*& slot : a->templates) {
        // Slots are cleared after the free so that a second pass over the account finds nothing to
        // release. The counts are left to the caller.
        gfree(slot);
        slot = nullptr;
    }
}

void ReleaseAccounts(StorageAdapter* sa) {
    // Copes with a missing array and with null entries, which CreateAccountList leaves when memory
    // runs out. Reload and Init drop the cached list before coming here because it points into
    // these blocks.
    for (u32 i = 0; sa->accounts != nullptr && i < sa->accountCount; ++i) {
        if (sa->accounts[i] == nullptr) continue;
        FreeTemplates(sa->accounts[i]);
        gfree(sa->accounts[i]);
    }
    gfree(sa->accounts);
    sa->accounts = nullptr;
    sa->accountCount = 0;
    sa->templateCount = 0;
}

AccountEntry* FindAccount(StorageAdapter* sa, const char* dirName) {
    for (u32 i = 0; i < sa->accountCount; ++i) {
        AccountEntry* a = sa->accounts[i];
        // Accounts are identified by directory name, not by the account field of their templates.
        if (a != nullptr && strcmp(a->dirName, dirName) == 0) return a;
    }
    return nullptr;
}

// ---- the cached list ------------------------------------------------------------------

void DropCachedList(StorageAdapter* sa) {
    if (sa->context == nullptr) return;
    // Frees the pointer array alone; the entries it refers to belong to the accounts.
    gfree(sa->context->templateList);
    sa->context->templateList = nullptr;
    sa->context->templateCount = 0;
}

u32 FillList(StorageAdapter* sa, TemplateEntry** list, u32 capacity) {
    u32 n = 0;
    for (u32 i = 0; i < sa->accountCount; ++i) {
        const AccountEntry* a = sa->accounts[i];
        if (a == nullptr) {
            WQ_LOGW("account list error.");
            continue;
        }
        for (TemplateEntry* e : a->templates) {
            // Closes the gaps that deletions leave in the slots, so the result is dense and
            // ordered by account, then slot. The capacity test prevents writing past the array if
            // the count and the slots disagree.
            if (e != nullptr && n < capacity) list[n++] = e;
        }
    }
    WQ_LOGV("get %d templates.", static_cast<int>(n));
    return n;
}

// Builds the context's cached list from the loaded entries and, when asked,
// hands it to the engine adapter.
s32 BuildCachedList(StorageAdapter* sa, bool tellEngine) {
    // With no templates there is no list and the engine is not called; Refresh and Reload have
    // already asked it to unload the old one.
    if (sa->templateCount == 0) return SA_OK;
    TemplateEntry** list = static_cast<TemplateEntry**>(galloc0(sizeof(TemplateEntry*) * sa->templateCount));
    if (list == nullptr) return SA_ERR_NO_MEMORY;
    const u32 n = FillList(sa, list, sa->templateCount);
    sa->context->templateList = list;
    // The published count is what FillList really found, not the record's running total.
    sa->context->templateCount = n;
    return tellEngine ? EngineLoad(sa, list, n) : SA_OK;
}

s32 Refresh(StorageAdapter* sa) {
    const s32 r = EngineUnload(sa);
    // Returning here keeps the old list allocated, since an engine that failed to unload may still
    // hold the pointer it was given.
    if (r < 0) return r;
    DropCachedList(sa);
    return BuildCachedList(sa, true);
}

// ---- loading from disk ------------------------------------------------------------------

int OpenRoot(const StorageAdapter* sa) {
    // Opens the resolved path from Init rather than the configured one. errno is logged straight
    // away, before another call can change it.
    const int fd = SaOpenDirAt(AT_FDCWD, sa->canonicalRoot);
    if (fd < 0) WQ_LOGE("errno:%d, error:%s.", errno, strerror(errno));
    return fd;
}

s32 CreateAccountList(StorageAdapter* sa, int rootfd) {
    WQ_ENTER();
    SaNameList names;
    const s32 r = SaListDir(rootfd, 0, &names);
    if (r != SA_OK) return r;
    const u32 n = names.count < SA_MAX_ACCOUNTS ? names.count : SA_MAX_ACCOUNTS;
    WQ_LOGV("account num:%d.", static_cast<int>(n));
    // Asks for at least one slot so that an empty root still gives a non-null array; Store treats
    // a null array as accounts not loaded.
    AccountEntry** accounts = static_cast<AccountEntry**>(galloc0(sizeof(AccountEntry*) * (n > 0 ? n : 1)));
    if (accounts == nullptr) {
        SaFreeNames(&names);
        return SA_ERR_NO_MEMORY;
    }
    for (u32 i = 0; i < n; ++i) {
        accounts[i] = static_cast<AccountEntry*>(galloc0(sizeof(AccountEntry)));
        // The slot stays null and the other accounts go on, which is why loops over the accounts
        // test for null.
        if (accounts[i] == nullptr) {
            WQ_LOGW("no memory.");
            continue;
        }
        snprintf(accounts[i]->dirName, sizeof(accounts[i]->dirName), "%s", names.names[i]);
    }
    SaFreeNames(&names);
    sa->accounts = accounts;
    sa->accountCount = n;
    WQ_EXIT();
    return SA_OK;
}

// Reads the first ten template files (by name) of one account directory.
s32 LoadAccount(StorageAdapter* sa, int rootfd, AccountEntry* a) {
    WQ_ENTER();
    // Old entries go first, so loading an account again neither leaks nor mixes old and new
    // templates.
    FreeTemplates(a);
    a->templateCount = 0;
    Fd dir(SaOpenDirAt(rootfd, a->dirName));
    if (dir.get() < 0) {
        WQ_LOGW("errno:%d, error:%s.", errno, strerror(errno));
        return SA_ERR_NO_LIST;
    }
    // Files that a crashed writer left are never templates.
    SaRemoveStaleTemps(dir.get());
    SaNameList names;
    if (SaListDir(dir.get(), 1, &names) != SA_OK) return SA_ERR_NO_LIST;
    s32 result = SA_OK;
    u32 loaded = 0;
    // The limit applies to files looked at, not files loaded. With twelve files and the second one
    // unreadable, the first ten are tried and nine are loaded.
    for (u32 i = 0; i < names.count && i < SA_MAX_TEMPLATES; ++i) {
        const char* name = names.names[i];
        char path[SA_PATH_SIZE];
        // A template whose path can't be recorded could never be updated or
        // deleted.
        if (snprintf(path, sizeof(path), "%s/%s/%s", sa->rootPath, a->dirName, name) >=
            static_cast<int>(sizeof(path))) {
            WQ_LOGW("path too long: %s.", name);
            continue;
        }
        u8* file = nullptr;
        u32 size = 0;
        // A continue inside this switch moves on to the next file, so one bad file doesn't stop
        // the rest.
        switch (SaReadTemplateFile(dir.get(), name, &file, &size)) {
            case SA_READ_OK:
                break;
            case SA_READ_NO_SIZE:
                WQ_LOGW("get template size from file failed.");
                continue;
            case SA_READ_WRONG_SIZE:
                WQ_LOGW("wrong length:%d.", static_cast<int>(size));
                continue;
            case SA_READ_NO_MEMORY:
                WQ_LOGW("no memory.");
                continue;
            case SA_READ_FAILED:
                WQ_LOGW("read template data from file failed.");
                continue;
        }
        WQ_LOGV("file size: length:%ld.", static_cast<long>(size));
        u8* node = nullptr;
        u32 length = 0;
        u32 fatal = 0;
        const s32 r = SaOpenTemplateFile(sa, file, size, &node, &length, &fatal);
        // The raw file is no longer needed whether or not opening it worked; the result is a
        // separate node buffer.
        gfree(file);
        if (r != SA_OK) {
            // A fatal error is remembered and returned at the end, but the remaining files are
            // still tried. Other errors just skip the file.
            if (fatal != 0) result = r;
            continue;
        }
        WQ_LOGI("template size:%d", static_cast<int>(length));
        TemplateEntry* e = NewEntry(node, length, path);
        gfree(node);
        if (e == nullptr) {
            WQ_LOGW("errno:%d, %s", errno, strerror(errno));
            continue;
        }
        // Filled from slot 0 without gaps, so templates[0] is valid below whenever loaded is above
        // zero.
        a->templates[loaded++] = e;
    }
    SaFreeNames(&names);
    a->templateCount = loaded;
    // Adds to a running total, which ReleaseAccounts must have reset before a full load or
    // templates would be counted twice.
    sa->templateCount += loaded;
    WQ_LOGT("account tmpl num:%d, tmpl total num:%d", static_cast<int>(loaded), static_cast<int>(sa->templateCount));
    // The account takes its name from its first loaded template; an empty directory leaves it
    // blank until AddToList fills it.
    if (loaded > 0) memcpy(a->account, a->templates[0]->account, sizeof(a->account));
    WQ_EXIT();
    return result;
}

// Loads every account. A failing account is logged and the others load; it
// never fails the whole load.
void LoadAll(StorageAdapter* sa, int rootfd) {
    for (u32 i = 0; i < sa->accountCount; ++i) {
        if (sa->accounts[i] == nullptr) {
            WQ_LOGW("account list error.");
            continue;
        }
        if (LoadAccount(sa, rootfd, sa->accounts[i]) < 0) WQ_LOGW("load tmpls for account failed.");
    }
}

s32 Reload(StorageAdapter* sa) {
    // Unlike Refresh, a failed unload is only logged here and the reload goes on.
    if (EngineUnload(sa) < 0) WQ_FAILED();
    DropCachedList(sa);
    // Comes after the list is dropped and before the root is opened. If opening or listing then
    // fails, accounts stays null and later stores are refused until a reload or init succeeds.
    ReleaseAccounts(sa);
    Fd root(OpenRoot(sa));
    if (root.get() < 0) return SA_ERR_OPEN_DIR;
    const s32 r = CreateAccountList(sa, root.get());
    if (r != SA_OK) {
        WQ_FAILED();
        return r;
    }
    LoadAll(sa, root.get());
    return BuildCachedList(sa, true);
}

// ---- storing ---------------------------------------------------------------------------

// The effective user's name, usable as a directory name.
s32 UserName(char name[SA_PATH_SIZE]) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[1024];
    // getpwuid_r can return 0 without finding a user, hence the test of found. Names with a slash,
    // and the names "." and "..", are refused because as a directory name they would lead out of
    // the account's place under the root.
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof(buffer), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0' || strchr(found->pw_name, '/') != nullptr ||
        strcmp(found->pw_name, ".") == 0 || strcmp(found->pw_name, "..") == 0 ||
        strlen(found->pw_name) >= SA_PATH_SIZE) {
        WQ_LOGW("no user name.");
        return SA_ERR_NO_USER;
    }
    // The name is copied because found->pw_name points into the local buffer, which ends with this
    // function.
    snprintf(name, SA_PATH_SIZE, "%s", found->pw_name);
    return SA_OK;
}

// Refuses a store that could never be loaded: an account directory that
// holds ten templates already, or one beyond the first 50 accounts.
s32 CheckLimits(int rootfd, int dirfd, const char* dirName) {
    SaNameList list;
    s32 r = SaListDir(dirfd, 1, &list);
    if (r != SA_OK) return r;
    const u32 files = list.count;
    SaFreeNames(&list);
    // Counts the files on disk rather than the loaded entries, since LoadAccount picks its first
    // ten from the same listing.
    if (files >= SA_MAX_TEMPLATES) {
        WQ_LOGW("account %s is full: %d templates.", dirName, static_cast<int>(files));
        return SA_ERR_WRITE;
    }
    r = SaListDir(rootfd, 0, &list);
    if (r != SA_OK) return r;
    // Starts one past the last index, so a directory missing from the listing ranks after the
    // others. Index 49 is accepted and index 50 refused.
    u32 rank = list.count;
    for (u32 i = 0; i < list.count; ++i) {
        if (strcmp(list.names[i], dirName) == 0) rank = i;
    }
    SaFreeNames(&list);
    if (rank >= SA_MAX_ACCOUNTS) {
        WQ_LOGW("account %s is beyond the first %d accounts.", dirName, static_cast<int>(SA_MAX_ACCOUNTS));
        return SA_ERR_WRITE;
    }
    return SA_OK;
}

// The first free "finger<n>.dat" from the account's file count on.
s32 AutoName(int dirfd, char name[SA_PATH_SIZE]) {
    SaNameList list;
    const s32 r = SaListDir(dirfd, 1, &list);
    if (r != SA_OK) {
        WQ_LOGW("SAadapter_get_acc_or_tmpl_cnt failed with error:%d.", r);
        return r;
    }
    const u32 first = list.count;
    SaFreeNames(&list);
    // With three files the search starts at finger3.dat. The count alone doesn't prove a name is
    // free, because deletions leave gaps, so candidates are tested one after another.
    for (u32 n = first; n < first + kAutoNameTries; ++n) {
        snprintf(name, SA_PATH_SIZE, "finger%u.dat", n);
        struct stat st;
        // Not following links makes a dangling link count as taken. An error other than ENOENT
        // doesn't prove the name is free, so the search goes on.
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return SA_OK;
    }
    return SA_ERR_WRITE;
}

// Adds the stored template to its account's list and refreshes the cached
// list; a directory that is not an account yet makes everything reload.
s32 AddToList(StorageAdapter* sa, const char* dirName, const u8* node, u32 length, const char* path) {
    AccountEntry* a = FindAccount(sa, dirName);
    // The file is already on disk, so the reload picks it up together with its new account; adding
    // it by hand as well would list it twice.
    if (a == nullptr) return Reload(sa);
    for (u32 slot = 0; slot < SA_MAX_TEMPLATES; ++slot) {
        // Takes the first empty slot, which may be one that Delete cleared in the middle.
        if (a->templates[slot] != nullptr) continue;
        TemplateEntry* e = NewEntry(node, length, path);
        if (e == nullptr) return SA_ERR_NO_MEMORY;
        a->templates[slot] = e;
        ++a->templateCount;
        ++sa->templateCount;
        // Gives a name to an account that had no template when it was loaded.
        if (a->account[0] == '\0') memcpy(a->account, e->account, sizeof(a->account));
        WQ_LOGT("add the template to the list, account cnt:%d, tmpl num:%d, size:%d, Path:%s.",
                static_cast<int>(sa->accountCount), static_cast<int>(a->templateCount), static_cast<int>(length),
                path);
        break;
    }
    return Refresh(sa);
}

s32 Store(StorageAdapter* sa, const u8* input, u32 length, const char* path, const char* account, u32 autoName) {
    if (sa->accounts == nullptr) return SA_ERR_NO_ACCOUNTS;
    Fd root(OpenRoot(sa));
    if (root.get() < 0) return SA_ERR_OPEN_DIR;
    char dirName[SA_PATH_SIZE];
    char fileName[SA_PATH_SIZE];
    // With autoName the directory is the effective user's name and path is not used; otherwise
    // both names come from path.
    s32 r = autoName != 0 ? UserName(dirName) : SaSplitNewFilePath(sa, path, dirName, fileName);
    if (r != SA_OK) {
        if (autoName == 0) WQ_LOGW("path is not a new file in an account directory of the template root.");
        return r;
    }
    // Opened relative to the root's descriptor, so the lookup starts from the directory opened
    // above.
    Fd dir(SaOpenDirAt(root.get(), dirName));
    if (dir.get() < 0) {
        WQ_LOGW("errno:%d, error:%s.", errno, strerror(errno));
        return SA_ERR_OPEN_DIR;
    }
    if (autoName != 0 && (r = AutoName(dir.get(), fileName)) != SA_OK) return r;
    char entryPath[SA_PATH_SIZE];
    // The recorded path uses rootPath, as in LoadAccount, so an entry looks the same whether it
    // was stored or loaded.
    if (snprintf(entryPath, sizeof(entryPath), "%s/%s/%s", sa->rootPath, dirName, fileName) >=
        static_cast<int>(sizeof(entryPath))) {
        WQ_LOGW("path is too long.");
        return SA_ERR_PARAM;
    }
    // Checked before the file is written, because a file beyond the limits would sit on disk
    // unseen by the loader.
    if ((r = CheckLimits(root.get(), dir.get(), dirName)) != SA_OK) return r;

    // The node as it is stored: with the account name, zero-filled after it.
    u8* node = static_cast<u8*>(galloc(length));
    if (node == nullptr) {
        WQ_LOGW("no memory.");
        return SA_ERR_NO_MEMORY;
    }
    memcpy(node, input, length);
    memset(node + kAccountOffset, 0, kAccountSize);
    // strnlen reads at most the 260 bytes of the field, so a longer account name is cut and can't
    // spill into the following node data.
    memcpy(node + kAccountOffset, account, strnlen(account, kAccountSize));
    u8* file = nullptr;
    u32 fileLength = 0;
    // Sealing produces a separate buffer for the disk. The plain node is kept for the entry in
    // memory.
    r = SaSealTemplateFile(sa, node, length, &file, &fileLength);
    if (r == SA_OK) {
        r = SaWriteFileAtomic(dir.get(), fileName, file, fileLength, 0);
        gfree(file);
    }
    // The list changes after the write has succeeded, so a failed write leaves memory as it was.
    if (r == SA_OK) r = AddToList(sa, dirName, node, length, entryPath);
    gfree(node);
    return r;
}

// Replaces the entry with the node's UUID and rewrites its file.
s32 Update(StorageAdapter* sa, const u8* buffer) {
    if (sa->accounts == nullptr) return SA_ERR_NO_ACCOUNTS;
    u64 size;
    // The buffer is a byte pointer with no promised alignment, so the leading eight-byte size is
    // copied out instead of read through a cast.
    memcpy(&size, buffer, sizeof(size));
    // Tested as 64 bits before narrowing: 0x100000200 would otherwise shrink to 0x200 and pass.
    if (size < TEMPLATE_NODE_HEADER_SIZE || size > FP_TEMPLATE_NODE_MAX) {
        WQ_LOGE("invalid parameter.");
        return SA_ERR_PARAM;
    }
    const u32 length = static_cast<u32>(size);
    const u8* node = buffer + SA_ENTRY_HEADER_SIZE;
    for (u32 ai = 0; ai < sa->accountCount; ++ai) {
        AccountEntry* a = sa->accounts[ai];
        if (a == nullptr) continue;
        for (u32 ti = 0; ti < SA_MAX_TEMPLATES; ++ti) {
            TemplateEntry* old = a->templates[ti];
            // Matches on the UUID inside the node, not on the header that precedes it in the
            // buffer.
            if (old == nullptr || memcmp(old->uuid, node + kUuidOffset, kUuidSize) != 0) continue;
            u32 total;
            // This total is used for the log line alone; length governs the copies.
            memcpy(&total, node + kTotalSizeOffset, sizeof(total));
            WQ_LOGT("update template size:%d.", static_cast<int>(total));
            // The new entry first: when it can't be made, nothing changes.
            TemplateEntry* e = static_cast<TemplateEntry*>(galloc(static_cast<size_t>(SA_ENTRY_HEADER_SIZE) + length));
            if (e == nullptr) {
                WQ_LOGW("no memory.");
                return SA_ERR_NO_MEMORY;
            }
            // The old header supplies the path, UUID and account, so a path in the caller's header
            // is ignored and the file keeps its place. The size is then replaced.
            memcpy(e, old, SA_ENTRY_HEADER_SIZE);
            e->size = length;
            memcpy(TemplateEntryNode(e), node, length);
            // The slot gets the new entry before the old one is freed, so it doesn't hold a
            // dangling pointer.
            a->templates[ti] = e;
            gfree(old);
            WQ_LOGT("find the UUID, account index:%d, template index:%d.", static_cast<int>(ai), static_cast<int>(ti));

            u8* file = nullptr;
            u32 fileLength = 0;
            s32 r = SaSealTemplateFile(sa, node, length, &file, &fileLength);
            if (r == SA_OK) {
                char dirPath[SA_PATH_SIZE];
                char name[SA_PATH_SIZE];
                // A path that can't be split gives -1, which takes the same route as a failed open
                // and ends in SA_ERR_WRITE.
                Fd dir(SaSplitPath(e->path, dirPath, name) == SA_OK ? SaOpenDirAt(AT_FDCWD, dirPath) : -1);
                r = dir.get() >= 0 ? SaWriteFileAtomic(dir.get(), name, file, fileLength, 1) : SA_ERR_WRITE;
                if (r != SA_OK) WQ_LOGW("save template to file failed");
                gfree(file);
            }
            if (r != SA_OK) WQ_LOGW("update template in the list failed.");
            // Runs even when the file could not be written, because the cached list still holds
            // the address of the freed entry.
            const s32 refreshed = Refresh(sa);
            if (refreshed != SA_OK) WQ_LOGW("refresh template list failed.");
            // The file error wins over a refresh error. After a failed write the new template
            // stays in memory while the old file may remain on disk.
            return r != SA_OK ? r : refreshed;
        }
    }
    // A UUID that matches no loaded template is not an error; nothing is changed.
    return SA_OK;
}

s32 Delete(StorageAdapter* sa, const u8* const* uuids, u32* count) {
    u32 deleted = 0;
    for (u32 i = 0; i < *count; ++i) {
        const u8* uuid = uuids[i];
        // A null UUID is treated as finished at once, so it is skipped and not counted as deleted.
        bool done = uuid == nullptr;
        for (u32 ai = 0; !done && ai < sa->accountCount; ++ai) {
            AccountEntry* a = sa->accounts[ai];
            for (u32 ti = 0; !done && a != nullptr && ti < SA_MAX_TEMPLATES; ++ti) {
                TemplateEntry* e = a->templates[ti];
                if (e == nullptr || memcmp(e->uuid, uuid, kUuidSize) != 0) continue;
                // A file that is gone already counts as removed.
                if (unlink(e->path) != 0 && errno != ENOENT) {
                    WQ_LOGW("delete file failed with error code:%d.", errno);
                    continue;
                }
                WQ_LOGV("delete the tmpl:%s.", e->path);
                gfree(e);
                // The slot is emptied rather than closed up, so the other templates keep their
                // index.
                a->templates[ti] = nullptr;
                if (a->templateCount > 0) --a->templateCount;
                if (sa->templateCount > 0) --sa->templateCount;
                ++deleted;
                done = true;
            }
        }
    }
    *count = deleted;
    // The count was an input with the number of UUIDs and now holds the number deleted; it is set
    // even if this refresh fails.
    return Refresh(sa);
}


s32 Init(StorageAdapter* sa, FpContext* context) {
    // Must run before the new context is recorded, since it frees the list held by the previous
    // one.
    DropCachedList(sa);
    ReleaseAccounts(sa);
    sa->context = context;
    // The precision limits how much of templateRoot is read, so the copy doesn't depend on a
    // terminator within that length.
    snprintf(sa->rootPath, sizeof(sa->rootPath), "%.*s", static_cast<int>(SA_PATH_SIZE - 1),
             context->config->templateRoot);
    if (sa->rootPath[0] == '\0') {
        WQ_LOGW("tmpl root path in config is empty.");
        snprintf(sa->rootPath, sizeof(sa->rootPath), "%s", SA_DEFAULT_ROOT);
    }
    // Strips trailing slashes, turning "/a/b//" into "/a/b", but stops at one character so that
    // "/" survives. Entry paths add their own separator.
    for (size_t n = strlen(sa->rootPath); n > 1 && sa->rootPath[n - 1] == '/'; --n) sa->rootPath[n - 1] = '\0';

    // Comes before LoadAll, which hands the record to SaOpenTemplateFile.
    s32 r = SaDeriveTemplateKey(sa);
    if (r != SA_OK) {
        WQ_FAILED();
        return r;
    }
    r = SaCreateRoot(sa->rootPath);
    // realpath needs an existing directory, so the root is created first. OpenRoot uses the
    // resolved path from here on.
    if (r == SA_OK && realpath(sa->rootPath, sa->canonicalRoot) == nullptr) r = SA_ERR_ROOT;
    if (r != SA_OK) {
        WQ_FAILED();
        return r;
    }
    Fd root(OpenRoot(sa));
    r = root.get() < 0 ? SA_ERR_OPEN_DIR : CreateAccountList(sa, root.get());
    if (r != SA_OK) {
        WQ_FAILED();
        return r;
    }
    LoadAll(sa, root.get());
    // The engine adapter takes the cached list when it starts.
    return BuildCachedList(sa, false);
}

s32 InfoList(StorageAdapter* sa, u8** headers, u32* count) {
    // No cached list means no template loaded: the count is 0.
    TemplateEntry** list = sa->context != nullptr ? sa->context->templateList : nullptr;
    const u32 total = list != nullptr ? sa->context->templateCount : 0;
    if (headers == nullptr) {
        *count = total;
        WQ_LOGV("total template num:%d.", static_cast<int>(total));
        return SA_OK;
    }
    // The caller's count is the capacity of headers. With room for ten and three templates loaded,
    // three are reported.
    const u32 n = *count < total ? *count : total;
    WQ_LOGT("TmplCount:%d, TotalTmplNum:%d.", static_cast<int>(n), static_cast<int>(total));
    for (u32 i = 0; i < n; ++i) {
        // A null entry keeps its index, so headers[i] still corresponds to list[i] and the gap is
        // included in the count.
        if (list[i] == nullptr) {
            WQ_LOGW("cached list templates error.");
            continue;
        }
        // Copies the header without the node that follows it, so a buffer of SA_ENTRY_HEADER_SIZE
        // bytes is enough.
        if (headers[i] != nullptr) memcpy(headers[i], list[i], SA_ENTRY_HEADER_SIZE);
    }
    *count = n;
    return SA_OK;
}

s32 Unload(StorageAdapter* sa) {
    // The cached list points at the entries: it goes with them.
    DropCachedList(sa);
    // Frees the templates but keeps the account entries, so their directory names can still be
    // found.
    for (u32 i = 0; sa->accounts != nullptr && i < sa->accountCount; ++i) {
        if (sa->accounts[i] != nullptr) FreeTemplates(sa->accounts[i]);
    }
    return SA_OK;
}

// Runs one operation on the record under the adapter's lock, once the handle
// and its record exist, the other arguments are good (argsOk) and, when the
// operation needs it, init has recorded the context.
template <typename Fn>
s32 Locked(const char* func, void* handle, bool argsOk, bool needContext, Fn&& fn) {
    StorageAdapter* sa = Record(handle);
    if (sa == nullptr || !argsOk || (needContext && sa->context == nullptr)) {
        // Logs directly with the name passed in, because __func__ here would name this helper
        // instead of the public operation.
        LogPrint(g_logHandle, LOG_LEVEL_ERROR, __FILE__, func, __LINE__, 0, "invalid parameter.");
        return SA_ERR_PARAM;
    }
    Guard guard(sa);
    // The guard outlives the call, so the result is computed before the lock is released.
    return fn(sa);
}

}  // namespace

extern "C" {

s32 SAadapter_create(void** handle) {
    if (handle == nullptr) return SA_HANDLE_NULL;
    // Two blocks are needed: the cell that serves as the handle and the record it points to. Both
    // are released if either is missing or the attribute setup fails.
    StorageAdapter** cell = static_cast<StorageAdapter**>(galloc0(sizeof(StorageAdapter*)));
    StorageAdapter* sa = static_cast<StorageAdapter*>(galloc0(sizeof(StorageAdapter)));
    pthread_mutexattr_t attr;
    if (cell == nullptr || sa == nullptr || pthread_mutexattr_init(&attr) != 0) {
        gfree(cell);
        gfree(sa);
        return SA_ERR_PARAM;
    }
    // A recursive lock lets a thread that already holds it enter another operation without
    // blocking itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&sa->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    *cell = sa;
    *handle = cell;
    return SA_OK;
}

// Takes the address of the handle so it can be cleared; a second call then returns SA_HANDLE_NULL.
// It doesn't take the lock it destroys, so the caller must make sure no other operation is running
// or waiting.
s32 SAadapter_free(void** handle) {
    WQ_ENTER();
    if (handle == nullptr || *handle == nullptr) return SA_HANDLE_NULL;
    StorageAdapter** cell = static_cast<StorageAdapter**>(*handle);
    if (StorageAdapter* sa = *cell) {
        ReleaseAccounts(sa);
        pthread_mutex_destroy(&sa->lock);
        gfree(sa);
    }
    gfree(cell);
    *handle = nullptr;
    WQ_EXIT();
    return SA_OK;
}

s32 SAadapter_init(void* handle, FpContext* context) {
    WQ_ENTER();
    const bool ok = context != nullptr && context->config != nullptr;
    // needContext is false because this is the call that records the context.
    const s32 r = Locked(__func__, handle, ok, false, [&](StorageAdapter* sa) { return Init(sa, context); });
    WQ_EXIT();
    return r;
}

s32 SAadapter_store_template(void* handle, const u8* node, u32 length, const char* path, const char* account,
                             u32 autoName) {
    WQ_ENTER();
    // The length limits are enforced before the lock is taken; Store relies on them when it writes
    // into the node's account field. A path is required when no name is generated.
    const bool ok = node != nullptr && account != nullptr && length >= TEMPLATE_NODE_HEADER_SIZE &&
                    length <= FP_TEMPLATE_NODE_MAX && (autoName != 0 || path != nullptr);
    const s32 r = Locked(__func__, handle, ok, true,
                         [&](StorageAdapter* sa) { return Store(sa, node, length, path, account, autoName); });
    WQ_EXIT();
    return r;
}

s32 SAadapter_update_template(void* handle, const u8* entry) {
    WQ_ENTER();
    const s32 r = Locked(__func__, handle, entry != nullptr, true, [&](StorageAdapter* sa) { return Update(sa, entry); });
    WQ_EXIT();
    return r;
}

s32 SAadapter_delete_templates(void* handle, const u8* const* uuids, u32* count) {
    WQ_ENTER();
    const s32 r = Locked(__func__, handle, uuids != nullptr && count != nullptr, true, [&](StorageAdapter* sa) {
        // A count of zero skips the search but still rebuilds the cached list and hands it to the
        // engine.
        return *count == 0 ? Refresh(sa) : Delete(sa, uuids, count);
    });
    WQ_EXIT();
    return r;
}

s32 SAadapter_reload_tmpls_from_files(void* handle) {
    WQ_ENTER();
    const s32 r = Locked(__func__, handle, true, true, Reload);
    WQ_EXIT();
    return r;
}

s32 SAadapter_get_tmpls_info_list(void* handle, u8** headers, u32* count) {
    WQ_ENTER();
    // Works before init as well and then reports zero templates.
    const s32 r = Locked(__func__, handle, count != nullptr, false,
                         [&](StorageAdapter* sa) { return InfoList(sa, headers, count); });
    WQ_EXIT();
    return r;
}

s32 SAadapter_unload_tmpls(void* handle) {
    WQ_ENTER();
    const s32 r = Locked(__func__, handle, true, false, Unload);
    WQ_EXIT();
    return r;
}

s32 SAadapter_refresh_cached_tmpl_list(void* handle) {
    WQ_ENTER();
    const s32 r = Locked(__func__, handle, true, true, Refresh);
    WQ_EXIT();
    return r;
}

s32 SAadapter_get_templates_list(void* handle, TemplateEntry** list) {
    WQ_ENTER();
    const s32 r = Locked(__func__, handle, list != nullptr, false, [&](StorageAdapter* sa) {
        // Without an account list nothing changes.
        if (sa->accounts == nullptr) return SA_OK;
        // The caller's array must have room for templateCount pointers. They still belong to the
        // adapter and become invalid once their entries are freed.
        const u32 n = FillList(sa, list, sa->templateCount);
        if (sa->context != nullptr) sa->context->templateCount = n;
        return SA_OK;
    });
    WQ_EXIT();
    return r;
}

// Works on a directory path without a handle, so it takes no lock and reads the disk instead of
// the loaded accounts.
s32 SAadapter_get_acc_or_tmpl_cnt(const char* dir, u32* count, u32 files, char (*names)[SA_PATH_SIZE],
                                  u32 capacity) {
    WQ_ENTER();
    if (dir == nullptr || count == nullptr) {
        WQ_LOGE("invalid parameter.");
        return SA_ERR_PARAM;
    }
    Fd fd(SaOpenDirAt(AT_FDCWD, dir));
    if (fd.get() < 0) {
        WQ_LOGE("errno:%d, error:%s.", errno, strerror(errno));
        return SA_ERR_OPEN_DIR;
    }
    SaNameList list;
    const s32 r = SaListDir(fd.get(), files, &list);
    if (r != SA_OK) return r;
    *count = list.count;
    // The count gives the full number found even when fewer names fit: twelve entries with a
    // capacity of ten report 12 and fill ten names.
    for (u32 i = 0; names != nullptr && i < list.count && i < capacity; ++i) {
        snprintf(names[i], SA_PATH_SIZE, "%s", list.names[i]);
    }
    SaFreeNames(&list);
    WQ_LOGI("List num:%d.", static_cast<int>(*count));
    WQ_EXIT();
    return SA_OK;
}

}  // extern "C"
