// The template blob: a little-endian tag-length-value form of a template
// with a CRC-32 (ISO-HDLC) over its payload and a format version.
//
//   0x87 CRC, 0x86 payload length L, then L bytes of payload: the format
//   version and the template's fixed words as value items, one 0x95
//   container per slot, the written relations (0x96), the base container
//   (0x93) and the information container (0x94).
//
// The reader takes the bytes as untrusted: every length is checked against
// what is left of its container, every count against the template's
// limits and the buffers it is read into, and a blob that fails any check is
// refused as a whole (0xFFFF0006) with nothing kept of it.
#include "algorithm/alg_glue.h"
#include "common/wq_bytes.h"
#include "match/match_api.h"
#include "match/owned_buffers.h"
#include "match/sensor_types.h"
#include "match/slot_geometry.h"

namespace {

// A value item is one tag byte and four little-endian value bytes. An item or container header has
// the same size but carries a length in those four bytes, so a data item of 12 bytes takes 17.
constexpr u32 kValueItem = 5;
constexpr u32 kItemHeader = 5;
// These are exact content lengths that the reader insists on: four value items make 20 bytes for
// the base, eight make 40 for a relation. Adding an item to one of these containers in the writer
// means changing its constant too.
constexpr u32 kBaseContainerLength = 20;
constexpr u32 kInfoContainerLength = 1328;
constexpr u32 kRelationContainerLength = 40;
constexpr u32 kMaxSide = 255;  // point positions are u16 Q8
// Floor for the compat version taken from a blob; ReadPayload raises a smaller number to this one.
constexpr u32 kOldestCompat = 3010912;

// For these types WrittenRelations picks relations by keep flags, ReadPayload completes the chains
// after reading, and TemplateFitLimits treats the base differently. Other types store only the
// relations between the base slot and the rest.
bool TreeRelationType(u32 type) { return TypeIn(type, {9, 10, 17, 18, 24, 25, 26}); }
bool PairLayoutType(u32 type) { return type == 9 || type == 18; }

// Point record layouts.
enum class Layout { kLong, kPair, kShort };

// The long list is tested first, then the pair types, and whatever is left is short. Type 10 is
// long, 18 is pair, 4 is short. Reader and writer both go through this choice, so moving a type to
// another layout changes how its existing blobs are read.
Layout LayoutOf(u32 type) {
    if (TypeIn(type, {0, 2, 3, 6, 7, 10, 11, 12, 13, 16, 17, 21, 22, 23, 24, 25, 26, 62, 63})) return Layout::kLong;
    if (PairLayoutType(type)) return Layout::kPair;
    return Layout::kShort;
}

// Long and pair records share one size, since both use offsets 0 to 31. Size calculation, writer
// and reader all take the size from here and so agree on where record i starts.
u32 RecordSize(u32 type) { return LayoutOf(type) == Layout::kShort ? TEMPLATE_BLOB_POINT_SHORT : TEMPLATE_BLOB_POINT_LONG; }

// Dividing by ten until one digit is left gives the major version, so 3010912 yields 3.
// Multiplying by 100 does not change the result, so short and long version forms compare alike.
// Zero stays zero.
u32 LeadingDigit(u32 v) {
    while (v >= 10) v /= 10;
    return v;
}

// One bit per 4 by 4 block, with partial blocks at the edges counted as whole. A set of 80 by 64
// has 20 * 16 = 320 blocks, hence 40 bytes. The cap keeps the length within the blockMask array,
// which the writer copies from.
u32 BitmapLength(const FeatureSet* set) {
    const u32 blocks = ((set->height + 3) / 4) * ((set->width + 3) / 4);
    const u32 bytes = (blocks + 7) / 8;
    return bytes < FEATURE_SET_BLOCK_MASK_BYTES ? bytes : FEATURE_SET_BLOCK_MASK_BYTES;
}

// An absent image costs nothing, matching TemplateBlobPutImageBlock, which writes not even a tag
// for null.
u32 ImageBlockSize(const ImageBuffer* image) {
    return image == nullptr ? 0 : TEMPLATE_BLOB_IMAGE_OVERHEAD + image->byteSize;
}

// Must add up to exactly what TemplateBlobPutFeatureSet emits, including the optional images and
// the tag word that is left out when zero. The count is cast without a clamp, so TemplateWritable
// has to have passed first.
u32 SlotContainerSize(const FeatureSet* set, u32 type) {
    return TEMPLATE_BLOB_SLOT_FIXED + BitmapLength(set) + RecordSize(type) * static_cast<u32>(set->pointCount) +
           ImageBlockSize(set->brightBits) + ImageBlockSize(set->ridgeBits) + ImageBlockSize(set->brightBits55) +
           (set->tagWord != 0 ? kValueItem : 0);
}

// Packs an angle into sign and magnitude, dropping the low eight bits of the magnitude. 512
// becomes 0x02 and -512 becomes 0x82; -100 becomes 0x80, which AngleOf turns back into 0.
// Precision below 256 is therefore lost in a round trip.
u8 AngleCode(i16 angle) {
    const i32 a = angle;
    if (a >= 0) return static_cast<u8>((a >> 8) & 0xFF);
    return static_cast<u8>(0x80 + ((-a) >> 8));
}

i16 AngleOf(u8 code) {
    if ((code & 0x80) == 0) return static_cast<i16>(code * 256);
    return static_cast<i16>(-((code - 128) * 256));
}

// Layout from the top: 12 bits of x, 12 bits of y, 8 bits of angle code. The fields are joined
// without masking, so the low four bits of x and y must be clear. With x = 0x1230, y = 0x0450 and
// angle 512 the word is 0x12304502.
u32 PositionWord(const FeaturePoint& p) {
    return (static_cast<u32>(p.x) << 16) | (static_cast<u32>(p.y) << 4) | AngleCode(p.angle);
}

u8* PutValue(u8* at, u8 tag, u32 value) {
    at[0] = tag;
    WqPutLe32(at + 1, value);
    return at + kValueItem;
}

// Opens a container; Close writes its length once the content is known.
u8* Open(u8* at, u8 tag) {
    at[0] = tag;
    return at + kItemHeader;
}
// The length field is the four bytes just before the content, because Open returned the position
// behind tag and length. Until this runs those bytes hold whatever the buffer held, so each Open
// needs its Close with the same content pointer.
void Close(u8* content, u8* end) { WqPutLe32(content - 4, static_cast<u32>(end - content)); }

// Which relations the blob keeps, in index order: (index) list.
u32 WrittenRelations(const AlgTemplate* tpl, u32* indices) {
    u32 count = 0;
    if (TreeRelationType(tpl->sensorType)) {
        u8 keep[TEMPLATE_RELATIONS];
        TemplateRelationKeepFlags(const_cast<AlgTemplate*>(tpl), keep);
        const u32 n = tpl->relationCount < TEMPLATE_RELATIONS ? tpl->relationCount : TEMPLATE_RELATIONS;
        for (u32 r = 0; r < n; ++r) {
            // A negative flag marks a relation that is not set, so it is left out even when its
            // keep flag is 1.
            if (tpl->relations[r].flag >= 0 && keep[r] == 1) indices[count++] = r;
        }
        return count;
    }
    // Without a valid base among the present slots there is nothing to relate to, and the blob
    // simply carries no relation containers.
    if (tpl->baseValid == 0 || tpl->setCount == 0 || tpl->baseSlot < 0 ||
        static_cast<u32>(tpl->baseSlot) >= tpl->setCount)
        return 0;
    const u32 base = static_cast<u32>(tpl->baseSlot);
    for (u32 j = 0; j < tpl->setCount; ++j) {
        if (j == base) continue;
        // The lower slot number goes first in the index call. With base 2, slot 0 asks for (0, 2)
        // and slot 5 asks for (2, 5).
        const u32 index = j < base ? SlotRelationIndex(tpl, j, base) : SlotRelationIndex(tpl, base, j);
        if (index < TEMPLATE_RELATIONS && tpl->relations[index].flag >= 0) indices[count++] = index;
    }
    return count;
}

// Checks that the slots can be walked without meeting a null set, a point count outside 0 to
// FEATURE_SET_MAX_POINTS, or points without an array. The size and write functions rely on it
// instead of checking again per slot.
bool TemplateWritable(const AlgTemplate* tpl) {
    if (tpl->setCount > TEMPLATE_MAX_SLOTS || tpl->setCount > tpl->capacity) return false;
    for (u32 k = 0; k < tpl->setCount; ++k) {
        const FeatureSet* set = tpl->slots[k];
        if (set == nullptr || set->pointCount < 0 || set->pointCount > static_cast<i32>(FEATURE_SET_MAX_POINTS) ||
            (set->pointCount > 0 && set->points == nullptr))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading.

struct Cursor {
    const u8* at;
    u32 left;

    bool Byte(u8* out) {
        if (left < 1) return false;
        *out = *at++;
        --left;
        return true;
    }
    bool Word(u32* out) {
        if (left < 4) return false;
        *out = WqLe32(at);
        at += 4;
        left -= 4;
        return true;
    }
    // The content of a data item or container of the given length.
    bool Take(u32 length, Cursor* content) {
        if (length > left) return false;
        *content = Cursor{at, length};
        at += length;
        left -= length;
        return true;
    }
};

struct ReadState {
    AlgTemplate* tpl = nullptr;
    u32 storedCapacity = 0;
    u32 storedSetCount = 0;
    u32 storedMaxEnrol = 0;
    u32 storedRelationCount = 0;
    u32 status = 0;  // first failure
    // Keeps the first code and ignores later ones, so an outer check cannot hide the original
    // reason. It returns false so that a failing reader can return the call directly.
    bool Fail(u32 code) {
        if (status == 0) status = code;
        return false;
    }
};

// Fills an image that already exists; the stored width, height, stride and element size have to
// equal those of the image rather than define them. The pixels are copied after all checks, so a
// refused block leaves the image untouched.
bool ReadImageBlock(Cursor& c, ImageBuffer* image, ReadState& st) {
    u32 length = 0;
    Cursor block;
    if (!c.Word(&length) || !c.Take(length, &block)) return st.Fail(TEMPLATE_BLOB_CORRUPT);
    // Comes after the length check, so a block that does not fit its container is reported as
    // corrupt even when there is no image to fill.
    if (image == nullptr) return st.Fail(TEMPLATE_BLOB_NO_MEMORY);
    // 25 is four value items of 5 bytes plus the 5-byte header of the pixel item. An image of 100
    // bytes needs a block length of exactly 125.
    if (length != 25 + image->byteSize) return st.Fail(TEMPLATE_BLOB_CORRUPT);
    const u8 tags[4] = {TB_IMAGE_WIDTH, TB_IMAGE_HEIGHT, TB_IMAGE_STRIDE, TB_IMAGE_ELEMENT};
    const u32 expect[4] = {image->width, image->height, static_cast<u32>(image->stride), image->elementSize};
    for (u32 i = 0; i < 4; ++i) {
        u8 tag = 0;
        u32 value = 0;
        if (!block.Byte(&tag) || !block.Word(&value) || tag != tags[i] || value != expect[i])
            return st.Fail(TEMPLATE_BLOB_CORRUPT);
    }
    u8 tag = 0;
    u32 bytes = 0;
    // The last condition makes the pixels end exactly where the block ends, so nothing can trail
    // behind them.
    if (!block.Byte(&tag) || tag != TB_IMAGE_PIXELS || !block.Word(&bytes) || bytes != image->byteSize ||
        block.left != bytes)
        return st.Fail(TEMPLATE_BLOB_CORRUPT);
    AlgMemCopy(image->data, block.at, bytes);
    return true;
}

// Reverses what TemplateBlobPutFeatureSet stores for one point. The record is cleared first
// because each layout restores only part of the struct. The caller has already checked that a
// whole record is present.
void DecodePoint(const u8* record, u32 type, FeaturePoint* p) {
    AlgMemFill(p, 0, sizeof *p);
    const u32 position = WqLe32(record);
    // Shifting down and up again leaves the low four bits zero. The word 0x12304502 gives x =
    // 0x1230, y = 0x0450 and angle 512.
    p->x = static_cast<u16>((position >> 20) << 4);
    p->y = static_cast<u16>(((position >> 8) & 0xFFF) << 4);
    p->angle = AngleOf(static_cast<u8>(position & 0xFF));
    auto* bytes = reinterpret_cast<u8*>(p);
    switch (LayoutOf(type)) {
        case Layout::kLong:
            // Bytes 36 to 39 of the struct are not in the long record. The offsets are fixed
            // numbers, so a change to the field order of FeaturePoint breaks both this and the
            // writer.
            AlgMemCopy(bytes + 16, record + 4, 20);
            AlgMemCopy(bytes + 40, record + 24, 8);
            // Long layouts use the angle without a sign: -512 becomes 12356. This is done before
            // the packed fields are unpacked.
            if (p->angle < 0) p->angle = static_cast<i16>(p->angle + 12868);
            PointsUnpackFields(p, 0);
            break;
        case Layout::kPair: {
            AlgMemCopy(bytes + 16, record + 4, 24);
            // The last word holds kind in its low half and zone in its high half: 0x00020001 gives
            // kind 1 and zone 2. ReadSlot keeps these stored values for pair types and derives
            // them for the others.
            const u32 last = WqLe32(record + 28);
            p->kind = static_cast<u16>(last & 0xFFFF);
            p->zone = last >> 16;
            break;
        }
        case Layout::kShort:
            AlgMemCopy(bytes + 16, record + 4, 24);
            break;
    }
}

bool ReadPoints(Cursor& item, FeatureSet* set, u32 type, ReadState& st) {
    const u32 size = RecordSize(type);
    // The item must hold exactly pointCount records, which is why the count has to come before the
    // points in a slot. If the count has not been seen it is still 0, and a non-empty point item
    // is refused.
    if (set->pointCount < 0 || item.left != static_cast<u32>(set->pointCount) * size)
        return st.Fail(TEMPLATE_BLOB_CORRUPT);
    for (i32 i = 0; i < set->pointCount; ++i) DecodePoint(item.at + static_cast<u32>(i) * size, type, &set->points[i]);
    return true;
}

// One slot container into slot setCount.
bool ReadSlot(Cursor c, ReadState& st) {
    AlgTemplate* tpl = st.tpl;
    FeatureSet* set = tpl->slots[tpl->setCount];
    const u32 type = tpl->sensorType;
    bool sawPoints = false;
    bool sawRidge = false;
    bool sawBright55 = false;
    // ReadPayload sizes each point array for at least this many records, so a count within the
    // limit fits the array.
    u32 pointLimit = st.storedMaxEnrol;
    while (c.left > 0) {
        u8 tag = 0;
        c.Byte(&tag);
        switch (tag) {
            case TB_BRIGHT_BITS:
                if (!ReadImageBlock(c, set->brightBits, st)) return false;
                break;
            case TB_RIDGE_BITS:
                if (!ReadImageBlock(c, set->ridgeBits, st)) return false;
                sawRidge = true;
                break;
            case TB_BRIGHT_BITS_55:
                if (!ReadImageBlock(c, set->brightBits55, st)) return false;
                sawBright55 = true;
                break;
            case TB_BLOCK_MASK: {
                u32 length = 0;
                Cursor item;
                // A shorter mask is accepted, a longer one would not fit the array.
                if (!c.Word(&length) || !c.Take(length, &item) || length > FEATURE_SET_BLOCK_MASK_BYTES)
                    return st.Fail(TEMPLATE_BLOB_CORRUPT);
                // Blocks beyond the stored bytes count as set. A slot without this item skips the
                // fill and keeps the zeroed mask from its creation.
                AlgMemFill(set->blockMask, 0xFF, FEATURE_SET_BLOCK_MASK_BYTES);
                if (length > 0) AlgMemCopy(set->blockMask, item.at, length);
                OwnedImage expanded(BlockMaskExpand(set->blockMask, tpl->halfRes, tpl->rows, tpl->cols));
                if (!expanded) return st.Fail(TEMPLATE_BLOB_NO_MEMORY);
                // The mask image is derived, not stored: the block bits are expanded to the
                // template's rows and columns and packed to bits. A null result is treated as
                // running out of memory.
                PackBytesToBits(expanded.get(), &set->maskBits);
                if (set->maskBits == nullptr) return st.Fail(TEMPLATE_BLOB_NO_MEMORY);
                break;
            }
            case TB_POINTS: {
                u32 length = 0;
                Cursor item;
                if (!c.Word(&length) || !c.Take(length, &item) || sawPoints) return st.Fail(TEMPLATE_BLOB_CORRUPT);
                if (!ReadPoints(item, set, type, st)) return false;
                sawPoints = true;
                break;
            }
            case TB_SLOT_SKIPPED: {
                u32 length = 0;
                Cursor item;
                if (!c.Word(&length) || !c.Take(length, &item)) return st.Fail(TEMPLATE_BLOB_CORRUPT);
                break;
            }
            case TB_POINT_COUNT:
            case TB_ACTIVE:
            case TB_RELATION_BASE:
            case TB_DARK_COUNT:
            case TB_QUALITY:
            case TB_COVERAGE:
            case TB_STATE:
            case TB_UNIQUE_AREA:
            case TB_SLOT_NUMBER:
            case TB_UPDATES:
            case TB_MATCH_COUNT:
            case TB_QUALITY_WORD:
            case TB_TAG_WORD: {
                u32 v = 0;
                if (!c.Word(&v)) return st.Fail(TEMPLATE_BLOB_CORRUPT);
                switch (tag) {
                    // The sawPoints test also stops a later item from changing the count after the
                    // records were decoded.
                    case TB_POINT_COUNT:
                        // Never more than the stored limit or the arrays.
                        if (v > pointLimit || v > FEATURE_SET_MAX_POINTS || sawPoints)
                            return st.Fail(TEMPLATE_BLOB_CORRUPT);
                        set->pointCount = static_cast<i32>(v);
                        break;
                    case TB_ACTIVE: set->active = v; break;
                    case TB_RELATION_BASE:
                        // Slot setCount adds its own number to this base, so the sum is checked
                        // against the relation table. The sum is taken in 64 bits because a value
                        // such as 0xFFFFFFFF would otherwise wrap to a small number.
                        if (static_cast<u64>(v) + tpl->setCount > TEMPLATE_RELATIONS)
                            return st.Fail(TEMPLATE_BLOB_CORRUPT);
                        set->relationBase = v;
                        break;
                    case TB_DARK_COUNT: set->darkCount = v; break;
                    case TB_QUALITY: set->quality = v; break;
                    case TB_COVERAGE: set->coverage = v; break;
                    case TB_STATE: set->state = v; break;
                    case TB_UNIQUE_AREA: set->uniqueArea = v; break;
                    case TB_SLOT_NUMBER: set->slot = v; break;
                    case TB_UPDATES: set->updates = v; break;
                    case TB_MATCH_COUNT: set->matchCount = v; break;
                    case TB_QUALITY_WORD: set->qualityWord = v; break;
                    default: set->tagWord = v; break;
                }
                break;
            }
            default:
                // One byte is skipped, not an item, because the form of an unknown tag is not
                // known. The next byte is then tried as a tag.
                break;  // an unknown byte is stepped over
        }
    }
    // A count without its records is corrupt.
    if (set->pointCount > 0 && !sawPoints) return st.Fail(TEMPLATE_BLOB_CORRUPT);
    // Images the slot did not carry are not made up.
    if (!sawRidge) ImageBufferFree(&set->ridgeBits);
    if (!sawBright55) ImageBufferFree(&set->brightBits55);
    // For these types kind and zone are worked out here, overwriting what the record gave. The
    // first darkCount points get kind 0 and the rest kind 1, so the order of the records carries
    // meaning.
    if (!PairLayoutType(type)) {
        const u32 count = static_cast<u32>(set->pointCount);
        // An excessive dark count is lowered to leave at least one point of kind 1: with 10
        // points, 10 becomes 9. An empty slot gets 0, which also avoids 0 - 1 wrapping.
        if (set->darkCount >= count) set->darkCount = count == 0 ? 0 : count - 1;
        for (u32 i = 0; i < count; ++i) {
            FeaturePoint& p = set->points[i];
            p.kind = i < set->darkCount ? 0 : 1;
            // 5120 is 20 in Q8. With 80 rows the other edge is 60 * 256 = 15360, so y = 5119 is
            // zone 1, 5120 to 15359 is zone 0, and 15360 upwards is zone 2.
            if (p.y < 5120) {
                p.zone = 1;
            } else if (static_cast<u16>(p.y) >= static_cast<u16>((tpl->rows - 20) * 256)) {
                p.zone = 2;
            } else {
                p.zone = 0;
            }
        }
    } else if (set->darkCount > static_cast<u32>(set->pointCount)) {
        // Pair types store the kind per point, so a dark count larger than the point count
        // contradicts the records and is refused instead of adjusted.
        return st.Fail(TEMPLATE_BLOB_CORRUPT);
    }
    // Raised only after success, so setCount is at once the number of complete slots and the
    // position the next slot container fills.
    tpl->setCount += 1;
    return true;
}

bool ReadRelation(Cursor c, ReadState& st) {
    // Starts out of range, so a container without an index item fails the check below. A missing
    // flag stays -1, which WrittenRelations treats as not set.
    u32 index = TEMPLATE_RELATIONS;
    SlotRelation rel = {-1, kTransformIdentity};
    // The transform is addressed as six consecutive i32 values beginning at m11, in the order of
    // the tags. Tag TB_TRANSFORM_FIRST + 3 sets the fourth. The writer depends on the same field
    // order.
    i32* words = &rel.transform.m11;
    while (c.left > 0) {
        u8 tag = 0;
        c.Byte(&tag);
        if (tag == TB_RELATION_INDEX || tag == TB_RELATION_FLAG ||
            (tag >= TB_TRANSFORM_FIRST && tag < TB_TRANSFORM_FIRST + 6)) {
            u32 v = 0;
            if (!c.Word(&v)) return st.Fail(TEMPLATE_BLOB_CORRUPT);
            if (tag == TB_RELATION_INDEX) {
                index = v;
            } else if (tag == TB_RELATION_FLAG) {
                rel.flag = static_cast<i32>(v);
            } else {
                words[tag - TB_TRANSFORM_FIRST] = static_cast<i32>(v);
            }
        }
    }
    if (index >= TEMPLATE_RELATIONS) return st.Fail(TEMPLATE_BLOB_CORRUPT);
    // The index is bounded by the table, not by the stored relation count. A second container for
    // the same index replaces the first.
    st.tpl->relations[index] = rel;
    return true;
}

// Stores the values as they come. Whether the base slot exists cannot be decided yet, since slot
// containers may still follow; ReferencesSound does that at the end. 0xFFFFFFFF becomes -1,
// meaning no base.
bool ReadBase(Cursor c, ReadState& st) {
    AlgTemplate* tpl = st.tpl;
    while (c.left > 0) {
        u8 tag = 0;
        c.Byte(&tag);
        if (tag == TB_BASE_SKIPPED) {
            u32 length = 0;
            Cursor item;
            if (!c.Word(&length) || !c.Take(length, &item)) return st.Fail(TEMPLATE_BLOB_CORRUPT);
        } else if (tag >= TB_BASE_SLOT && tag <= TB_BASE_VALID) {
            u32 v = 0;
            if (!c.Word(&v)) return st.Fail(TEMPLATE_BLOB_CORRUPT);
            if (tag == TB_BASE_SLOT) tpl->baseSlot = static_cast<i32>(v);
            if (tag == TB_RESERVED_A) tpl->reservedA = static_cast<i32>(v);
            if (tag == TB_RESERVED_B) tpl->reservedB = static_cast<i32>(v);
            if (tag == TB_BASE_VALID) tpl->baseValid = v;
        }
    }
    return true;
}

// Copies a data item into a field of fixed size. A shorter item fills only the beginning and the
// rest keeps its preset value, which is -1 for the order list and zero for the texts.
bool ReadData(Cursor& c, u8* dest, u32 maximum, ReadState& st) {
    u32 length = 0;
    Cursor item;
    if (!c.Word(&length) || !c.Take(length, &item) || length > maximum) return st.Fail(TEMPLATE_BLOB_CORRUPT);
    if (length > 0) AlgMemCopy(dest, item.at, length);
    return true;
}

bool ReadInfo(Cursor c, ReadState& st) {
    AlgTemplate* tpl = st.tpl;
    while (c.left > 0) {
        u8 tag = 0;
        c.Byte(&tag);
        bool ok = true;
        u32 v = 0;
        switch (tag) {
            case TB_ORDER: ok = ReadData(c, reinterpret_cast<u8*>(tpl->order), sizeof tpl->order, st); break;
            case TB_VERSION_TEXT:
                ok = ReadData(c, reinterpret_cast<u8*>(tpl->versionText), sizeof tpl->versionText, st);
                break;
            case TB_NOTE: ok = ReadData(c, reinterpret_cast<u8*>(tpl->note), sizeof tpl->note, st); break;
            case TB_RESERVED_C:
            case TB_REORDER_COUNT:
            case TB_STUDY_COUNT:
            case TB_STUDY_ADD_COUNT:
            case TB_COVERED_AREA:
                if (!c.Word(&v)) return st.Fail(TEMPLATE_BLOB_CORRUPT);
                if (tag == TB_RESERVED_C) tpl->reservedC = static_cast<i32>(v);
                if (tag == TB_REORDER_COUNT) tpl->reorderCount = v;
                if (tag == TB_STUDY_COUNT) tpl->studyCount = v;
                if (tag == TB_STUDY_ADD_COUNT) tpl->studyAddCount = v;
                if (tag == TB_COVERED_AREA) tpl->coveredArea = v;
                break;
            default: break;
        }
        if (!ok) return false;
    }
    // Texts stay terminated whatever the blob held.
    tpl->versionText[TEMPLATE_VERSION_TEXT_SIZE - 1] = 0;
    tpl->note[TEMPLATE_NOTE_SIZE - 1] = 0;
    return true;
}

// A slot as creation makes it, with points room for `points`; the slot
// images at the template's image size.
FeatureSet* ReadSlotSet(const AlgTemplate* tpl, u32 points) {
    const u32 width = SlotImageWidth(tpl);
    const u32 height = SlotImageHeight(tpl);
    auto* set = static_cast<FeatureSet*>(ApiMalloc(sizeof(FeatureSet)));
    if (set == nullptr) return nullptr;
    AlgMemFill(set, 0, sizeof(FeatureSet));
    auto zero = [](u32 w, u32 h, u32 element) {
        ImageBuffer* image = ImageBufferCreate(w, h, element);
        if (image != nullptr) AlgMemFill(image->data, 0, image->byteSize);
        return image;
    };
    set->brightBits = zero(width, height, IMAGE_BUFFER_ONE_BIT);
    set->ridgeBits = zero(width, height, IMAGE_BUFFER_ONE_BIT);
    set->brightBits55 = zero(width, height, IMAGE_BUFFER_ONE_BIT);
    // Sized in whole bytes, one row of packed bits each: a width of 60 gives 8 bytes per row.
    set->maskBits = zero((width + 7) / 8, height, 1);
    set->points = static_cast<FeaturePoint*>(ApiMalloc(points * sizeof(FeaturePoint)));
    if (set->points != nullptr) AlgMemFill(set->points, 0, points * sizeof(FeaturePoint));
    // The set records the template's columns and rows, while its images use the sizes from
    // SlotImageWidth and SlotImageHeight, which are asked for separately.
    set->width = tpl->cols;
    set->height = tpl->rows;
    if (set->brightBits == nullptr || set->ridgeBits == nullptr || set->brightBits55 == nullptr ||
        set->maskBits == nullptr || set->points == nullptr) {
        FeatureSetRelease(&set);
        return nullptr;
    }
    return set;
}

// The checks of the fixed words, before anything is allocated for them.
bool FixedWordsSound(const AlgTemplate* tpl, const ReadState& st) {
    if (tpl->sensorType > 63) return false;
    if (st.storedCapacity > TEMPLATE_MAX_SLOTS || st.storedSetCount > st.storedCapacity) return false;
    if (st.storedRelationCount > TEMPLATE_RELATIONS) return false;
    // The sides are limited before they are multiplied, so the product is at most 255 * 255 =
    // 65025 and cannot wrap.
    if (tpl->rows == 0 || tpl->cols == 0 || tpl->rows > kMaxSide || tpl->cols > kMaxSide ||
        tpl->rows * tpl->cols > ALG_MAX_PIXELS)
        return false;
    if (st.storedMaxEnrol > FEATURE_SET_MAX_POINTS || tpl->maxProbePoints > FEATURE_SET_MAX_POINTS) return false;
    return true;
}

// The fields that refer to slots name slots that were read.
bool ReferencesSound(const AlgTemplate* tpl) {
    const i32 n = static_cast<i32>(tpl->setCount);
    for (u32 k = 0; k < TEMPLATE_MAX_SLOTS; ++k) {
        if (tpl->order[k] < -1 || tpl->order[k] >= n) return false;
    }
    if (tpl->baseSlot < -1 || tpl->baseSlot >= n) return false;
    if (tpl->baseValid != 0 && tpl->baseSlot < 0) return false;
    return true;
}

// Builds a template from a payload whose CRC already matched: versions, ten fixed words,
// allocation, containers, cross checks, then fitting to the requested limits. The template is
// handed out in the last step, so the caller owns it on success and gets nothing otherwise.
u32 ReadPayload(Cursor payload, AlgTemplate** out, const u32* requested, u32* formatVersion) {
    auto* tpl = static_cast<AlgTemplate*>(ApiMalloc(sizeof(AlgTemplate)));
    if (tpl == nullptr) return TEMPLATE_BLOB_NO_MEMORY;
    AlgMemFill(tpl, 0, sizeof(AlgTemplate));
    for (u32 e = 0; e < TEMPLATE_RING_SIZE; ++e) tpl->ring.ages[e] = -1;
    // From here on a failure destroys what was built. Until the slots are
    // made, capacity 0 tells the destructor there are none.
    ReadState st;
    st.tpl = tpl;
    auto fail = [&](u32 code) {
        AlgTemplateDestroy(&tpl);
        return code;
    };
    Cursor& c = payload;
    u8 tag = 0;
    u32 v = 0;
    if (!c.Byte(&tag) || tag != TB_FORMAT_VERSION || !c.Word(&v)) return fail(TEMPLATE_BLOB_CORRUPT);
    // Five-digit versions are an older short form: 30109 is read as 3010900. The value is below
    // 100000, so the multiplication cannot overflow.
    if (v < 100000) v *= 100;
    if (v > ALG_TEMPLATE_VERSION) return fail(TEMPLATE_BLOB_TOO_NEW);
    *formatVersion = v;
    // The version pair is optional but must directly follow the format version. If the first half
    // is there, the second must be too.
    if (c.left > 0 && c.at[0] == TB_VERSION) {
        u32 version = 0, compat = 0;
        c.Byte(&tag);
        if (!c.Word(&version) || !c.Byte(&tag) || tag != TB_COMPAT_VERSION || !c.Word(&compat))
            return fail(TEMPLATE_BLOB_CORRUPT);
        if (compat < 100000) compat *= 100;
        tpl->version = version;
        // A stored 30109 first becomes 3010900 and is then raised to 3010912.
        tpl->compatVersion = compat < kOldestCompat ? kOldestCompat : compat;
    }
    // A different major version is refused with the same code even when its number is lower than
    // the current one.
    if (LeadingDigit(v) != LeadingDigit(ALG_TEMPLATE_VERSION)) return fail(TEMPLATE_BLOB_TOO_NEW);
    // Defaults for whatever the blob leaves out. The ring counts as closed, relations are reset,
    // and slot references are -1, so a blob without base or information container still passes
    // ReferencesSound.
    tpl->ring.closed = 1;
    for (u32 r = 0; r < TEMPLATE_RELATIONS; ++r) tpl->relations[r] = kRelationReset;
    tpl->baseSlot = -1;
    tpl->reservedA = -1;
    tpl->reservedB = -1;
    tpl->reservedC = -1;
    for (u32 k = 0; k < TEMPLATE_MAX_SLOTS; ++k) tpl->order[k] = -1;

    // The ten fixed words, in any order.
    for (u32 i = 0; i < 10; ++i) {
        if (!c.Byte(&tag) || !c.Word(&v)) return fail(TEMPLATE_BLOB_CORRUPT);
        switch (tag) {
            case TB_SET_COUNT: st.storedSetCount = v; break;
            case TB_RELATION_COUNT: st.storedRelationCount = v; break;
            case TB_CAPACITY: st.storedCapacity = v; break;
            case TB_SENSOR_TYPE: tpl->sensorType = v; break;
            case TB_ROWS: tpl->rows = v; break;
            case TB_COLS: tpl->cols = v; break;
            case TB_HALF_RES: tpl->halfRes = v != 0 ? 1 : 0; break;
            case TB_RIDGE: tpl->ridge = v; break;
            case TB_MAX_ENROL_POINTS: st.storedMaxEnrol = v; break;
            case TB_MAX_PROBE_POINTS: tpl->maxProbePoints = v; break;
            default: return fail(TEMPLATE_BLOB_CORRUPT);
        }
    }
    // The two ring words are optional and recognised by peeking at the tag. The length test
    // guarantees that the reads succeed, so their results are not looked at. They have to appear
    // in this order.
    if (c.left >= kValueItem && c.at[0] == TB_RING_CLOSED) {
        c.Byte(&tag);
        c.Word(&tpl->ring.closed);
    }
    if (c.left >= kValueItem && c.at[0] == TB_RING_COUNTER) {
        c.Byte(&tag);
        c.Word(&tpl->ring.counter);
    }
    if (!FixedWordsSound(tpl, st)) return fail(TEMPLATE_BLOB_CORRUPT);
    // Set before TemplateGetTypeLimits is called, because it falls back to these fields for types
    // it has no numbers for.
    tpl->capacity = st.storedCapacity;
    tpl->maxEnrolPoints = st.storedMaxEnrol;
    tpl->relationCount = st.storedRelationCount;

    u32 limitCapacity = 0, limitEnrol = 0, limitProbe = 0;
    TemplateGetTypeLimits(requested, tpl, &limitCapacity, &limitEnrol, &limitProbe);
    if (limitCapacity > TEMPLATE_MAX_SLOTS) limitCapacity = TEMPLATE_MAX_SLOTS;
    // There must be room for every stored slot first; TemplateFitLimits trims later. For type 9
    // with 30 stored slots, a request of 20 allocates 30 and is cut to 20 afterwards, while a
    // request of 60 is limited to 45 and allocates 45.
    const u32 slots = st.storedCapacity > limitCapacity ? st.storedCapacity : limitCapacity;
    u32 points = st.storedMaxEnrol > limitEnrol ? st.storedMaxEnrol : limitEnrol;
    if (points > FEATURE_SET_MAX_POINTS) points = FEATURE_SET_MAX_POINTS;
    for (u32 k = 0; k < slots; ++k) {
        tpl->slots[k] = ReadSlotSet(tpl, points);
        tpl->capacity = k + 1;  // what the destructor releases
        if (tpl->slots[k] == nullptr) return fail(TEMPLATE_BLOB_NO_MEMORY);
    }
    tpl->capacity = slots;
    // The ring sets are extra slots of the same shape, made for certain types or when the blob
    // says the ring is not closed. The ring contents are not in the payload, so they start out
    // zeroed.
    if (SmallSensorUpdateType(tpl->sensorType) || tpl->ring.closed != 1) {
        for (u32 e = 0; e < TEMPLATE_RING_SIZE; ++e) {
            tpl->ring.entries[e] = ReadSlotSet(tpl, points);
            if (tpl->ring.entries[e] == nullptr) return fail(TEMPLATE_BLOB_NO_MEMORY);
        }
    }
    tpl->setCount = 0;

    while (c.left > 0) {
        c.Byte(&tag);
        // Bytes that are no known container tag are stepped over one at a time.
        if (tag != TB_SLOT && tag != TB_RELATION && tag != TB_BASE_CONTAINER && tag != TB_INFO_CONTAINER) continue;
        u32 length = 0;
        Cursor content;
        if (!c.Word(&length) || !c.Take(length, &content)) return fail(TEMPLATE_BLOB_CORRUPT);
        bool ok = true;
        switch (tag) {
            case TB_SLOT:
                // Slots beyond the stored capacity are passed over without being parsed, which
                // keeps the index inside the allocated slots. The count check after the loop then
                // decides whether the blob is accepted.
                if (tpl->setCount < st.storedCapacity) ok = ReadSlot(content, st);
                break;
            case TB_RELATION:
                ok = length == kRelationContainerLength && ReadRelation(content, st);
                break;
            case TB_BASE_CONTAINER:
                ok = length == kBaseContainerLength && ReadBase(content, st);
                break;
            default:
                ok = length == kInfoContainerLength && ReadInfo(content, st);
                break;
        }
        // A container of the wrong length sets no status of its own, so it falls back to corrupt.
        if (!ok) return fail(st.status != 0 ? st.status : TEMPLATE_BLOB_CORRUPT);
    }
    // Done after the loop because containers may come in any order and the references can be
    // judged only once the number of slots is final.
    if (tpl->setCount != st.storedSetCount || !ReferencesSound(tpl)) return fail(TEMPLATE_BLOB_CORRUPT);
    for (u32 k = 0; k < tpl->setCount; ++k) {
        if (static_cast<u64>(tpl->slots[k]->relationBase) + k > TEMPLATE_RELATIONS) return fail(TEMPLATE_BLOB_CORRUPT);
    }

    // Runs before the steps below so that they work on the slots that are kept and not on ones
    // about to be dropped.
    TemplateFitLimits(requested, tpl);
    if (TreeRelationType(tpl->sensorType)) {
        // For these types the writer stores only relations with a keep flag, so the template may
        // arrive with gaps in its chains.
        RelationsCompleteChains(tpl, nullptr);
        for (u32 k = 0; k < tpl->setCount; ++k) {
            FeatureSet* set = tpl->slots[k];
            OwnedImage expanded(BlockMaskExpand(set->blockMask, tpl->halfRes, tpl->rows, tpl->cols));
            // Failing to expand is tolerated here, unlike in ReadSlot: the slot keeps the mask
            // image it already has.
            if (expanded) PackBytesToBits(expanded.get(), &set->maskBits);
        }
    }
    StudyRefreshUniqueAreas(tpl);
    // Zero means the blob gave no version, and the current one is filled in. A compat version that
    // was read is at least kOldestCompat, so it is zero only when the pair was absent.
    if (tpl->version == 0) tpl->version = ALG_TEMPLATE_VERSION;
    if (tpl->compatVersion == 0) tpl->compatVersion = ALG_TEMPLATE_COMPAT_VERSION;
    tpl->controlCountA = 0;
    tpl->controlCountB = 0;
    *out = tpl;
    return 0;
}

}  // namespace

extern "C" {

// Fills 256 entries for the reflected polynomial, each the result of eight shift steps on its
// index. Entry 0 is 0 and entry 1 is 0x77073096. The caller provides the room and must run this
// before TemplateBlobCrc32.
void TemplateBlobCrcTableInit(u32* table) {
    if (table == nullptr) return;
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (u32 k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
}

// Processes one byte per table lookup, with all bits set at the start and inverted at the end. The
// text "123456789" gives 0xCBF43926 and an empty input gives 0. Null arguments also give 0, so
// that result alone does not prove a checksum was formed.
u32 TemplateBlobCrc32(const u8* bytes, const u32* table, u32 length) {
    if (table == nullptr || (bytes == nullptr && length > 0)) return 0;
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Compares the leading digit alone, so it accepts versions that are newer within the same major
// number. ReadPayload checks that separately.
u32 TemplateVersionMajorOk(u32 version) { return LeadingDigit(version) == LeadingDigit(ALG_TEMPLATE_VERSION) ? 1 : 0; }

u32 AlgVersionNumber(void) { return ALG_TEMPLATE_VERSION; }

// Writes a header and the bytes, and returns the position behind them: a length of 40 advances by
// 45. If bytes is null the space is still reserved but not filled. There is no bounds check; the
// buffer must have been sized beforehand.
u8* TemplateBlobPutItem(u8* position, u8 tag, const u8* bytes, u32 length) {
    if (position == nullptr) return nullptr;
    position[0] = tag;
    WqPutLe32(position + 1, length);
    if (length > 0 && bytes != nullptr) AlgMemCopy(position + kItemHeader, bytes, length);
    return position + kItemHeader + length;
}

// A null image writes nothing, and that absence is how ReadSlot learns that a slot has no such
// image. The four values must stay in this order, because ReadImageBlock expects each tag at a
// fixed place.
u8* TemplateBlobPutImageBlock(u8* position, u8 tag, const ImageBuffer* image) {
    if (position == nullptr || image == nullptr) return position;
    u8* content = Open(position, tag);
    u8* at = PutValue(content, TB_IMAGE_WIDTH, image->width);
    at = PutValue(at, TB_IMAGE_HEIGHT, image->height);
    at = PutValue(at, TB_IMAGE_STRIDE, static_cast<u32>(image->stride));
    at = PutValue(at, TB_IMAGE_ELEMENT, image->elementSize);
    at = TemplateBlobPutItem(at, TB_IMAGE_PIXELS, image->data, image->byteSize);
    Close(content, at);
    return at;
}

// Emits one slot container of the size SlotContainerSize predicts. The point count is written
// ahead of the points because the reader needs it to check the length of the point item.
u8* TemplateBlobPutFeatureSet(u8* position, const FeatureSet* set, u32 sensorType) {
    if (position == nullptr || set == nullptr) return position;
    u8* content = Open(position, TB_SLOT);
    u8* at = TemplateBlobPutImageBlock(content, TB_BRIGHT_BITS, set->brightBits);
    at = TemplateBlobPutImageBlock(at, TB_RIDGE_BITS, set->ridgeBits);
    at = TemplateBlobPutItem(at, TB_BLOCK_MASK, set->blockMask, BitmapLength(set));
    at = TemplateBlobPutImageBlock(at, TB_BRIGHT_BITS_55, set->brightBits55);
    u32 count = set->pointCount < 0 ? 0 : static_cast<u32>(set->pointCount);
    if (count > FEATURE_SET_MAX_POINTS) count = FEATURE_SET_MAX_POINTS;
    at = PutValue(at, TB_POINT_COUNT, count);
    // The records are assembled in a staging area first.
    const u32 size = RecordSize(sensorType);
    // Sized for the larger record, so it holds the maximum number of points in any layout. Short
    // records are packed closer together, at their own size.
    u8 staging[FEATURE_SET_MAX_POINTS * TEMPLATE_BLOB_POINT_LONG];
    for (u32 i = 0; i < count; ++i) {
        u8* record = staging + i * size;
        // Works on a copy because PointsPackFields changes the point and the template is const.
        // The position word is taken before the packing.
        FeaturePoint p = set->points[i];
        WqPutLe32(record, PositionWord(p));
        const Layout layout = LayoutOf(sensorType);
        if (layout == Layout::kLong) {
            PointsPackFields(&p);
            const auto* bytes = reinterpret_cast<const u8*>(&p);
            // Struct bytes 16 to 35 and 40 to 47 are stored. DecodePoint puts them back at the
            // same offsets, so the two must be changed together.
            AlgMemCopy(record + 4, bytes + 16, 20);
            AlgMemCopy(record + 24, bytes + 40, 8);
        } else {
            AlgMemCopy(record + 4, reinterpret_cast<const u8*>(&p) + 16, 24);
            if (layout == Layout::kPair) {
                const u32 last = static_cast<u32>(static_cast<i32>(static_cast<i16>(p.kind))) + (p.zone << 16);
                WqPutLe32(record + 28, last);
            }
        }
    }
    at = TemplateBlobPutItem(at, TB_POINTS, staging, count * size);
    // The order of this list follows the tag numbers counting up from TB_ACTIVE. Reordering either
    // one would store values under the wrong tags without any error on reading.
    const u32 values[10] = {set->active,     set->relationBase, set->darkCount, set->quality, set->coverage,
                            set->state,      set->uniqueArea,   set->slot,      set->updates, set->matchCount};
    for (u32 i = 0; i < 10; ++i) at = PutValue(at, static_cast<u8>(TB_ACTIVE + i), values[i]);
    at = PutValue(at, TB_QUALITY_WORD, set->qualityWord);
    // Written only when set. The reader leaves the field zero if the item is absent, and
    // SlotContainerSize makes the same distinction.
    if (set->tagWord != 0) at = PutValue(at, TB_TAG_WORD, set->tagWord);
    Close(content, at);
    return at;
}

// Eight value items, 40 bytes of content and 45 with the header. The index travels with the
// relation because the written list can have gaps.
u8* TemplateBlobPutRelation(u8* position, const SlotRelation* relation, u32 index) {
    if (position == nullptr || relation == nullptr) return position;
    u8* content = Open(position, TB_RELATION);
    u8* at = PutValue(content, TB_RELATION_INDEX, index);
    at = PutValue(at, TB_RELATION_FLAG, static_cast<u32>(relation->flag));
    const i32* words = &relation->transform.m11;
    for (u32 i = 0; i < 6; ++i) at = PutValue(at, static_cast<u8>(TB_TRANSFORM_FIRST + i), static_cast<u32>(words[i]));
    Close(content, at);
    return at;
}

// Returns the number of bytes TemplateBlobWrite will produce for the same template, or 0 if it
// cannot be written. Two things vary the size: the slot containers and the number of relations
// kept.
u32 TemplateBlobSize(const AlgTemplate* tpl) {
    if (tpl == nullptr || !TemplateWritable(tpl)) return 0;
    u32 size = TEMPLATE_BLOB_FIXED_END + TEMPLATE_BLOB_TRAILER;
    for (u32 k = 0; k < tpl->setCount; ++k) size += SlotContainerSize(tpl->slots[k], tpl->sensorType);
    u32 indices[TEMPLATE_RELATIONS];
    size += TEMPLATE_BLOB_RELATION_ITEM * WrittenRelations(tpl, indices);
    return size;
}

// The buffer must hold at least TemplateBlobSize bytes, since no size is passed in. Header values
// that depend on the finished payload are filled in last. A template that is not writable gets the
// same code as a null argument.
u32 TemplateBlobWrite(u8** end, u8* buffer, u32* payloadLength, const AlgTemplate* tpl) {
    if (buffer == nullptr || tpl == nullptr) return ALG_ERR_NULL;
    if (!TemplateWritable(tpl)) return ALG_ERR_NULL;
    // The stored point limit is raised to the fullest slot, because ReadSlot refuses a count above
    // it. With a limit of 120 and a slot of 130 points, 130 is written.
    u32 largest = tpl->maxEnrolPoints;
    for (u32 k = 0; k < tpl->setCount; ++k) {
        if (static_cast<u32>(tpl->slots[k]->pointCount) > largest) largest = static_cast<u32>(tpl->slots[k]->pointCount);
    }
    // The header is ten bytes: CRC tag, four CRC bytes, length tag, four length bytes. The two
    // numbers are filled in at offsets 1 and 6 at the end.
    buffer[0] = TB_CRC;
    buffer[5] = TB_LENGTH;
    u8* at = buffer + TEMPLATE_BLOB_HEADER;
    // The first three items are expected in exactly this order and the ring pair directly after
    // the ten words that follow. Those ten may be reordered, but the reader counts on ten of them.
    at = PutValue(at, TB_FORMAT_VERSION, ALG_TEMPLATE_VERSION);
    at = PutValue(at, TB_VERSION, tpl->version);
    at = PutValue(at, TB_COMPAT_VERSION, tpl->compatVersion);
    at = PutValue(at, TB_SENSOR_TYPE, tpl->sensorType);
    at = PutValue(at, TB_ROWS, tpl->rows);
    at = PutValue(at, TB_COLS, tpl->cols);
    at = PutValue(at, TB_SET_COUNT, tpl->setCount);
    at = PutValue(at, TB_CAPACITY, tpl->capacity);
    at = PutValue(at, TB_RELATION_COUNT, tpl->relationCount);
    at = PutValue(at, TB_MAX_ENROL_POINTS, largest);
    at = PutValue(at, TB_MAX_PROBE_POINTS, tpl->maxProbePoints);
    at = PutValue(at, TB_HALF_RES, tpl->halfRes);
    at = PutValue(at, TB_RIDGE, tpl->ridge);
    at = PutValue(at, TB_RING_CLOSED, tpl->ring.closed);
    at = PutValue(at, TB_RING_COUNTER, tpl->ring.counter);
    for (u32 k = 0; k < tpl->setCount; ++k) at = TemplateBlobPutFeatureSet(at, tpl->slots[k], tpl->sensorType);
    u32 indices[TEMPLATE_RELATIONS];
    const u32 written = WrittenRelations(tpl, indices);
    for (u32 i = 0; i < written; ++i) at = TemplateBlobPutRelation(at, &tpl->relations[indices[i]], indices[i]);
    u8* content = Open(at, TB_BASE_CONTAINER);
    at = PutValue(content, TB_BASE_SLOT, static_cast<u32>(tpl->baseSlot));
    at = PutValue(at, TB_RESERVED_A, static_cast<u32>(tpl->reservedA));
    at = PutValue(at, TB_RESERVED_B, static_cast<u32>(tpl->reservedB));
    at = PutValue(at, TB_BASE_VALID, tpl->baseValid);
    Close(content, at);
    // The content must come to kInfoContainerLength or the reader refuses the blob, so the texts
    // are written at full field size and not cut at their terminator.
    content = Open(at, TB_INFO_CONTAINER);
    at = TemplateBlobPutItem(content, TB_ORDER, reinterpret_cast<const u8*>(tpl->order), TEMPLATE_BLOB_ORDER_BYTES);
    at = PutValue(at, TB_RESERVED_C, static_cast<u32>(tpl->reservedC));
    at = TemplateBlobPutItem(at, TB_VERSION_TEXT, reinterpret_cast<const u8*>(tpl->versionText),
                             TEMPLATE_VERSION_TEXT_SIZE);
    at = TemplateBlobPutItem(at, TB_NOTE, reinterpret_cast<const u8*>(tpl->note), TEMPLATE_NOTE_SIZE);
    at = PutValue(at, TB_REORDER_COUNT, tpl->reorderCount);
    at = PutValue(at, TB_STUDY_COUNT, tpl->studyCount);
    at = PutValue(at, TB_STUDY_ADD_COUNT, tpl->studyAddCount);
    at = PutValue(at, TB_COVERED_AREA, tpl->coveredArea);
    Close(content, at);
    const u32 payload = static_cast<u32>(at - buffer) - TEMPLATE_BLOB_HEADER;
    WqPutLe32(buffer + 6, payload);
    u32 table[256];
    TemplateBlobCrcTableInit(table);
    // The checksum covers the payload alone and needs every container length to be in place, so it
    // comes after the last Close.
    WqPutLe32(buffer + 1, TemplateBlobCrc32(buffer + TEMPLATE_BLOB_HEADER, table, payload));
    if (payloadLength != nullptr) *payloadLength = payload;
    if (end != nullptr) *end = at;
    return ALG_OK;
}

// Returns 0 without moving the cursor when fewer than four bytes are left. A stored zero looks the
// same, so a caller that must tell them apart has to compare the remaining count.
u32 TemplateBlobGetU32(const u8** cursor, u32* remaining) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || *remaining < 4) return 0;
    const u32 v = WqLe32(*cursor);
    *cursor += 4;
    *remaining -= 4;
    return v;
}

// Returns the item's length and copies it if it fits. The cursor moves only when bytes were
// copied: an item that is empty, larger than maximum or has no destination stays in place, and
// TemplateBlobSkipItem can step over it.
u32 TemplateBlobGetItem(const u8** cursor, u32* remaining, u8* dest, u32 maximum) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || *remaining < 4) return TEMPLATE_BLOB_CORRUPT;
    const u32 length = WqLe32(*cursor);
    // Subtracting from the remaining count, known to be at least 4, avoids the overflow that
    // adding 4 to a huge length could cause.
    if (length > *remaining - 4) return TEMPLATE_BLOB_CORRUPT;
    if (length > 0 && length <= maximum && dest != nullptr) {
        AlgMemCopy(dest, *cursor + 4, length);
        *cursor += 4 + length;
        *remaining -= 4 + length;
    }
    return length;
}

// The cursor stands on the length, not on the tag; the caller has consumed the tag already. An
// item of length 12 moves it by 16 bytes.
u32 TemplateBlobSkipItem(const u8** cursor, u32* remaining) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || *remaining < 4) return TEMPLATE_BLOB_CORRUPT;
    const u32 length = WqLe32(*cursor);
    if (length > *remaining - 4) return TEMPLATE_BLOB_CORRUPT;
    *cursor += 4 + length;
    *remaining -= 4 + length;
    return 0;
}

