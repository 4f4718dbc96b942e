// MCU message dispatch: every complete message is matched to the request
// that waits for it, parsed by its command group, its reply data handed to
// the request, and the matching event raised. Runs on the MCU context's
// pool threads.
#include <string.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "iohub/io_hub.h"
#include "mcu/mcu_context.h"

namespace {

// Sub-code of a command within its group.
u32 SubCode(u16 cmd) { return (static_cast<u32>(cmd) >> 1) & 0x7u; }

// The low byte comes first, so 0x34 0x12 reads as 0x1234. Two bytes are read without a check, so
// callers must test the length beforehand.
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// A copy of the first length - 1 bytes (the checksum byte is left out).
u32 CopyWithoutChecksum(const McuMsgView* msg, McuDataRecord* out) {
    // Clearing the record first means every failing return leaves a null pointer and length 0.
    memset(out, 0, sizeof(*out));
    if (msg->length == 0) {
        WQ_LOGE("bad data");
        return 0;
    }
    // A single byte is the checksum alone. That counts as success with no data, and no zero-sized
    // allocation is made.
    if (msg->length == 1) return 1;
    out->data = static_cast<u8*>(galloc(msg->length - 1));
    if (out->data == nullptr) return 0;
    memcpy(out->data, msg->data, msg->length - 1);
    // The length is set only once the bytes are in place, so a non-zero length implies a valid
    // buffer.
    out->length = msg->length - 1;
    return 1;
}

// The chip's interrupt parser, looked up under the context's table lock.
u32 ParseInterrupt(McuContext* ctx, u32 code, u32* bits) {
    if (ctx == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The function and the context it is called with are taken from one snapshot, so they belong
    // together.
    McuTables t;
    McuSnapshotTables(ctx, &t);
    if (t.fpParser == nullptr || t.fpParser->FpParseInt == nullptr) {
        WQ_LOGE("FpParseInt callback func is NULL");
        return 0;
    }
    return t.fpParser->FpParseInt(t.fpContext, code, bits);
}

}  // namespace

extern "C" {

// Message layout: interrupt code (2 bytes), touch flag (2), the base data (baseSize), checksum
// (1). On success with an event bit set, the caller owns fdtData and base and must free both, as
// _McuParsePackage does. On failure the record holds no buffers.
u32 McuParseFdt(McuContext* ctx, const McuMsgView* msg, McuFdtRecord* out) {
    memset(out, 0, sizeof(*out));
    // Three bytes is the least that holds the interrupt code and a checksum, so the read of the
    // code below stays inside the message.
    if (ctx == nullptr || msg == nullptr || msg->length <= 2) {
        WQ_LOGE("bad data");
        return 0;
    }
    const u16 code = Le16(msg->data);
    WQ_LOGT("cmd: 0x%x, interrupt: 0x%x", msg->command, code);
    u32 bits = 0;
    if (ParseInterrupt(ctx, code, &bits) == 0) {
        WQ_FAILED();
        return 0;
    }
    const u32 sub = SubCode(msg->command);
    // Sub-code 3 replaces whatever the chip's parser reported. For command 0x36, (0x36 >> 1) & 7
    // is 3, so the bits become exactly 0x20 and the up/down choice below is skipped.
    if (sub == 3) {
        bits = 0x20;  // manual report
    } else if ((bits & 0x80u) != 0) {
        // Bit 0x80 does not tell the direction; the command does. With bits 0x80, command 0x34
        // (sub-code 2) gives 0x90, up, while 0x32 (sub-code 1) gives 0x88, down. Bit 0x80 itself
        // stays set in eventBits.
        if (sub == 2) {
            bits |= 0x10u;
            WQ_LOGI("receive fdt:up");
        } else {
            bits |= 0x08u;
            WQ_LOGI("receive fdt:down");
        }
    }
    // Bit 0x40 wins over the down bit, which would otherwise select the up-base calculation
    // further on. For example 0xC8 becomes 0xC0, and the down base is calculated instead.
    if ((bits & 0x40u) != 0 && (bits & 0x08u) != 0) bits &= ~0x08u;
    out->eventBits = bits;
    // With none of these four bits there is no base to work out. The parse still succeeds, with
    // null buffers and baseSize 0, and eventBits reaches the event callback.
    if ((bits & (0x08u | 0x10u | 0x20u | 0x40u)) == 0) return 1;

    McuTables t;
    McuSnapshotTables(ctx, &t);
    const u32 baseSize = t.fpInfo != nullptr ? t.fpInfo->fdtBaseSize : 0;
    // The 5 is the code, the touch flag and the checksum around the base data: a baseSize of 24
    // needs at least 29 bytes. This check covers the flag read and the memcpy below. The record is
    // cleared on failure because eventBits is already set.
    if (baseSize == 0 || msg->length < baseSize + 5) {
        WQ_LOGE("bad data, bufSize: %d", static_cast<int>(msg->length));
        memset(out, 0, sizeof(*out));
        return 0;
    }
    // Only down and manual events take the touch flag from the message; for the others it stays 0.
    if ((bits & (0x08u | 0x20u)) != 0) {
        out->touchFlag = Le16(msg->data + 2);
        WQ_LOGT("fdt touch flag: 0x%x", out->touchFlag);
    }
    out->fdtData = static_cast<u8*>(galloc(baseSize));
    out->base = static_cast<u8*>(galloc0(baseSize));
    u32 ok = 0;
    if (out->fdtData != nullptr && out->base != nullptr && t.fpInterf != nullptr) {
        memcpy(out->fdtData, msg->data + 4, baseSize);
        // A down event calculates the base for detecting the up, which also needs the touch flag.
        // Up, manual and 0x40 events calculate the down base from the data alone.
        if ((bits & 0x08u) != 0) {
            ok = t.fpInterf->FpCalcFdtUpBase != nullptr &&
                 t.fpInterf->FpCalcFdtUpBase(t.fpContext, out->touchFlag, out->fdtData, baseSize, out->base) != 0;
        } else {
            ok = t.fpInterf->FpCalcFdtDownBase != nullptr &&
                 t.fpInterf->FpCalcFdtDownBase(t.fpContext, out->fdtData, baseSize, out->base) != 0;
        }
    }
    // Reached with 0 when an allocation failed, when the chip table or its function is absent, or
    // when the calculation failed. Both buffers are released here and the record cleared, so the
    // caller must not free anything after a 0.
    if (ok == 0) {
        gfree(out->fdtData);
        gfree(out->base);
        memset(out, 0, sizeof(*out));
        return 0;
    }
    WQ_LOG_HEX(LOG_LEVEL_TRACE, (bits & 0x08u) != 0 ? "fdt up base" : "fdt down base / fdt manual base", out->fdtData,
               baseSize);
    WQ_LOG_HEX(LOG_LEVEL_TRACE, "fdtBaseTranslated", out->base, baseSize);
    // Set last, so a non-zero baseSize means both buffers are filled.
    out->baseSize = baseSize;
    return 1;
}

// Sub-code 0 (0xB0) is an acknowledgement. Sub-code 1 (0xB2) succeeds with an all-zero record,
// which DispatchAck recognises by ack being 0.
u32 McuParseMsg(McuContext* ctx, const McuMsgView* msg, McuAckRecord* out) {
    (void)ctx;
    memset(out, 0, sizeof(*out));
    const u32 sub = SubCode(msg->command);
    if (sub == 0) {
        if (msg->length <= 1) {
            WQ_LOGE("bad package");
            return 0;
        }
        // The acknowledged command, then the flags byte, then the checksum.
        // An acknowledgement of two bytes carries the flags byte only: it
        // names no command, and the checksum holds no flags.
        out->ack = 1;
        // Three bytes 0x20 0x01 sum give ackCmd 0x20 with flags 0x01; two bytes 0x01 sum give no
        // command and flags 0x01.
        out->hasCmd = msg->length >= 3 ? 1 : 0;
        out->ackCmd = out->hasCmd != 0 ? msg->data[0] : 0;
        // Bit 1 of the flags byte: flags 0x03 set powerLost to 1, flags 0x01 leave it 0.
        out->powerLost = (msg->data[out->hasCmd != 0 ? 1 : 0] >> 1) & 0x1u;
        return 1;
    }
    if (sub == 1) return 1;
    WQ_LOGW("unknown cmd: 0x%x", msg->command);
    return 0;
}

// Sub-code 0 (0x80) succeeds with an empty record; sub-code 1 (0x82) returns a copy of the bytes
// before the checksum, which the caller frees. Unlike CopyWithoutChecksum, a message holding only
// a checksum is refused.
u32 McuParseRegRw(McuContext* ctx, const McuMsgView* msg, McuRegRecord* out) {
    (void)ctx;
    memset(out, 0, sizeof(*out));
    if (msg->length <= 1) {
        WQ_LOGE("bad data");
        return 0;
    }
    const u32 sub = SubCode(msg->command);
    if (sub == 0) return 1;
    if (sub == 1) {
        out->kind = 1;
        out->data = static_cast<u8*>(galloc(msg->length - 1));
        if (out->data == nullptr) return 0;
        memcpy(out->data, msg->data, msg->length - 1);
        out->length = msg->length - 1;
        return 1;
    }
    WQ_LOGW("unknown cmd: 0x%x", msg->command);
    return 0;
}

// Shared by several slots of the parser tables, since these groups need no decoding. The copy
// belongs to the caller, and HandData frees it.
u32 McuParseData(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out) {
    (void)ctx;
    return CopyWithoutChecksum(msg, out);
}

// Sets unsolicited for sub-codes 0 and 1, which report something on their own; the dispatcher then
// gives no data to a request. For the other known sub-codes the value goes back as reply data.
u32 McuParseNotice(McuContext* ctx, const McuMsgView* msg, McuNoticeRecord* out) {
    memset(out, 0, sizeof(*out));
    switch (SubCode(msg->command)) {
        case 0: {
            if (msg->length < 3) {
                WQ_LOGE("bad data, buffSize: %d", static_cast<int>(msg->length));
                return 0;
            }
            out->unsolicited = 1;
            // flags tells the two unsolicited kinds apart: with 0x1, value and intStatus are
            // filled; with 0x2 both stay 0.
            out->flags = 0x1;
            out->value = Le16(msg->data);
            if (ParseInterrupt(ctx, out->value, &out->intStatus) == 0) {
                WQ_FAILED();
                return 0;
            }
            return 1;
        }
        case 1:
            out->unsolicited = 1;
            out->flags = 0x2;
            return 1;
        // These succeed with value 0, so the request receives two zero bytes.
        case 2:
        case 4:
            return 1;
        // One status byte, widened to the 16-bit value: 0x05 is handed on as the bytes 0x05 0x00.
        case 5:
            if (msg->length == 0) {
                WQ_LOGE("bad data");
                return 0;
            }
            out->value = msg->data[0];
            return 1;
        default:
            WQ_LOGW("unknown notice cmd (0x%x)", msg->command);
            return 0;
    }
}

// The command alone carries the meaning, so the message bytes and their length are not looked at.
u32 McuParseTlsConn(McuContext* ctx, const McuMsgView* msg, McuTlsConnRecord* out) {
    (void)ctx;
    (void)msg;
    out->connect = 1;
    return 1;
}

}  // extern "C"

namespace {

// Raises one event; an empty slot is logged with its name.
void Raise(IoEvtCallback cb, const char* name, void* user, void* record) {
    if (cb == nullptr) {
        WQ_LOGW("%s callback func is NULL", name);
        return;
    }
    // The call is direct. Records are locals of the dispatcher and their buffers are freed after
    // it returns, so a callback that needs the data later must copy it.
    cb(user, record);
}

// A data record handed to the request, then freed.
void HandData(IoHub* hub, IoRequest* req, u16 cmd, McuDataRecord* rec) {
    IoHubNotifyDataProcessed(hub, req, cmd, rec->data, rec->length);
    gfree(rec->data);
    rec->data = nullptr;
}

using DataParser = u32 (*)(McuContext*, const McuMsgView*, McuDataRecord*);

void ParseAndHand(McuContext* ctx, DataParser parser, const char* name, IoHub* hub, IoRequest* req,
                  const McuMsgView* view) {
    if (parser == nullptr) {
        WQ_LOGE("%s callback func is NULL", name);
        return;
    }
    McuDataRecord rec;
    memset(&rec, 0, sizeof(rec));
    // Nothing is freed when the parser returns 0, so a parser must leave no buffer in the record
    // on failure. CopyWithoutChecksum keeps to this.
    if (parser(ctx, view, &rec) == 0) {
        WQ_FAILED();
        return;
    }
    HandData(hub, req, view->command, &rec);
}

void DispatchImage(McuContext* ctx, const McuTables& t, IoHub* hub, IoRequest* req, const DataIn* msg) {
    if (t.fpParser == nullptr || t.fpParser->FpParseImage == nullptr) {
        WQ_LOGE("ParseImage callback func is NULL");
        return;
    }
    (void)ctx;
    // Five leading bytes precede the image data, so at least six are needed for the subtraction
    // below to leave something to parse.
    if (msg->total <= 5) {
        WQ_LOGE("bad data, bufSize: %d", static_cast<int>(msg->total));
        return;
    }
    McuImageRecord image;
    memset(&image, 0, sizeof(image));
    // Set before the chip's parser runs, so the parser receives the record with the image type
    // already in it.
    image.bootImage = msg->buffer[0] == 0xAA ? 1 : 0;
    WQ_LOGI("%s", image.bootImage != 0 ? "image type: boot" : "image type: normal");
    // The length passed runs to the end of the message and so includes its last byte, which the
    // other parsers drop as the checksum.
    if (t.fpParser->FpParseImage(t.fpContext, msg->buffer + 5, msg->total - 5, &image) == 0) {
        WQ_FAILED();
        gfree(image.data);
        return;
    }
    // The request is served first, then the event. Both use image.data, so the free has to stay
    // last.
    IoHubNotifyDataProcessed(hub, req, msg->cmd, image.data, image.size);
    Raise(t.events.EvtImage, "EvtImage", t.events.user, &image);
    gfree(image.data);
}

// Skips the same five leading bytes as DispatchImage, but the result goes to the request only; no
// event is raised.
void DispatchNav(const McuTables& t, IoHub* hub, IoRequest* req, const DataIn* msg) {
    if (t.fpParser == nullptr || t.fpParser->FpParseNav == nullptr) {
        WQ_LOGE("ParseNav callback func is NULL");
        return;
    }
    if (msg->total <= 5) {
        WQ_LOGE("bad data, bufSize: %d", static_cast<int>(msg->total));
        return;
    }
    McuDataRecord rec;
    memset(&rec, 0, sizeof(rec));
    if (t.fpParser->FpParseNav(t.fpContext, msg->buffer + 5, msg->total - 5, &rec) == 0) {
        WQ_FAILED();
        gfree(rec.data);
        return;
    }
    HandData(hub, req, msg->cmd, &rec);
}

// An acknowledgement that names its command goes only to the request that
// sent that command; one that names none (or one that cannot be parsed) to
// the request in flight. The hub keeps late ones from standing in for the
// next command's.
void DispatchAck(McuContext* ctx, const McuParser* parser, const McuTables& t, IoHub* hub, const McuMsgView* view) {
    // Each path through this function tells the hub about an acknowledgement, even when the
    // message cannot be understood.
    if (parser->ParseMsg == nullptr) {
        IoHubNotifyAck(hub);
        WQ_LOGE("ParseMsg callback func is NULL");
        return;
    }
    // Not cleared here, so a parser that returns success must have set every field. McuParseMsg
    // does so with its memset.
    McuAckRecord ack;
    if (parser->ParseMsg(ctx, view, &ack) == 0) {
        IoHubNotifyAck(hub);
        WQ_FAILED();
        return;
    }
    if (ack.ack != 0 && ack.hasCmd != 0) {
        IoHubNotifyAckCmd(hub, ack.ackCmd);
    } else if (ack.ack != 0) {
        IoHubNotifyAck(hub);
    } else {
        IoHubNotifyAck(hub);
        WQ_LOGW("not ack msg");
    }
    // Raised after the hub has been told, so a slow callback does not hold back the
    // acknowledgement.
    if (ack.powerLost != 0) Raise(t.events.EvtMcuPowerLost, "EvtMcuPowerLost", t.events.user, &ack);
}

}  // namespace

extern "C" {

// Filled by position, so the order must follow the fields of McuParser. Several slots hold the
// same function, and a swap of slots with the same signature would compile unnoticed.
constinit const McuParser g_mcuCommonParser = {
    McuParseFdt,  McuParseMsg,    McuParseRegRw,   McuParseData, McuParseData,
    McuParseData, McuParseNotice, McuParseTlsConn, McuParseData, McuParseData,
};

// The high nibble of the command picks the group and bits 1 to 3 the sub-code: 0x36 is group 3,
// sub-code 3. Acknowledgements leave early; other messages are matched to a request, parsed,
// handed on and raised as events.
void _McuParsePackage(McuContext* ctx, DataIn* msg) {
    if (ctx == nullptr || msg == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    // A total above received is a message whose bytes have not all arrived. The parsers trust the
    // length they get, so it is refused here.
    if (msg->total == 0 || msg->total > msg->received || msg->buffer == nullptr) {
        WQ_LOGE("DataIn invalid");
        return;
    }
    // A driver's own table takes the place of the common one as a whole; a null slot in it is not
    // filled from the common table.
    const McuParser* parser = ctx->module != nullptr ? ctx->module->Parser : nullptr;
    if (parser == nullptr) parser = &g_mcuCommonParser;
    McuTables t;
    McuSnapshotTables(ctx, &t);
    IoHub* hub = ctx->io.hub;
    // The view borrows the message buffer, so it is usable only while msg is. The command is cut
    // to 8 bits here but not in group: 0x1A2 gives group 0x1A and ends in the default case.
    const McuMsgView view{static_cast<u16>(msg->cmd & 0xFFu), msg->buffer, msg->total};
    const u32 group = static_cast<u32>(msg->cmd) >> 4;

    // Acknowledgements must branch off before IoHubNotifyDataIn, or they would be announced to the
    // hub as incoming reply data.
    if (group == 0xB) {
        DispatchAck(ctx, parser, t, hub, &view);
        return;
    }

    IoRequest* req = nullptr;
    // req may stay null when no request matches. Dispatch still goes on, because events are raised
    // without one. A request returned here must be released once on every way out: in the error
    // branch below or at the end.
    IoHubNotifyDataIn(hub, msg->cmd, &req);
    if (req != nullptr && IoRequestGetStatus(req) != 0) {
        WQ_LOGE("IoHubNotifyDataIn failed, error: 0x%x", static_cast<u32>(IoRequestGetStatus(req)));
        IoRequestRelease(req);
        return;
    }

    switch (group) {
        case 0x0:
            break;
        case 0x2:
            DispatchImage(ctx, t, hub, req, msg);
            break;
        case 0x3: {
            if (parser->ParseFdt == nullptr) {
                WQ_LOGE("ParseFdt callback func is NULL");
                break;
            }
            McuFdtRecord fdt;
            if (parser->ParseFdt(ctx, &view, &fdt) == 0) {
                WQ_FAILED();
                break;
            }
            // fdtData is null and the size 0 when the message carried no event bits; the hub and
            // the event are still told. Both buffers are freed only after the callback.
            IoHubNotifyDataProcessed(hub, req, msg->cmd, fdt.fdtData, fdt.baseSize);
            Raise(t.events.EvtFdt, "EvtFdt", t.events.user, &fdt);
            gfree(fdt.fdtData);
            gfree(fdt.base);
            break;
        }
        case 0x5:
            DispatchNav(t, hub, req, msg);
            break;
        case 0x8: {
            if (parser->ParseRegRw == nullptr) {
                WQ_LOGE("ParseRegRw callback func is NULL");
                break;
            }
            McuRegRecord reg;
            if (parser->ParseRegRw(ctx, &view, &reg) == 0) {
                WQ_FAILED();
                break;
            }
            // A reply of sub-code 0 carries no data, and the hub is told so with a null pointer
            // and length 0.
            IoHubNotifyDataProcessed(hub, req, msg->cmd, reg.data, reg.length);
            gfree(reg.data);
            break;
        }
        case 0x9:
            ParseAndHand(ctx, parser->ParseChipCfg, "ParseChipCfg", hub, req, &view);
            break;
        case 0xA:
            ParseAndHand(ctx, parser->ParseOther, "ParseOther", hub, req, &view);
            break;
        case 0xE:
            ParseAndHand(ctx, parser->ParseProduction, "ParseOther", hub, req, &view);
            break;
        case 0xF:
            ParseAndHand(ctx, parser->ParseUpdateFW, "ParseUpdateFW", hub, req, &view);
            break;
        case 0xC: {
            if (parser->ParseNotice == nullptr) {
                WQ_LOGE("ParseNotice callback func is NULL");
                break;
            }
            McuNoticeRecord notice;
            if (parser->ParseNotice(ctx, &view, &notice) == 0) {
                WQ_FAILED();
                break;
            }
            if (notice.unsolicited == 0) {
                // Rebuilt low byte first, matching Le16: 0x1234 goes out as 0x34 0x12.
                const u8 value[2] = {static_cast<u8>(notice.value & 0xFFu), static_cast<u8>(notice.value >> 8)};
                IoHubNotifyDataProcessed(hub, req, msg->cmd, value, sizeof(value));
            }
            Raise(t.events.EvtNotice, "EvtNotice", t.events.user, &notice);
            break;
        }
        case 0xD: {
            // 0xD0 gives 0, 0xD2 gives 1, 0xD4 gives 2 and 0xD6 gives 3. Only sub-code 0 raises an
            // event; the next three hand data to the request.
            const u32 sub = SubCode(msg->cmd);
            if (sub == 0) {
                if (parser->ParseTlsConn == nullptr) {
                    WQ_LOGE("ParseTlsConn callback func is NULL");
                    break;
                }
                McuTlsConnRecord conn;
                if (parser->ParseTlsConn(ctx, &view, &conn) == 0) {
                    WQ_FAILED();
                    break;
                }
                Raise(t.events.EvtTlsConn, "EvtTlsConn", t.events.user, &conn);
            } else if (sub == 1) {
                ParseAndHand(ctx, parser->ParseTlsPov, "ParseTlsPov", hub, req, &view);
            } else if (sub == 2 || sub == 3) {
                ParseAndHand(ctx, parser->ParseOther, "ParseOther", hub, req, &view);
            } else {
                WQ_LOGE("unknow cmd: 0x%x", msg->cmd);
            }
            break;
        }
        default:
            WQ_LOGE("unknow cmd: 0x%x", msg->cmd);
            break;
    }
    // Cases leave the switch with break, not return, so that this release is reached after a
    // failed parse too.
    if (req != nullptr) IoRequestRelease(req);
}

}  // extern "C"
