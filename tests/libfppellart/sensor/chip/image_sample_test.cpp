// Image samples: unpacking, the restructuring of every layout against the
// simulated chip's own packer, the NAV window, and the sample conversion
// and parse operations of the chip interface.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "chip_model.h"
#include "common/tvq/WbdiDataProcessUnify.h"
#include "common/wq_mem.h"
#include "log_capture.h"
#include "sensor/fp_impl.h"
#include "sensor/image_sample.h"

namespace {

using chipsim::Bytes;
using chipsim::Frame;

Frame TestFrame(int cols, int rows, int seed) { return chipsim::RampFrame(cols, rows, seed); }

// The simulator's model of a chip with this record's layout.
chipsim::Model ModelOf(const FingerPrintInfo* info) {
    return chipsim::LayoutModel(info->chipType, info->imageCols, info->imageRows);
}

Bytes WithoutCrc(const Bytes& sample) { return Bytes(sample.begin(), sample.end() - 4); }

TEST(ImageUnpack, SixBytesGiveFourPixels) {
    const u8 packed[6] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB};
    u16 out[4] = {};
    ImageUnpack12Bit(packed, out, sizeof(packed));
    EXPECT_EQ(out[0], 0x143);
    EXPECT_EQ(out[1], 0x872);
    EXPECT_EQ(out[2], 0xB65);
    EXPECT_EQ(out[3], 0xA9C);
    // The simulator's packer is the inverse.
    u8 again[6];
    chipsim::PackGroup(out, again);
    EXPECT_EQ(memcmp(again, packed, 6), 0);
}

TEST(ImageRestruct, EveryLayoutRoundTripsTheFrame) {
    for (const FingerPrint* const* p = FingerPrintList; *p != nullptr; ++p) {
        const FingerPrintInfo* info = (*p)->Info;
        if (ImageLayoutSupported(info) == 0) continue;
        SCOPED_TRACE(info->name);
        const Frame frame = TestFrame(info->imageCols, info->imageRows, static_cast<int>(info->chipType));
        const Bytes sample = chipsim::PackSample(ModelOf(info), frame);
        ASSERT_EQ(sample.size(), ImageSampleSizeOf(info));
        std::vector<u16> image(frame.size(), 0xFFFF);
        const Bytes packed = WithoutCrc(sample);
        ASSERT_EQ(ImageRestructInterface(info, image.data(), packed.data(), static_cast<u32>(packed.size())),
                  IMAGE_RESTRUCT_OK);
        EXPECT_EQ(image, std::vector<u16>(frame.begin(), frame.end()));
    }
}

TEST(ImageRestruct, SorvelGTakesTheLastTwoPixelsOfAColumnFromAShortGroup) {
    const FingerPrintInfo* info = g_sorvelG.Info;
    const Frame frame = TestFrame(176, 54, 7);
    Bytes packed = WithoutCrc(chipsim::PackSample(ModelOf(info), frame));
    std::vector<u16> image(frame.size());
    // The short group of column 5 starts at byte 78 of its line; its third
    // byte is not used, its second holds the low byte of row 52.
    const size_t group = 5 * 84 + 78;
    packed[group + 2] ^= 0xFF;
    packed[5 * 84 + 82] ^= 0xFF;  // padding of the line
    ASSERT_EQ(ImageRestructInterface(info, image.data(), packed.data(), static_cast<u32>(packed.size())), 0u);
    EXPECT_EQ(image, std::vector<u16>(frame.begin(), frame.end()));
    packed[group + 1] ^= 0x01;
    ASSERT_EQ(ImageRestructInterface(info, image.data(), packed.data(), static_cast<u32>(packed.size())), 0u);
    EXPECT_EQ(image[52 * 176 + 5], frame[52 * 176 + 5] ^ 0x01);
    // Row 0 holds the first pixel of every line.
    EXPECT_EQ(image[0 * 176 + 5], frame[5]);
}

TEST(ImageRestruct, DunmereDropsTheLast36BytesOfEveryLine) {
    const FingerPrintInfo* info = g_dunmereHS.Info;
    const Frame frame = TestFrame(80, 64, 3);
    Bytes packed = WithoutCrc(chipsim::PackSample(ModelOf(info), frame));
    ASSERT_EQ(packed.size(), 80u * 132u);
    for (size_t line = 0; line < 80; ++line) {
        for (size_t i = 96; i < 132; ++i) packed[line * 132 + i] = static_cast<u8>(line + i);
    }
    std::vector<u16> image(frame.size());
    ASSERT_EQ(ImageRestructInterface(info, image.data(), packed.data(), static_cast<u32>(packed.size())), 0u);
    EXPECT_EQ(image, std::vector<u16>(frame.begin(), frame.end()));
}