// Runs on a copy of the cursor and writes it back on success, so after a failure the caller is
// still where it began. The image must already exist with the stored dimensions.
u32 TemplateBlobGetImageBlock(const u8** cursor, u32* remaining, ImageBuffer* image) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr) return TEMPLATE_BLOB_CORRUPT;
    Cursor c{*cursor, *remaining};
    ReadState st;
    if (!ReadImageBlock(c, image, st)) return st.status;
    *cursor = c.at;
    *remaining = c.left;
    return 0;
}

// Checks header and CRC, then parses the payload. On failure the cursor stays put and no template
// is returned. On success it stands behind the payload, so data that follows the blob can be read
// next.
u32 TemplateBlobRead(const u8** cursor, u32* remaining, AlgTemplate** out, const u32* requested) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || out == nullptr) return TEMPLATE_BLOB_CORRUPT;
    *out = nullptr;
    Cursor c{*cursor, *remaining};
    u8 tag = 0;
    u32 crc = 0, length = 0;
    if (!c.Byte(&tag) || tag != TB_CRC || !c.Word(&crc) || !c.Byte(&tag) || tag != TB_LENGTH || !c.Word(&length))
        return TEMPLATE_BLOB_CORRUPT;
    Cursor payload;
    if (!c.Take(length, &payload)) return TEMPLATE_BLOB_CORRUPT;
    u32 table[256];
    TemplateBlobCrcTableInit(table);
    // Tested before anything is parsed or allocated. A damaged length is normally caught here too,
    // since it makes the checksum cover other bytes.
    if (TemplateBlobCrc32(payload.at, table, length) != crc) return TEMPLATE_BLOB_CORRUPT;
    u32 formatVersion = 0;
    const u32 result = ReadPayload(payload, out, requested, &formatVersion);
    if (result != 0) return result;
    *cursor = c.at;
    *remaining = c.left;
    // TEMPLATE_BLOB_OLDER is not a failure: the template has been built and belongs to the caller,
    // who must release it. A test for nonzero alone would leak it.
    return formatVersion == ALG_TEMPLATE_VERSION ? 0 : TEMPLATE_BLOB_OLDER;
}

