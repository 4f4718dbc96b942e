// The calibration base file read from a file of the fuzzer's bytes
// (ReadBaseFromFile at the path set by SetBaseFilePath in the scratch
// folder), then checked against a chip's sizes (BaseDataCheck) and saved
// and read again (input layout: base_file_input.h). Checks:
//   - a refused file leaves every entry cleared; a read one has all five;
//   - a file the check accepts holds at least what a chip module copies out
//     of it (the chip's sizes; a shorter record is read past and seen);
//   - the records a read gave survive a save and a read as they are, in an
//     owner-only file.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base_file_input.h"
#include "fuzz_chips.h"
#include "fuzz_log.h"
#include "fuzz_support.h"

namespace {

using namespace basefilefuzz;

const BaseDataEntry* Entries(const BaseData& d, int i) {
    const BaseDataEntry* all[] = {&d.otp, &d.fdtBase, &d.navBase, &d.imageBase, &d.caliData};
    return all[i];
}

bool Same(const BaseDataEntry& a, const BaseDataEntry& b) {
    return a.size == b.size && memcmp(a.buffer, b.buffer, a.size) == 0;
}

// What a chip module takes from an accepted file: the chip's sizes of each
// base, copied out of the records.
void CopyOut(const BaseData& d, const BaseDataExpect& e) {
    std::vector<u8> otp(e.otpSize), fdt(e.fdtBaseSize), nav(e.navBytes), image(e.imageBytes);
    memcpy(otp.data(), d.otp.buffer, otp.size());
    memcpy(fdt.data(), d.fdtBase.buffer, fdt.size());
    memcpy(nav.data(), d.navBase.buffer, nav.size());
    memcpy(image.data(), d.imageBase.buffer, image.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UsePath();
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fpfuzz::Input in(data, size);
    const uint8_t head = in.Byte();
    const FingerPrintInfo& info = *fpfuzz::ChipOf(head)->Info;
    std::vector<uint8_t> file(in.Rest(), in.Rest() + in.RestSize());
    if ((head & kFixCrcBit) != 0) FixRecordCrcs(file);
    fpfuzz::WriteFile(Path(), file);

    BaseData read;
    if (ReadBaseFromFile(&read) == 0) {
        for (int i = 0; i < 5; ++i) {
            if (Entries(read, i)->buffer != nullptr || Entries(read, i)->size != 0)
                fpfuzz::Fail("a refused file left an entry behind");
        }
        return 0;
    }
    for (int i = 0; i < 5; ++i) {
        if (Entries(read, i)->buffer == nullptr || Entries(read, i)->size == 0) fpfuzz::Fail("a read file lacks an entry");
    }

    static const std::vector<uint8_t> sensor32 = SensorOtp(32), sensor64 = SensorOtp(64);
    BaseDataExpect expect;
    expect.otp = (head & kOwnOtpBit) != 0 && read.otp.size >= 16 ? read.otp.buffer
                 : info.otpSize == 64                             ? sensor64.data()
                                                                  : sensor32.data();
    expect.otpSize = info.otpSize;
    expect.fdtBaseSize = info.fdtBaseSize;
    expect.navBytes = static_cast<u32>(info.navCols) * info.navRows * 2u;
    expect.imageBytes = static_cast<u32>(info.imageCols) * info.imageRows * 2u;
    if (BaseDataCheck(&read, &expect) == BASE_DATA_OK) CopyOut(read, expect);

    if (SaveBaseToFile(&read) != 1) fpfuzz::Fail("the records read could not be saved");
    struct stat st;
    if (stat(Path().c_str(), &st) != 0 || (st.st_mode & 07777) != 0400) fpfuzz::Fail("the saved file is not owner-only");
    BaseData again;
    if (ReadBaseFromFile(&again) != 1) fpfuzz::Fail("a saved file could not be read");
    for (int i = 0; i < 5; ++i) {
        if (!Same(*Entries(read, i), *Entries(again, i))) fpfuzz::Fail("a record changed in a save and a read");
    }
    FreeBaseData(&read);
    FreeBaseData(&again);
    return 0;
}