TEST(ImageRestruct, UnknownLayoutsAndBadArgumentsLeaveTheImage) {
    LogCapture log;
    const FingerPrintInfo* l = g_sorvelL.Info;
    EXPECT_EQ(ImageLayoutSupported(l), 0u);
    const Bytes packed(ImageSampleSizeOf(l) - 4, 0x5A);
    std::vector<u16> image(static_cast<size_t>(l->imageCols) * l->imageRows, 0x1234);
    EXPECT_EQ(ImageRestructInterface(l, image.data(), packed.data(), static_cast<u32>(packed.size())),
              IMAGE_RESTRUCT_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.Contains("not implemented"));
    EXPECT_EQ(image, std::vector<u16>(image.size(), 0x1234));

    EXPECT_EQ(ImageRestructInterface(nullptr, image.data(), packed.data(), 6), IMAGE_RESTRUCT_INVALID_PARAM);
    EXPECT_EQ(ImageRestructInterface(l, nullptr, packed.data(), 6), IMAGE_RESTRUCT_INVALID_PARAM);
    // A byte count that is not the layout's is refused before anything is
    // written (a longer one would run past the image).
    for (const FingerPrint* fp : {&g_sorvelF, &g_sorvelH, &g_sorvelG, &g_dunmereHS}) {
        SCOPED_TRACE(fp->Info->name);
        const u32 right = ImageSampleSizeOf(fp->Info) - 4;
        const Bytes big(right + 6, 0x11);
        std::vector<u16> out(static_cast<size_t>(fp->Info->imageCols) * fp->Info->imageRows, 7);
        EXPECT_EQ(ImageRestructInterface(fp->Info, out.data(), big.data(), right + 6), IMAGE_RESTRUCT_INVALID_PARAM);
        EXPECT_EQ(ImageRestructInterface(fp->Info, out.data(), big.data(), right - 6), IMAGE_RESTRUCT_INVALID_PARAM);
        EXPECT_EQ(out, std::vector<u16>(out.size(), 7));
    }
}

TEST(ImageRestruct, NavWindowRowsAndSteps) {
    // SorvelF's window: 14 rows from row 12, every fourth, all 108 columns.
    const Frame frame = TestFrame(108, 88, 1);
    std::vector<u16> nav(14 * 108, 0);
    NavImageRestruct(frame.data(), 108, nav.data(), 14, 108, 12, 0, 4);
    for (int i = 0; i < 14; ++i) {
        for (int c = 0; c < 108; ++c) {
            ASSERT_EQ(nav[static_cast<size_t>(i * 108 + c)], frame[static_cast<size_t>((12 + 4 * i) * 108 + c)]);
        }
    }
    // From a column on, and nothing for an empty window.
    std::vector<u16> part(2 * 3, 0);
    NavImageRestruct(frame.data(), 108, part.data(), 2, 3, 1, 5, 2);
    EXPECT_EQ(part[0], frame[108 + 5]);
    EXPECT_EQ(part[5], frame[3 * 108 + 7]);
    std::vector<u16> none(4, 9);
    NavImageRestruct(frame.data(), 108, none.data(), 0, 2, 0, 0, 1);
    NavImageRestruct(nullptr, 108, none.data(), 1, 2, 0, 0, 1);
    EXPECT_EQ(none, std::vector<u16>(4, 9));
}

// ---- the chip interface's conversion and parse --------------------------------

FingerPrintContext* NewContext(const FingerPrint* fp) {
    FingerPrintCreateParam p{fp, nullptr, nullptr};
    return fp->CreateContext(&p);
}

TEST(ChipSampleConversion, PlainUnpackingAfterSizeAndCrcChecks) {
    LogCapture log;
    FingerPrintContext* ctx = NewContext(&g_sorvelFn);
    const Frame frame = TestFrame(108, 88, 4);
    const Bytes sample = chipsim::PackSample(ModelOf(g_sorvelFn.Info), frame);
    std::vector<u16> image(frame.size());
    const u32 imageSize = static_cast<u32>(image.size() * 2);
    ASSERT_EQ(FpConvertImageSample(ctx, sample.data(), static_cast<u32>(sample.size()), image.data(), imageSize), 1u);
    EXPECT_EQ(image, std::vector<u16>(frame.begin(), frame.end()));

    // One byte short: its size in hexadecimal.
    EXPECT_EQ(FpConvertImageSample(ctx, sample.data(), 14259, image.data(), imageSize), 0u);
    EXPECT_TRUE(log.Contains("bad data, false imageSampleSize: 0x37b3"));
    EXPECT_EQ(FpConvertImageSample(ctx, sample.data(), 14260, image.data(), imageSize - 2), 0u);
    EXPECT_TRUE(log.Contains("buffer too small"));
    Bytes broken = sample;
    broken[100] ^= 0x10;
    EXPECT_EQ(FpConvertImageSample(ctx, broken.data(), 14260, image.data(), imageSize), 0u);
    EXPECT_TRUE(log.Contains("crc check failed"));
    EXPECT_EQ(FpConvertImageSample(nullptr, sample.data(), 14260, image.data(), imageSize), 0u);
    g_sorvelFn.FreeContext(ctx);

    // DunmereHS's sample unpacks to more pixels than its image holds: the
    // plain unpacking is refused instead of writing past the image.
    ctx = NewContext(&g_dunmereHS);
    const Bytes dunmere = chipsim::PackSample(ModelOf(g_dunmereHS.Info), TestFrame(80, 64, 2));
    std::vector<u16> small(80 * 64 + 16, 0);
    EXPECT_EQ(FpConvertImageSample(ctx, dunmere.data(), static_cast<u32>(dunmere.size()), small.data(), 80 * 64 * 2), 0u);
    EXPECT_EQ(small, std::vector<u16>(small.size(), 0));
    g_dunmereHS.FreeContext(ctx);

    // SorvelG has no plain conversion.
    ctx = NewContext(&g_sorvelG);
    EXPECT_EQ(g_sorvelG.Interf->FpConvertImageSample(ctx, sample.data(), 14788, image.data(), imageSize), 0u);
    g_sorvelG.FreeContext(ctx);
}

