// The POV image module: images the MCU holds for sign-in. At device start
// it fetches up to three of them; the first serves the next capture request
// as if it had just been captured, the others that request's identification
// retries; then they are discarded.
//
// Two tables of one shape, the working one and a no-op one; the capture
// logic selects the one in force when it creates its context (the working
// one needs the secure-link and the POV switches of the device
// configuration) and everyone calls through PovOpsInForce().
//
// The state is one library-wide record behind one recursive lock (the POV
// mutex) that every operation takes. Lock order: the capture logic's mutex,
// then the POV mutex, then the I/O hub's lock. A submission holds the POV
// mutex across the request's completion (and so across the capture-done
// callback and its retries on the same thread); a clear from the API waits
// for it.
//
// What the MCU's POV reply is: an image of the chip's image size, or a
// status of exactly one byte, 0xFF (no image) or 0xFE (TLS on the MCU not
// ready). An image whose first byte happens to be 0xFF is an image.
#pragma once

#include "common/fp_interf.h"
#include "common/logic_interf.h"
#include "common/mcu_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POV_MAX_IMAGES 3u
#define POV_NO_IMAGE 0xFFu
#define POV_TLS_NOT_READY 0xFEu
#define POV_VALIDITY_MS 10000u
// OnRetrievePovImage results.
#define POV_RETRIEVE_OK 0
#define POV_RETRIEVE_EMPTY (-1)  // no image held at that index: the buffer is unchanged
#define POV_RETRIEVE_INVALID (-2)

// The initialisation block (48 bytes).
typedef struct PovInitBlock {
    const McuInterf* mcuInterf;
    McuContext* mcuContext;
    const FpInterf* fpInterf;
    FingerPrintContext* fpContext;
    u64 loaderWord0;
    u32 imageBytes;
    u32 reserved;
} PovInitBlock;

#ifdef __cplusplus
static_assert(sizeof(PovInitBlock) == 48, "POV initialisation block");
#endif

// Completes the pending request with a stored image: non-zero when it did.
typedef u32 (*PovSubmitCallback)(void* user, ImageRef* ref);

typedef struct PovOps {
    void (*Init)(const PovInitBlock* block);                        // 0
    void (*Uninit)(void);                                           // 1
    void (*OnDeviceStart)(StartInfo* info);                         // 2
    void (*Reserved3)(void);                                        // 3
    void (*OnRecvPovImage)(const u8* image);                        // 4
    u32 (*SubmitPovImage)(PovSubmitCallback callback, void* user);  // 5
    void (*Reserved6)(void);                                        // 6
    u32 (*Reserved7)(void);                                         // 7
    void (*Reserved8)(void);                                        // 8
    void (*OnGetPovImage)(void);                                    // 9
    i32 (*OnRetrievePovImage)(u8* buffer, u32 size, u32 index);     // 10
    void (*PovClearImage)(void);                                    // 11
} PovOps;

extern const PovOps g_povWorking;
extern const PovOps g_povNoop;

// The table in force (the no-op one until a logic context selects).
const PovOps* PovOpsInForce(void);
void PovSelect(const PovOps* ops);

// PovClearImage of the table in force (the API's FpClearPovImage).
void PovClearImage(void);

// Images held now (tests and logs).
u32 PovImageCount(void);

#ifdef __cplusplus
}
#endif
