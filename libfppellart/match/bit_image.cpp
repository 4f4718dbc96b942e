// One-bit images and block masks of a feature set: percentile binarisation,
// the bitmaps that extraction keeps, the width adjustment of the working
// image, the two bit packings and the 4 x 4-block texture mask with its
// expansion back to pixels.
//
// Packings:
//  - contiguous (BinarizeToBits, PackBitArray, UnpackBitsToBytes): the
//    width x height pixels in raster order without row padding, 8 per byte,
//    first pixel in bit 0; an ImageBuffer of element size 8 (stride -1);
//  - row-packed (PackBytesToBits): an element-size-1 ImageBuffer whose width
//    is the bytes per row, ceil(pixels per row / 8); pixel j of a row is bit
//    (j mod 8) of byte j / 8 of that row.
// Block mask: bw = (width + 3) / 4 block columns, bh = (height + 3) / 4 block
// rows, block (bx, by) is bit by * bw + bx of the contiguous packing; the
// bytes behind the last block read 0xFF.
#include <bit>

#include "algorithm/alg_glue.h"
#include "match/match_api.h"

namespace {

// 200 bytes give 1600 blocks. BlockMaskBitmap cuts its block count to this, while BlockMaskExpand
// refuses a larger shape.
constexpr u32 kBlockMaskBits = FEATURE_SET_BLOCK_MASK_BYTES * 8;

// The precondition for raster access with rows exactly width bytes apart. The product is formed in
// 64 bits so that a large shape cannot wrap and pass; a width or height of zero does pass.
bool IsBytes(const ImageBuffer* image) {
    return image != nullptr && image->data != nullptr && image->elementSize == 1 &&
           static_cast<u64>(image->width) * image->height <= image->byteSize;
}

// Makes *handle an image of the given shape: the existing block is reused
// when it is large enough, else replaced. False when no memory.
bool Reshape(ImageBuffer** handle, u32 width, u32 height, u32 elementSize) {
    const u64 pixels = static_cast<u64>(width) * height;
    // One-bit images are rounded up to whole bytes over the entire image, not per row: 10 x 3
    // pixels are 30 bits and take 4 bytes.
    const u64 bytes = elementSize == IMAGE_BUFFER_ONE_BIT ? (pixels + 7) / 8 : pixels * elementSize;
    // The next test relies on ImageBufferFree having set *handle to null.
    if (*handle != nullptr && (*handle)->byteSize < bytes) ImageBufferFree(handle);
    if (*handle == nullptr) {
        *handle = ImageBufferCreate(width, height, elementSize);
        return *handle != nullptr;
    }
    ImageBuffer* image = *handle;
    image->width = width;
    image->height = height;
    image->elementSize = elementSize;
    // Rows of a one-bit image need not start on a byte boundary, so there is no byte stride to
    // give.
    image->stride = elementSize == IMAGE_BUFFER_ONE_BIT ? -1 : static_cast<s32>(width * elementSize);
    // The size becomes that of the new shape, even when the block is larger, because NonZeroCount
    // and BitmapPopcount run over byteSize. The old content is not cleared; callers overwrite it.
    image->byteSize = static_cast<u32>(bytes);
    return true;
}

// A copy of every second pixel of every second row (width / 2 x height / 2).
ImageBuffer* Subsample2(const ImageBuffer* image) {
    // An odd last column or row is dropped: a width of 141 gives 70 columns, taken from columns 0,
    // 2, up to 138.
    const u32 width = image->width / 2;
    const u32 height = image->height / 2;
    ImageBuffer* out = ImageBufferCreate(width, height, 1);
    if (out == nullptr) return nullptr;
    for (u32 y = 0; y < height; ++y) {
        const u8* in = image->data + static_cast<u64>(2 * y) * image->width;
        u8* row = out->data + static_cast<u64>(y) * width;
        for (u32 x = 0; x < width; ++x) row[x] = in[2 * x];
    }
    return out;
}

u32 CopyInto(const ImageBuffer* source, ImageBuffer** handle) {
    // The source must already have passed IsBytes, since its size is not checked again here.
    if (!Reshape(handle, source->width, source->height, 1)) return ALG_ERR_NO_MEMORY;
    AlgMemCopy((*handle)->data, source->data, source->width * source->height);
    return ALG_OK;
}

// Keeps the earlier error, not the numerically larger one. Used as status = Worst(status, step),
// it still runs each step, because the argument is evaluated first.
u32 Worst(u32 a, u32 b) { return a != ALG_OK ? a : b; }

}  // namespace

