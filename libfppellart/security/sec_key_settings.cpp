// Loader of the key settings file. Values are never logged.
#include "security/sec_key_settings.h"

#include "common/wq_log.h"
#include "security/jvr_crypto.h"
#include "security/sec_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Upper limit for the file size, and so for the memory allocated to read it.
constexpr size_t kMaxFileSize = 16384;

// Links a name in the file to a byte range inside SecKeySettings, so that ParseText can fill every
// member with the same loop.
struct Field {
    const char* name;
    size_t offset;
    size_t size;
};

// Offset and size come from the struct itself, so changing the length of a member also changes the
// length demanded of the file.
#define SEC_FIELD(name, member) {name, offsetof(SecKeySettings, member), sizeof(SecKeySettings::member)}
// Expands to three table rows, for the parts that each set of builder inputs takes from the file.
#define SEC_BUILDER_FIELDS(prefix, member)                                                             \
    {prefix "_filler", offsetof(SecKeySettings, member.filler), sizeof(SecBuilderInputs::filler)},     \
        {prefix "_aes_key", offsetof(SecKeySettings, member.aesKey), sizeof(SecBuilderInputs::aesKey)}, \
        {prefix "_hmac_key", offsetof(SecKeySettings, member.hmacKey), sizeof(SecBuilderInputs::hmacKey)}
// Kept apart from the other builder fields because key1var has no single seed: two rows of the
// table give its variants instead.
#define SEC_SEED_FIELD(prefix, member) \
    {prefix "_seed", offsetof(SecKeySettings, member.seed), sizeof(SecBuilderInputs::seed)}

// Every row is mandatory, and the order matters only for which missing name is reported first. A
// new row makes existing settings files fail until they contain it.
const Field kFields[] = {
    SEC_FIELD("pbkdf2_password", pbkdf2Password),
    SEC_FIELD("root_hmac_key", rootHmacKey),
    SEC_FIELD("tls_default_key", tlsDefaultKey),
    SEC_FIELD("default_diversifier", defaultDiversifier),
    SEC_FIELD("seal_kdf_label", sealKdfLabel),
    SEC_FIELD("seal_kdf_context", sealKdfContext),
    SEC_FIELD("gcm_additional_data", gcmAdditionalData),
    SEC_FIELD("white_iv_label", whiteIvLabel),
    SEC_FIELD("hmac_v4_separator", hmacV4Separator),
    SEC_FIELD("key1var_seed_variant2", key1VarSeedVariant2),
    SEC_FIELD("key1var_seed_default", key1VarSeedDefault),
    SEC_SEED_FIELD("white", white),
    SEC_BUILDER_FIELDS("white", white),
    SEC_SEED_FIELD("key1div", key1Div),
    SEC_BUILDER_FIELDS("key1div", key1Div),
    SEC_SEED_FIELD("key2div", key2Div),
    SEC_BUILDER_FIELDS("key2div", key2Div),
    SEC_BUILDER_FIELDS("key1var", key1Var),
    SEC_SEED_FIELD("key2var", key2Var),
    SEC_BUILDER_FIELDS("key2var", key2Var),
};
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

// Returns 0 to 15, or -1 for a character that isn't a hexadecimal digit.
int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns a view into the same text, so no copy arises. Dropping '\r' makes files with Windows
// line ends acceptable.
std::string_view Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Whether the text before '=' looks like a name of the file: a letter, then
// letters, digits and '_', with at least one character that no hexadecimal
// value has. Anything else (a value written on the wrong side) is not
// repeated in the log.
bool LooksLikeName(std::string_view text) {
    if (text.empty() || text.size() > 40 || !isalpha(static_cast<unsigned char>(text[0]))) return false;
    bool notHex = false;
    for (char c : text) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
        // '_' counts here too. "white_seed" passes, while "deadbeef" consists of hexadecimal
        // digits alone and is treated as a possible value.
        if (!isxdigit(static_cast<unsigned char>(c))) notHex = true;
    }
    return notHex;
}

// Logs the reason and returns the common error code, so callers can return its result directly. A
// lineNo of 0 marks a problem with the file as a whole and leaves the line number out.
int32_t Fail(const char* path, const char* reason, unsigned lineNo = 0, const char* name = nullptr) {
    if (lineNo != 0)
        WQ_LOGE("key settings %s: %s (line %u%s%s); sealing and the TLS link are disabled", path, reason, lineNo,
                name ? ", name " : "", name ? name : "");
    else
        WQ_LOGE("key settings %s: %s%s%s; sealing and the TLS link are disabled", path, reason, name ? ": " : "",
                name ? name : "");
    return SEC_ERR_KEY_SETTINGS;
}

