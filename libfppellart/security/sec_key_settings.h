// Key settings: the fixed inputs of the key builders, the root key material,
// the default TLS link key and the default diversifier, read once per process
// from a root-owned file that only its owner may read.
#pragma once

#include <cstdint>

#define SEC_KEY_SETTINGS_PATH "/etc/pellart/fp_keys.conf"

extern "C" {

// Fixed inputs of one key builder.
struct SecBuilderInputs {
    uint8_t seed[6];
    uint8_t filler[13];   // fills the AES step block behind the three input bytes
    uint8_t aesKey[32];   // key field of the four AES steps (prefixes of 16, 16, 32, 24 bytes)
    uint8_t hmacKey[16];  // key of the HMAC step
};

struct SecKeySettings {
    uint8_t pbkdf2Password[32];
    uint8_t rootHmacKey[16];
    uint8_t tlsDefaultKey[3];
    uint8_t defaultDiversifier[6];
    uint8_t sealKdfLabel[10];
    uint8_t sealKdfContext[15];
    uint8_t gcmAdditionalData[16];
    uint8_t whiteIvLabel[9];
    uint8_t hmacV4Separator[4];
    uint8_t key1VarSeedVariant2[6];
    uint8_t key1VarSeedDefault[6];
    SecBuilderInputs white;
    SecBuilderInputs key1Div;
    SecBuilderInputs key2Div;
    SecBuilderInputs key1Var;  // its seed is unused: see the two words above
    SecBuilderInputs key2Var;
};

// The settings of the process, loaded from SEC_KEY_SETTINGS_PATH on the first
// call; NULL when the file is missing, unsafe or malformed (logged once).
const SecKeySettings* SecKeySettingsGet(void);

// Loads the settings now (once per process) so that a broken file is
// reported at start-up; 0 or -0x100009.
int32_t SecKeySettingsInit(void);

// Reads and checks one settings file: regular file, owned by root, no access
// for group or others, every name present once with its exact length.
// 0 or -0x100009 with the reason logged. The loader's worker, open to tests.
int32_t SecKeySettingsParse(const char* path, SecKeySettings* out);

// The TLS link key that the server uses before provisioning: copies the
// bytes into key (capacity *length) and sets *length. 0, -0x100001,
// -0x100006 or -0x100009.
int32_t SecGetDefaultTlsKey(uint8_t* key, uint32_t* length);

// The fixed diversifier of older template files and of the FAR/FRR data
// files. 0, -0x100001 or -0x100009.
int32_t SecGetDefaultDiversifier(uint8_t diversifier[6]);

}  // extern "C"
