// Image buffers of the algorithm: one heap block per buffer, header first,
// pixels directly behind it; the bit-depth converters and the memory
// wrappers of the algorithm interface.
#include "preprocess/alg_image.h"

#include <cstdlib>
#include <cstring>

#include "algorithm/alg_glue.h"

namespace {

// Byte size of the pixels, or false when it does not fit a u32.
bool PixelBytes(u32 width, u32 height, u32 elementSize, u32* bytes, s32* stride) {
    u64 pixels = static_cast<u64>(width) * height;
    u64 size;
    if (elementSize == IMAGE_BUFFER_ONE_BIT) {
        size = (pixels + 7) / 8;
        *stride = -1;
    } else {
        size = pixels * elementSize;
        *stride = static_cast<s32>(static_cast<u32>(static_cast<u64>(width) * elementSize));
    }
    if (size > 0xFFFFFFFFu) return false;
    *bytes = static_cast<u32>(size);
    return true;
}

}  // namespace

extern "C" {

ImageBuffer* ImageBufferCreate(u32 width, u32 height, u32 elementSize) {
    u32 bytes = 0;
    s32 stride = 0;
    if (!PixelBytes(width, height, elementSize, &bytes, &stride)) return nullptr;
    auto* buffer = static_cast<ImageBuffer*>(std::malloc(sizeof(ImageBuffer) + bytes));
    if (buffer == nullptr) return nullptr;
    buffer->width = width;
    buffer->height = height;
    buffer->stride = stride;
    buffer->byteSize = bytes;
    buffer->elementSize = elementSize;
    buffer->data = reinterpret_cast<u8*>(buffer + 1);
    return buffer;
}

u32 ImageBufferFree(ImageBuffer** handle) {
    if (handle == nullptr || *handle == nullptr) return ALG_ERR_NULL;
    std::free(*handle);
    *handle = nullptr;
    return ALG_OK;
}

void ImageBufferCopy(const ImageBuffer* source, ImageBuffer** handle) {
    if (source == nullptr || handle == nullptr || *handle == nullptr) return;
    if ((*handle)->byteSize < source->byteSize) {
        // Too small: replaced. When the new block cannot be had the handle
        // stays empty, which is how the caller learns of it.
        ImageBufferFree(handle);
        *handle = ImageBufferCreate(source->width, source->height, source->elementSize);
        if (*handle == nullptr) return;
    }
    ImageBuffer* dest = *handle;
    dest->width = source->width;
    dest->height = source->height;
    dest->stride = source->stride;
    dest->elementSize = source->elementSize;
    dest->byteSize = source->byteSize;
    AlgMemCopy(dest->data, source->data, source->byteSize);
}

void ImageBufferSetHeader(ImageBuffer* header, u32 width, u32 height, u32 elementSize) {
    if (header == nullptr) return;
    header->width = width;
    header->height = height;
    header->elementSize = elementSize;
    header->stride = static_cast<s32>(width * elementSize);
    header->byteSize = height * width * elementSize;
}

u32 ImageBufferAssign(ImageBuffer** handle, const u8* bytes, u32 width, u32 height) {
    if (handle == nullptr || bytes == nullptr) return ALG_ERR_NULL;
    u64 count = static_cast<u64>(width) * height;
    if (count > 0xFFFFFFFFu) return ALG_ERR_NO_MEMORY;
    // A buffer too small for the bytes is replaced rather than overrun.
    if (*handle != nullptr && (*handle)->byteSize < count) ImageBufferFree(handle);
    if (*handle == nullptr) {
        *handle = ImageBufferCreate(width, height, 1);
        if (*handle == nullptr) return ALG_ERR_NO_MEMORY;
    }
    AlgMemCopy((*handle)->data, bytes, static_cast<u32>(count));
    return ALG_OK;
}

void ImageU16ToU8(const ImageBuffer* source16, ImageBuffer* dest8) {
    if (source16 == nullptr || dest8 == nullptr || source16->data == nullptr || dest8->data == nullptr) return;
    // The count comes from the 8-bit buffer, bounded by what the source holds.
    u32 count = dest8->byteSize;
    if (count > source16->byteSize / 2) count = source16->byteSize / 2;
    const auto* in = reinterpret_cast<const u16*>(source16->data);
    for (u32 i = 0; i < count; ++i) dest8->data[i] = static_cast<u8>(in[i] >> 8);
}

void ImageU8ToU16(const ImageBuffer* source8, ImageBuffer* dest16) {
    if (source8 == nullptr || dest16 == nullptr || source8->data == nullptr || dest16->data == nullptr) return;
    u32 count = source8->byteSize;
    if (count > dest16->byteSize / 2) count = dest16->byteSize / 2;
    auto* out = reinterpret_cast<u16*>(dest16->data);
    for (u32 i = 0; i < count; ++i) out[i] = static_cast<u16>(source8->data[i] << 8);
}

void* ApiMalloc(u32 size) { return std::malloc(size); }
void* ApiMallocAlt(u32 size) { return std::malloc(size); }
void ApiFree(void* p) { std::free(p); }
void ApiFreeAlt(void* p) { std::free(p); }

// The byte routines skip the call for a count of 0, where the C library may
// not be handed NULL pointers.
s32 ApiMemcmp(const void* a, const void* b, u32 size) { return size == 0 ? 0 : std::memcmp(a, b, size); }
void* ApiMemcpy(void* dest, const void* src, u32 size) { return size == 0 ? dest : std::memcpy(dest, src, size); }
void* ApiMemset(void* dest, s32 value, u32 size) { return size == 0 ? dest : std::memset(dest, value, size); }

void AlgNop1(void) {}
void AlgNop2(void) {}

}  // extern "C"