// Looks up slot and point limits by sensor type; types without an entry keep the template's own
// numbers. Each output may be null. It changes nothing in the template.
u32 TemplateGetTypeLimits(const u32* requested, const AlgTemplate* tpl, u32* capacity, u32* enrolPoints,
                          u32* probePoints) {
    if (tpl == nullptr) return ALG_ERR_NO_IMAGE;
    const u32 t = tpl->sensorType;
    u32 sets = tpl->capacity;
    u32 enrol = tpl->maxEnrolPoints;
    u32 probe = tpl->maxProbePoints;
    auto typed = [&](u32 s, u32 p) {
        sets = s;
        enrol = probe = p;
    };
    if (TypeIn(t, {0, 4, 6, 7, 12, 13, 16, 22, 62})) {
        typed(40, 150);
    } else if (TypeIn(t, {1, 5, 8})) {
        typed(50, 160);
    } else if (t == 2) {
        typed(30, 150);
    } else if (t == 3) {
        typed(15, 150);
    } else if (t == 9) {
        typed(45, 150);
    } else if (TypeIn(t, {10, 17, 18, 23, 24, 25, 26})) {
        typed(50, 120);
    } else if (TypeIn(t, {11, 21, 63})) {
        typed(50, 140);
    }
    // A request is limited by the type: for type 9 a request of 60 gives 45 and one of 20 gives
    // 20. Without a request the template's current capacity is returned, not the number for the
    // type.
    if (capacity != nullptr) {
        if (requested != nullptr) {
            *capacity = *requested < sets ? *requested : sets;
        } else {
            *capacity = tpl->capacity;
        }
    }
    if (enrolPoints != nullptr) *enrolPoints = enrol;
    if (probePoints != nullptr) *probePoints = probe;
    return ALG_OK;
}

