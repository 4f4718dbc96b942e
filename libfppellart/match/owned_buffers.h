// Scope-owned work buffers of the matching modules: an ImageBuffer or an
// ApiMalloc block that is released when the holder goes out of scope, so
// that every early return of a long step list releases what it made. Also
// the checks the modules make of the images they are handed.
#pragma once

#include "preprocess/alg_image.h"

// An 8-bit image whose block holds its width x height pixels.
inline bool IsByteImage(const ImageBuffer* image) {
    return image != nullptr && image->data != nullptr && image->elementSize == 1 &&
           static_cast<u64>(image->width) * image->height <= image->byteSize;
}

inline bool SameShape(const ImageBuffer* a, const ImageBuffer* b) {
    return a != nullptr && b != nullptr && a->width == b->width && a->height == b->height;
}

// Holds one ImageBuffer (or none).
class OwnedImage {
public:
    OwnedImage() = default;
    explicit OwnedImage(ImageBuffer* image) : image_(image) {}
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
    ~OwnedImage() { ImageBufferFree(&image_); }

    ImageBuffer* get() const { return image_; }
    ImageBuffer* operator->() const { return image_; }
    explicit operator bool() const { return image_ != nullptr; }
    // The cell itself, for the routines that make or replace an image in it.
    ImageBuffer** cell() { return &image_; }
    void reset(ImageBuffer* image = nullptr) {
        ImageBufferFree(&image_);
        image_ = image;
    }
    ImageBuffer* release() {
        ImageBuffer* image = image_;
        image_ = nullptr;
        return image;
    }

private:
    ImageBuffer* image_ = nullptr;
};

// Holds one ApiMalloc block of elements of T (or none).
template <typename T>
class OwnedBlock {
public:
    OwnedBlock() = default;
    // count elements, zeroed when zero is set; empty when memory runs out.
    explicit OwnedBlock(u32 count, bool zero = false) {
        const u64 bytes = static_cast<u64>(count) * sizeof(T);
        if (bytes == 0 || bytes > 0xFFFFFFFFu) return;
        data_ = static_cast<T*>(ApiMalloc(static_cast<u32>(bytes)));
        if (data_ != nullptr && zero) ApiMemset(data_, 0, static_cast<u32>(bytes));
    }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    ~OwnedBlock() { ApiFree(data_); }

    T* get() const { return data_; }
    T& operator[](u64 i) const { return data_[i]; }
    // The cell itself, for the routines that hand out an ApiMalloc block.
    T** cell() { return &data_; }
    void reset() {
        ApiFree(data_);
        data_ = nullptr;
    }
    explicit operator bool() const { return data_ != nullptr; }

private:
    T* data_ = nullptr;
};