extern "C" {

// Finds the grey level below which about 80% (polarity 0) or 20% (other polarities) of the masked
// pixels lie. With 100 such pixels the targets are (20500 + 128) >> 8 = 80 and (5000 + 128) >> 8 =
// 20.
u32 HistogramPercentileThreshold(u32 pixels, const u8* data, const u8* mask, i32 polarity) {
    u32 histogram[256] = {};
    u32 n = 0;
    if (data != nullptr && mask != nullptr) {
        for (u32 i = 0; i < pixels; ++i) {
            if (mask[i] != 0) {
                ++histogram[data[i]];
                ++n;
            }
        }
    }
    // The level nearest to the target count (signed: the level below may
    // already hold more than the target).
    const i64 target = (static_cast<i64>(n) * (polarity == 0 ? 205 : 50) + 128) >> 8;
    i64 below = histogram[0];  // C(g - 1)
    for (u32 g = 1; g < 256; ++g) {
        const i64 cumulative = below + histogram[g];
        // With a target of 80, C(9) = 78 and C(10) = 90 the distances are 2 and 10, so level 9 is
        // returned; a tie goes to the upper level. If all pixels are 0, the lower distance is
        // negative and level 0 results. An empty mask has target 0 and returns 1.
        if (cumulative >= target) return target - below < cumulative - target ? g - 1 : g;
        below = cumulative;
    }
    return 0;
}

u32 BinarizeToBits(const ImageBuffer* source, const ImageBuffer* mask, ImageBuffer** output, u32 useHistogram,
                   i32 polarity) {
    if (source == nullptr || source->data == nullptr || output == nullptr) return ALG_ERR_NULL;
    if (!IsBytes(source)) return ALG_ERR_ELEMENT_SIZE;
    const u32 pixels = source->width * source->height;
    // Fixed levels for calls without a histogram or without a usable mask.
    u32 threshold = polarity == 0 ? 200 : 55;
    if (useHistogram != 0 && mask != nullptr && mask->data != nullptr) {
        // The mask is indexed with the source's pixel numbers, so its shape has to be identical.
        if (!IsBytes(mask) || mask->width != source->width || mask->height != source->height) return ALG_ERR_ELEMENT_SIZE;
        threshold = HistogramPercentileThreshold(pixels, source->data, mask->data, polarity);
    }
    if (!Reshape(output, source->width, source->height, IMAGE_BUFFER_ONE_BIT)) return ALG_ERR_NO_MEMORY;
    u8* bits = (*output)->data;
    // A reused block still holds earlier bits and the loop only sets bits. Clearing also leaves
    // the unused bits of the last byte at 0, on which BitmapPopcount depends.
    AlgMemFill(bits, 0, (pixels + 7) / 8);
    for (u32 i = 0; i < pixels; ++i) {
        const u32 v = source->data[i];
        // Polarity 0 and above marks brighter pixels, a negative one darker pixels; a pixel equal
        // to the threshold stays off. The mask shaped only the threshold, so pixels outside it get
        // bits too.
        const bool on = polarity >= 0 ? v > threshold : v < threshold;
        // Pixel 10 is bit 2 of byte 1.
        if (on) bits[i >> 3] = static_cast<u8>(bits[i >> 3] | (1u << (i & 7)));
    }
    return ALG_OK;
}

u32 MakeBitmapsFull(u32 halfRes, const ImageBuffer* smoothed, const ImageBuffer* ridge, const ImageBuffer* mask,
                    FeatureSet* set) {
    auto sameShape = [smoothed](const ImageBuffer* image) {
        return IsBytes(image) && image->width == smoothed->width && image->height == smoothed->height;
    };
    // The order matters: sameShape reads through smoothed, which must have been checked first.
    if (!IsBytes(smoothed) || !sameShape(mask) || set == nullptr) return ALG_ERR_NULL;
    if (ridge != nullptr && !sameShape(ridge)) return ALG_ERR_NULL;
    if (halfRes == 0) {
        // At full resolution the bright bits use the percentile threshold of the masked pixels. A
        // failure does not stop the later outputs from being made; the first error is returned.
        u32 status = BinarizeToBits(smoothed, mask, &set->brightBits, 1, 0);
        if (ridge != nullptr) status = Worst(status, BinarizeToBits(ridge, mask, &set->ridgeBits, 1, 0));
        // No mask and no histogram with polarity 1: the bits mark pixels above the fixed level 55.
        status = Worst(status, BinarizeToBits(smoothed, nullptr, &set->brightBits55, 0, 1));
        return Worst(status, CopyInto(mask, &set->maskImage));
    }
    ImageBuffer* smoothed2 = Subsample2(smoothed);
    ImageBuffer* mask2 = Subsample2(mask);
    ImageBuffer* ridge2 = ridge != nullptr ? Subsample2(ridge) : nullptr;
    u32 status = ALG_ERR_NO_MEMORY;
    // A null ridge2 is an allocation failure only when a ridge image was given.
    if (smoothed2 != nullptr && mask2 != nullptr && (ridge == nullptr || ridge2 != nullptr)) {
        status = CopyInto(mask2, &set->maskImage);
        // At half resolution the bright bits use the fixed level 200, unlike the full-resolution
        // case above.
        status = Worst(status, BinarizeToBits(smoothed2, nullptr, &set->brightBits, 0, 0));
        status = Worst(status, BinarizeToBits(smoothed2, nullptr, &set->brightBits55, 0, 1));
        if (ridge2 != nullptr) {
            status = Worst(status, BinarizeToBits(ridge2, mask2, &set->ridgeBits, 1, 0));
        } else if (set->ridgeBits != nullptr) {
            ImageBufferFree(&set->ridgeBits);  // no ridge image at half resolution: no ridge bits
        }
    }
    // Reached on success and failure alike, so each temporary image that was created is freed
    // here.
    if (smoothed2 != nullptr) ImageBufferFree(&smoothed2);
    if (mask2 != nullptr) ImageBufferFree(&mask2);
    if (ridge2 != nullptr) ImageBufferFree(&ridge2);
    return status;
}

ImageBuffer* PadWidthTo8(const ImageBuffer* image, u32 widen) {
    if (!IsBytes(image)) return nullptr;
    const u32 width = image->width;
    const u32 height = image->height;
    const u32 w8 = width & ~7u;
    const bool copy = w8 == width;
    // A width that is a multiple of 8 is kept. A width of 140 has w8 = 136 and becomes 144 when
    // widened, else 136.
    const u32 outWidth = copy ? width : (widen != 0 ? w8 + 8 : w8);
    ImageBuffer* out = ImageBufferCreate(outWidth, height, 1);
    if (out == nullptr) return nullptr;
    for (u32 y = 0; y < height; ++y) {
        const u8* in = image->data + static_cast<u64>(y) * width;
        u8* row = out->data + static_cast<u64>(y) * outWidth;
        if (copy) {
            AlgMemCopy(row, in, width);
        } else if (widen == 0) {
            // From 140 columns, 2 are cut at each side; from 141, 2 at the left and 3 at the
            // right.
            AlgMemCopy(row, in + (width - w8) / 2, w8);  // the central w8 columns
        } else {
            // The row centred in w8 + 8 columns, its end pixels repeated outwards.
            const u32 left = (outWidth - width) / 2;
            // The left margin is rounded down and the right one takes the rest: 141 columns in 144
            // get 1 at the left and 2 at the right.
            AlgMemFill(row, in[0], left);
            AlgMemCopy(row + left, in, width);
            AlgMemFill(row + left + width, in[width - 1], outWidth - width - left);
        }
    }
    return out;
}

ImageBuffer* ImageDupBorderRows(const ImageBuffer* image) {
    // A height of zero is refused because height - 1 would wrap when the last row is chosen.
    if (!IsBytes(image) || image->height == 0) return nullptr;
    const u32 width = image->width;
    const u32 height = image->height;
    ImageBuffer* out = ImageBufferCreate(width, height + 2, 1);
    if (out == nullptr) return nullptr;
    for (u32 y = 0; y < height + 2; ++y) {
        // For a height of 3 the five output rows come from rows 0, 0, 1, 2 and 2.
        const u32 from = y == 0 ? 0 : (y > height ? height - 1 : y - 1);
        AlgMemCopy(out->data + static_cast<u64>(y) * width, image->data + static_cast<u64>(from) * width, width);
    }
    return out;
}

// Any non-zero byte becomes a 1 bit. The output needs (n + 7) / 8 bytes, and bytes behind those
// are left alone, which BlockMaskBitmap uses to keep its 0xFF filling.
void PackBitArray(const u8* in, u8* out, u32 n) {
    if (in == nullptr || out == nullptr) return;
    const u32 whole = n / 8;
    for (u32 i = 0; i < whole; ++i) {
        u32 byte = 0;
        for (u32 j = 0; j < 8; ++j) byte |= (in[8 * i + j] != 0 ? 1u : 0u) << j;
        out[i] = static_cast<u8>(byte);
    }
    if (n % 8 != 0) {
        // The partial last byte is cleared first, so its unused upper bits read 0 whatever the
        // buffer held.
        out[whole] = 0;
        for (u32 j = 0; j < n % 8; ++j) out[whole] = static_cast<u8>(out[whole] | (in[8 * whole + j] != 0 ? 1u : 0u) << j);
    }
}

// There is no status: bad input leaves *output as it was, and a failed allocation leaves it null.
void PackBytesToBits(const ImageBuffer* bytes, ImageBuffer** output) {
    if (!IsBytes(bytes) || output == nullptr) return;
    // 140 pixels take 18 bytes per row, and the last byte uses only 4 of its bits. Each row
    // therefore starts on a byte of its own.
    const u32 rowBytes = (bytes->width + 7) / 8;
    if (!Reshape(output, rowBytes, bytes->height, 1)) return;
    for (u32 y = 0; y < bytes->height; ++y) {
        PackBitArray(bytes->data + static_cast<u64>(y) * bytes->width, (*output)->data + static_cast<u64>(y) * rowBytes,
                     bytes->width);
    }
}

// Accepts the contiguous packing only, since the width of a row-packed image counts bytes. The
// result holds 0 or 1 per pixel.
ImageBuffer* UnpackBitsToBytes(const ImageBuffer* bits) {
    if (bits == nullptr || bits->data == nullptr) return nullptr;
    const u64 pixels = static_cast<u64>(bits->width) * bits->height;
    if ((pixels + 7) / 8 > bits->byteSize) return nullptr;
    ImageBuffer* out = ImageBufferCreate(bits->width, bits->height, 1);
    if (out == nullptr) return nullptr;
    for (u64 i = 0; i < pixels; ++i) out->data[i] = (bits->data[i >> 3] >> (i & 7)) & 1u;
    return out;
}

void BlockMaskBitmap(const ImageBuffer* mask, u8* blockMask) {
    if (blockMask == nullptr) return;
    // Filled before the mask is checked, so an unusable mask gives a block mask with every block
    // on.
    AlgMemFill(blockMask, 0xFF, FEATURE_SET_BLOCK_MASK_BYTES);
    if (!IsBytes(mask)) return;
    const u32 width = mask->width;
    const u32 height = mask->height;
    const u32 bw = (width + 3) >> 2;
    const u32 bh = (height + 3) >> 2;
    // 1600 blocks fill the 200 bytes, more than any sensor needs (a 140 x 140
    // image has 1225); blocks beyond them are not kept.
    u32 blocks = bw * bh;
    if (blocks > kBlockMaskBits) blocks = kBlockMaskBits;
    u8 on[kBlockMaskBits];
    // A zero width gives zero blocks, so the division by bw is not reached with bw = 0.
    for (u32 b = 0; b < blocks; ++b) {
        const u32 bx = b % bw;
        const u32 by = b / bw;
        u32 sum = 0;
        u32 count = 0;
        for (u32 y = 4 * by; y < 4 * by + 4 && y < height; ++y) {
            for (u32 x = 4 * bx; x < 4 * bx + 4 && x < width; ++x) {
                sum += mask->data[static_cast<u64>(y) * width + x] != 0 ? 1 : 0;
                ++count;
            }
        }
        // Blocks at the right and bottom edge are judged by the pixels they really have: one of 4
        // x 2 pixels needs 4 of its 8.
        on[b] = 2 * sum >= count ? 1 : 0;  // at least half: 8 of a full block's 16
    }
    PackBitArray(on, blockMask, blocks);
}

// rows and cols are those of the full-resolution image even when halfRes is set; the output is
// then half that size.
ImageBuffer* BlockMaskExpand(const u8* blockMask, u32 halfRes, u32 rows, u32 cols) {
    if (blockMask == nullptr) return nullptr;
    const u32 bw = (cols + 3) >> 2;
    const u32 bh = (rows + 3) >> 2;
    if (static_cast<u64>(bw) * bh > kBlockMaskBits) return nullptr;
    // A block covers 4 full-resolution pixels per side, which are 2 at half resolution.
    const u32 step = halfRes != 0 ? 2 : 4;
    const u32 width = halfRes != 0 ? cols / 2 : cols;
    const u32 height = halfRes != 0 ? rows / 2 : rows;
    ImageBuffer* out = ImageBufferCreate(width, height, 1);
    if (out == nullptr) return nullptr;
    AlgMemFill(out->data, 0xFF, width * height);
    for (u32 y = 0; y < height; ++y) {
        const u32 by = y / step;
        if (by >= bh) continue;
        for (u32 x = 0; x < width; ++x) {
            const u32 bx = x / step;
            if (bx >= bw) continue;
            // With 140 columns bw is 35, so pixel x = 9, y = 5 at full resolution lies in block
            // (2, 1): bit 37, which is bit 5 of byte 4.
            const u32 bit = by * bw + bx;
            out->data[static_cast<u64>(y) * width + x] = (blockMask[bit >> 3] >> (bit & 7)) & 1u;
        }
    }
    return out;
}

u32 NonZeroCount(const ImageBuffer* image) {
    if (image == nullptr || image->data == nullptr) return 0;
    u32 count = 0;
    // Runs over byteSize, not width x height. On a one-bit image it counts non-zero bytes; set
    // pixels there are counted by BitmapPopcount.
    for (u32 i = 0; i < image->byteSize; ++i) count += image->data[i] != 0 ? 1 : 0;
    return count;
}

u32 BitmapPopcount(const ImageBuffer* image) {
    if (image == nullptr || image->data == nullptr) return 0;
    u32 count = 0;
    // Padding bits of the last byte are counted too, so whoever packed the image must have left
    // them 0.
    for (u32 i = 0; i < image->byteSize; ++i) count += static_cast<u32>(std::popcount(image->data[i]));
    return count;
}

void MaskedHistogramEqualise(const ImageBuffer* image, ImageBuffer* output, const ImageBuffer* mask) {
    if (!IsBytes(image) || !IsBytes(mask) || output == nullptr || output->data == nullptr) return;
    const u32 pixels = image->width * image->height;
    if (mask->width * mask->height < pixels || output->byteSize < pixels) return;
    u32 histogram[256] = {};
    u32 n = 0;
    for (u32 i = 0; i < pixels; ++i) {
        if (mask->data[i] != 0) {
            ++histogram[image->data[i]];
            ++n;
        }
    }
    // 65280 is 255 x 256, so scale x cumulative >> 8 spreads the masked pixels over 0 to 255. With
    // n = 1000 the scale is 65, and a level with 500 pixels at or below it maps to 32500 >> 8 =
    // 126.
    const u64 scale = n == 0 ? 65280 : (65280 + n / 2) / n;
    u8 lut[256];
    u64 cumulative = 0;
    for (u32 g = 0; g < 256; ++g) {
        cumulative += histogram[g];
        const u64 v = (scale * cumulative) >> 8;
        // The rounded scale can overshoot: n = 900 gives 73, and 73 x 900 >> 8 = 256 is cut to
        // 255. Level 0 maps to 0 however many pixels it holds.
        lut[g] = g == 0 ? 0 : static_cast<u8>(v > 255 ? 255 : v);
    }
    // Pixels outside the mask go through the same table. The table is complete by now and each
    // pixel is read before it is written, so output may be the input image.
    for (u32 i = 0; i < pixels; ++i) output->data[i] = lut[image->data[i]];
}

}  // extern "C"