// Parses in place (no copies of the values are made).
int32_t ParseText(const char* path, std::string_view text, SecKeySettings* out) {
    // One flag per table row, used both to refuse duplicates and to find missing names at the end.
    bool seen[kFieldCount] = {};
    size_t pos = 0;
    unsigned lineNo = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Set before any continue, so blank lines also advance. After a last line without '\n' it
        // lies past the end and stops the loop.
        pos = end + 1;
        lineNo++;
        // Cuts comments even behind a value; '#' can't be part of a hexadecimal value.
        size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        line = Trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return Fail(path, "line without '='", lineNo);
        // Compared in place: what stands before '=' is copied nowhere until
        // it is known to be a name.
        const std::string_view name = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        size_t idx = 0;
        while (idx < kFieldCount && name != kFields[idx].name) idx++;
        if (idx == kFieldCount) {
            // The temporary string lives until the whole call to Fail has finished, so the pointer
            // stays valid while it is logged.
            return Fail(path, "unknown name", lineNo, LooksLikeName(name) ? std::string(name).c_str() : nullptr);
        }
        const Field& f = kFields[idx];
        if (seen[idx]) return Fail(path, "name given twice", lineNo, f.name);
        // An exact match is required: 16 bytes need 32 digits. This also keeps the indexing in the
        // loop below within the value.
        if (value.size() != 2 * f.size) return Fail(path, "value has the wrong length", lineNo, f.name);
        uint8_t* dst = reinterpret_cast<uint8_t*>(out) + f.offset;
        for (size_t i = 0; i < f.size; i++) {
            int hi = Nibble(value[2 * i]);
            int lo = Nibble(value[2 * i + 1]);
            if (hi < 0 || lo < 0) return Fail(path, "value is not hexadecimal", lineNo, f.name);
            // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
            dst[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        seen[idx] = true;
    }
    for (size_t i = 0; i < kFieldCount; i++)
        if (!seen[i]) return Fail(path, "missing name", 0, kFields[i].name);
    return SEC_OK;
}

// Process-wide result of the single load. The settings may be used only when ok is true.
struct Loaded {
    std::once_flag once;
    SecKeySettings settings;
    bool ok = false;
};
Loaded g_loaded;

// Runs once under call_once and returns normally even on failure, so a failed load isn't retried.
// A corrected file takes effect when the process is started again.
void LoadOnce() {
    g_loaded.ok = SecKeySettingsParse(SEC_KEY_SETTINGS_PATH, &g_loaded.settings) == SEC_OK;
    if (!g_loaded.ok) JvrWipe(&g_loaded.settings, sizeof(g_loaded.settings));
}

}  // namespace

extern "C" {

// Checks the file, reads it whole and parses it. out changes only on success.
int32_t SecKeySettingsParse(const char* path, SecKeySettings* out) {
    if (path == nullptr || out == nullptr) return SEC_ERR_INVALID_PARAM;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting if the path is a FIFO.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, because the logging call may change errno.
        int err = errno;
        WQ_LOGE("key settings %s: cannot open (errno %d); sealing and the TLS link are disabled", path, err);
        return SEC_ERR_KEY_SETTINGS;
    }
    struct stat st;
    int32_t ret = SEC_OK;
    // Asks about the open descriptor and not the path, so the checks apply to the very file that
    // is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ret = Fail(path, "not a regular file");
    } else if (st.st_uid != 0) {
        ret = Fail(path, "not owned by root");
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ret = Fail(path, "group or others have access (must be mode 0400 or 0600)");
    } else if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxFileSize) {
        ret = Fail(path, "empty or too large");
    }
    std::string text;
    if (ret == SEC_OK) {
        // Sized once before reading, so the string never reallocates and leaves no stray copy of
        // the values behind.
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = read(fd, text.data() + got, text.size() - got);
            // An interrupted read is repeated. End of file or another error ends the loop and
            // shows up as a short read.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != text.size()) ret = Fail(path, "short read");
    }
    close(fd);
    if (ret == SEC_OK) {
        // Parsed into a local first, since ParseText may stop halfway with some members filled.
        // The local is wiped in both cases.
        SecKeySettings parsed;
        memset(&parsed, 0, sizeof(parsed));
        ret = ParseText(path, text, &parsed);
        if (ret == SEC_OK) memcpy(out, &parsed, sizeof(parsed));
        JvrWipe(&parsed, sizeof(parsed));
    }
    // Reached on failure as well, so the raw file content is cleared after every attempt that read
    // it.
    JvrWipe(text.data(), text.size());
    return ret;
}

// The first call loads the file and later calls return the same result; concurrent callers wait
// for the load. The pointer refers to static storage and must not be freed.
const SecKeySettings* SecKeySettingsGet(void) {
    std::call_once(g_loaded.once, LoadOnce);
    return g_loaded.ok ? &g_loaded.settings : nullptr;
}

// Triggers the load early, so a bad file is reported at start and not at the first use of a key.
int32_t SecKeySettingsInit(void) { return SecKeySettingsGet() ? SEC_OK : SEC_ERR_KEY_SETTINGS; }

// length is the capacity on entry and the key size on success. If the buffer is too small, neither
// key nor length is changed.
int32_t SecGetDefaultTlsKey(uint8_t* key, uint32_t* length) {
    if (key == nullptr || length == nullptr) return SEC_ERR_INVALID_PARAM;
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    if (*length < sizeof(s->tlsDefaultKey)) return SEC_ERR_OUTPUT_TOO_SMALL;
    memcpy(key, s->tlsDefaultKey, sizeof(s->tlsDefaultKey));
    *length = sizeof(s->tlsDefaultKey);
    return SEC_OK;
}

// Takes no length, as the array size in the signature is the contract with the caller.
int32_t SecGetDefaultDiversifier(uint8_t diversifier[6]) {
    if (diversifier == nullptr) return SEC_ERR_INVALID_PARAM;
    const SecKeySettings* s = SecKeySettingsGet();
    if (s == nullptr) return SEC_ERR_KEY_SETTINGS;
    memcpy(diversifier, s->defaultDiversifier, sizeof(s->defaultDiversifier));
    return SEC_OK;
}

}  // extern "C"