TEST(ChipParse, ImageAndNavRecordsFromAPackedFrame) {
    LogCapture log;
    for (const FingerPrint* fp : {&g_sorvelF, &g_sorvelH, &g_sorvelG, &g_dunmereHS}) {
        SCOPED_TRACE(fp->Info->name);
        ASSERT_EQ(InitTEEParam(fp->Info), TVQ_OK);
        FingerPrintContext* ctx = NewContext(fp);
        const Frame frame = TestFrame(fp->Info->imageCols, fp->Info->imageRows, 9);
        const Bytes sample = chipsim::PackSample(ModelOf(fp->Info), frame);
        McuImageRecord record{};
        ASSERT_EQ(fp->Parser->FpParseImage(ctx, sample.data(), static_cast<u32>(sample.size()), &record), 1u);
        ASSERT_EQ(record.size, FpGetImageSize(fp->Info));
        EXPECT_EQ(memcmp(record.data, frame.data(), record.size), 0);
        gfree(record.data);

        // A frame that the adapter refuses (its CRC) leaves no buffer.
        Bytes broken = sample;
        broken[sample.size() - 1] ^= 1;
        record.data = reinterpret_cast<u8*>(&record);  // must be cleared
        EXPECT_EQ(fp->Parser->FpParseImage(ctx, broken.data(), static_cast<u32>(broken.size()), &record), 0u);
        EXPECT_EQ(record.data, nullptr);
        EXPECT_EQ(record.size, 0u);
        // A frame of another size never reaches the adapter.
        EXPECT_EQ(fp->Parser->FpParseImage(ctx, sample.data(), static_cast<u32>(sample.size() - 1), &record), 0u);
        EXPECT_EQ(FpParseImage(ctx, sample.data(), 0, &record), 0u);
        fp->FreeContext(ctx);
    }
    EXPECT_TRUE(log.Contains("bad data, false imageSampleSize: 0x"));

    // DunmereHS's NAV frame is a full image.
    ASSERT_EQ(InitTEEParam(g_dunmereHS.Info), TVQ_OK);
    FingerPrintContext* ctx = NewContext(&g_dunmereHS);
    const Frame frame = TestFrame(80, 64, 5);
    const Bytes sample = chipsim::PackSample(ModelOf(g_dunmereHS.Info), frame);
    McuDataRecord nav{};
    ASSERT_EQ(g_dunmereHS.Parser->FpParseNav(ctx, sample.data(), static_cast<u32>(sample.size()), &nav), 1u);
    ASSERT_EQ(nav.length, 80u * 64u * 2u);
    EXPECT_EQ(memcmp(nav.data, frame.data(), nav.length), 0);
    gfree(nav.data);
    g_dunmereHS.FreeContext(ctx);

    // The others have no NAV frames of their own.
    ctx = NewContext(&g_sorvelF);
    EXPECT_EQ(g_sorvelF.Parser->FpParseNav(ctx, sample.data(), static_cast<u32>(sample.size()), &nav), 0u);
    g_sorvelF.FreeContext(ctx);
    ReleaseTEEParam();
}

TEST(ChipParse, SorvelLFramesAreRefused) {
    // Its layout is unknown: a capture must fail rather than hand on
    // whatever the image buffer held.
    LogCapture log;
    ASSERT_EQ(InitTEEParam(g_sorvelL.Info), TVQ_OK);
    FingerPrintContext* ctx = NewContext(&g_sorvelL);
    const Bytes sample = chipsim::PackSample(ModelOf(g_sorvelL.Info), TestFrame(132, 112, 1));
    ASSERT_EQ(sample.size(), 22180u);
    McuImageRecord record{};
    EXPECT_EQ(FpParseImage(ctx, sample.data(), static_cast<u32>(sample.size()), &record), 0u);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_TRUE(log.Contains("not implemented"));
    g_sorvelL.FreeContext(ctx);
    ReleaseTEEParam();
}

}  // namespace
