/*
 * Turns requests to isolate or release the power button into one SetEcCtrl call to the MCU. Enable
 * and Disable write the value, the mode and the delay into the shared record and, with a non-zero
 * runNow, call the worker, which sleeps, sends what the record holds and notes the resulting
 * state. Enable, Disable and the worker each take the module lock, so the lock must be recursive
 * for that nested call. Init has to come first: without a record no operation reaches the MCU.
 */
#include "PwrBtnShield/pwrbtn_shield.h"

#include <errno.h>
#include <time.h>


#include "common/fp_context.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "logic/module_state.h"

namespace {

struct PwrBtnShieldContext {
    const McuInterf* mcuInterf;
    McuContext* mcuContext;
    u32 cancelFlag;
    u32 delayMs;
    u32 isolateValue;  // what goes to the MCU
    u32 mode;          // second value for the MCU
    u8 state;          // 1 after 0 was sent, 0 after non-zero
    u32 enabled;
};

// The state (the worker runs inside Enable and Disable, under the lock).
ModuleState<PwrBtnShieldContext> g_module([](PwrBtnShieldContext* s) { gfree(s); });
constinit OpsInForce<PwrBtnShieldOps> g_inForce(&g_pwrBtnShieldNoop);

using Lock = ModuleState<PwrBtnShieldContext>::Lock;

// The state, logged when there is none; with the lock held.
PwrBtnShieldContext* Ready() {
    if (g_module.get() == nullptr) WQ_LOGE("module not inited");
    return g_module.get();
}

// The value that switches isolation on: 1 with the default polarity.
u32 IsolateOn() { return g_deviceConfig.shieldPolarity == 0 ? 1u : 0u; }

void Init(const McuInterf* mcuInterf, McuContext* mcuContext) {
    WQ_ENTER();
    if (mcuInterf == nullptr || mcuContext == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    auto* s = static_cast<PwrBtnShieldContext*>(galloc0(sizeof(PwrBtnShieldContext)));
    if (s == nullptr) return;
    s->mcuInterf = mcuInterf;
    s->mcuContext = mcuContext;
    // Nothing has been sent yet, so the state starts as after a sent 0; galloc0 leaves enabled at
    // 0, so the first Enable goes through.
    s->state = 1;
    g_module.Replace(s);
    WQ_EXIT();
}

void Uninit() { (void)g_module.Clear(); }

void Enable(u32 mode, u32 delayMs, u32 runNow) {
    WQ_ENTER();
    Lock lock(g_module.mutex());
    PwrBtnShieldContext* s = Ready();
    if (s == nullptr) return;
    if (s->enabled != 0) {
        WQ_LOGT("PwrBtnShiled has enable.");
        return;
    }
    s->mode = mode;
    s->enabled = 1;
    s->isolateValue = IsolateOn();
    s->delayMs = delayMs;
    WQ_LOGI("Power Isolate:ON");
    if (runNow != 0) PwrBtnShield_Worker();
    WQ_EXIT();
}

void Disable(u32 mode, u32 delayMs, u32 runNow) {
    WQ_ENTER();
    Lock lock(g_module.mutex());
    PwrBtnShieldContext* s = Ready();
    if (s == nullptr) return;
    s->mode = mode;
    // The opposite of IsolateOn(): polarity 0 sends 1 for on and 0 for off, polarity 1 sends 0 for
    // on and 1 for off.
    s->isolateValue = g_deviceConfig.shieldPolarity;
    s->delayMs = delayMs;
    WQ_LOGI("Power Isolate:OFF");
    if (runNow != 0) PwrBtnShield_Worker();
    // Disable doesn't test this flag first, so a release is sent even when no Enable came before
    // it.
    s->enabled = 0;
    WQ_EXIT();
}

// Before Init and after Uninit these change nothing and read as the no-op
// table does.
void SetFlag(u32 flag) {
    Lock lock(g_module.mutex());
    if (g_module.get() != nullptr) g_module.get()->cancelFlag = flag;
}

u32 GetFlag() {
    Lock lock(g_module.mutex());
    return g_module.get() != nullptr ? g_module.get()->cancelFlag : 0u;
}

u8 GetState() {
    Lock lock(g_module.mutex());
    return g_module.get() != nullptr ? g_module.get()->state : 0u;
}

void ResetEnable() {
    Lock lock(g_module.mutex());
    if (g_module.get() != nullptr) g_module.get()->enabled = 0;
}

void NoopInit(const McuInterf*, McuContext*) {}
void NoopVoid() {}
void NoopSwitch(u32, u32, u32) {}
void NoopSetFlag(u32) {}
u32 NoopGetFlag() { return 0; }
u8 NoopGetState() { return 0; }

}  // namespace

extern "C" {

const PwrBtnShieldOps g_pwrBtnShieldWorking = {Init, Uninit, Enable, Disable, SetFlag, GetFlag, GetState, ResetEnable};
const PwrBtnShieldOps g_pwrBtnShieldNoop = {NoopInit,    NoopVoid,    NoopSwitch,   NoopSwitch,
                                            NoopSetFlag, NoopGetFlag, NoopGetState, NoopVoid};

const PwrBtnShieldOps* PwrBtnShieldOpsInForce(void) { return g_inForce.get(); }

void PwrBtnShieldSelect(const PwrBtnShieldOps* ops) { g_inForce.Select(ops); }

void PwrBtnShieldReleaseAfterCancel(void) {
    const PwrBtnShieldOps* shield = PwrBtnShieldOpsInForce();
    if (shield->GetFlag() != 0) {
        shield->Disable(0, 0, 1);
        shield->SetFlag(0);
    }
}

u32 PwrBtnShield_Worker(void) {
    WQ_ENTER();
    Lock lock(g_module.mutex());
    PwrBtnShieldContext* s = g_module.get();
    if (s == nullptr) {
        WQ_INVALID_PARAM();
        WQ_EXIT();
        return 0;
    }
    // The whole delay, in milliseconds.
    if (s->delayMs != 0) {
        // A delay of 1500 ms becomes 1 s and 500000000 ns, which keeps the nanosecond part below
        // one second as nanosleep requires.
        struct timespec rest = {static_cast<time_t>(s->delayMs / 1000u), static_cast<long>(s->delayMs % 1000u) * 1000000L};
        // nanosleep writes the time left into rest, so a sleep broken by a signal goes on with the
        // remainder.
        while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
        }
    }
    if (s->mcuInterf->SetEcCtrl != nullptr) {
        (void)s->mcuInterf->SetEcCtrl(s->mcuContext, static_cast<u8>(s->isolateValue), static_cast<u8>(s->mode));
    }
    // The state follows the value sent and not the polarity: with polarity 1, switching isolation
    // on sends 0 and gives state 1.
    s->state = s->isolateValue == 0 ? 1u : 0u;
    WQ_EXIT();
    return 0;
}

}  // extern "C"