// Cuts the template down to the limits and never enlarges it, so a caller who wants more slots
// must allocate them first, as ReadPayload does. Slots are dropped from the end; slot numbers,
// relations and the order list are adjusted before the memory is released.
u32 TemplateFitLimits(const u32* requested, AlgTemplate* tpl) {
    if (tpl == nullptr) return ALG_ERR_NO_IMAGE;
    u32 n = 0, enrol = 0, probe = 0;
    TemplateGetTypeLimits(requested, tpl, &n, &enrol, &probe);
    // Never more slots than the template holds allocated.
    if (n > tpl->capacity) n = tpl->capacity;
    if (n > TEMPLATE_MAX_SLOTS) n = TEMPLATE_MAX_SLOTS;
    if (tpl->setCount > n) {
        // Applies when the base would be dropped or is the last kept slot: with n = 20, from slot
        // 19 upwards. A lower base is left alone. The subtraction is signed, so n = 0 gives -1 and
        // does not wrap.
        if (TemplateHasBase(tpl) && tpl->baseSlot >= static_cast<i32>(n) - 1) {
            u32 activeKept = 0;
            i32 last = -1;
            for (u32 k = 0; k < n; ++k) {
                if (tpl->slots[k]->active == 1) {
                    ++activeKept;
                    last = static_cast<i32>(k);
                }
            }
            if (TreeRelationType(tpl->sensorType)) {
                // With fewer than two active slots kept there is no pair left to relate, so the
                // template gives up its base.
                if (activeKept <= 1) {
                    tpl->baseSlot = -1;
                    tpl->baseValid = 0;
                }
            } else if (activeKept >= 2 && n > 0) {
                // The last kept active slot becomes the base; the other kept
                // active slots are re-related to it through the old base.
                const u32 old = static_cast<u32>(tpl->baseSlot);
                const u32 k = static_cast<u32>(last);
                if (k != old) {
                    const SlotRelation kOld = tpl->relations[SlotRelationIndex(tpl, k, old)];  // old into k
                    for (u32 j = k + 1; j < n; ++j) {
                        if (tpl->slots[j]->active != 1) continue;
                        const u32 jo = j < old ? SlotRelationIndex(tpl, j, old) : SlotRelationIndex(tpl, old, j);
                        const u32 kj = SlotRelationIndex(tpl, k, j);
                        if (jo >= TEMPLATE_RELATIONS || kj >= TEMPLATE_RELATIONS) continue;
                        TransformQ8 inv;
                        TransformInvert(&tpl->relations[jo].transform, &inv);
                        TransformCompose(&kOld.transform, &inv, &tpl->relations[kj].transform);
                    }
                    tpl->baseSlot = last;
                }
            } else {
                tpl->baseSlot = -1;
                tpl->baseValid = 0;
                // Other types also deactivate the kept slots in this case, which the tree types do
                // not.
                for (u32 k = 0; k < n; ++k) tpl->slots[k]->active = 0;
            }
        }
        for (u32 k = 0; k < n; ++k) tpl->slots[k]->slot = k;
        // The relations of the dropped slots go with them.
        const u32 keptRelations = n == 0 ? 0 : n * (n - 1) / 2 + 1;
        for (u32 r = keptRelations; r < TEMPLATE_RELATIONS; ++r) tpl->relations[r] = kRelationReset;
        tpl->setCount = n;
        tpl->relationCount = keptRelations;
        i32 order[TEMPLATE_MAX_SLOTS];
        u32 kept = 0;
        for (u32 p = 0; p < TEMPLATE_MAX_SLOTS; ++p) {
            // References to dropped slots are removed and the others move up in their old
            // sequence. With n = 3, the order 4, 1, 3, 0, 2 becomes 1, 0, 2 and the remaining
            // places are -1.
            if (tpl->order[p] >= 0 && tpl->order[p] < static_cast<i32>(n)) order[kept++] = tpl->order[p];
        }
        for (u32 p = 0; p < TEMPLATE_MAX_SLOTS; ++p) tpl->order[p] = p < kept ? order[p] : -1;
    }
    // Slots beyond the new capacity are released (the destructor releases
    // only up to the capacity).
    for (u32 k = n; k < tpl->capacity && k < TEMPLATE_MAX_SLOTS; ++k) {
        if (tpl->slots[k] != nullptr) FeatureSetRelease(&tpl->slots[k]);
    }
    // Set after the release loop, which still needs the old capacity to find the slots to free.
    // The point limits change here without the point arrays being resized.
    tpl->capacity = n;
    tpl->maxEnrolPoints = enrol;
    tpl->maxProbePoints = probe;
    return ALG_OK;
}

}  // extern "C"
