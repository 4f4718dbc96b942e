// Firmware-upgrade request: the record handed to the driver, the directory
// scan, the input limits and the driver's answers, against the preloaded
// platform shim that stands in for "/dev/zt_firmware_upgrade0".
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fw_upgrade.h"
#include "hal_log.h"
#include "log_capture.h"
#include "platform_record.h"

using namespace logcapture;
using platform::Fields;
using platform::Hex;
namespace fs = std::filesystem;

namespace {

// Places an image and an encrypted blob in the folder, runs StartFwUpgrade and compares what
// reached the driver with what was written. The shim records each device operation as a text line;
// the fixture picks out the upgrade request and splits it into named fields. The folder also holds
// the log that the tests read, so cases in a loop clear the log and the shim record before each
// run. Shim settings choose whether the device node exists and what the driver answers.
const std::string kDir = "/var/log/pellart/";
const std::string kImageName = "FP_202105240109.bin";
const std::string kImage = kDir + kImageName;
const std::string kBlob = kDir + "encrypt.bin";
// 20, 21, 5, 24, 1, 9 from the name, then four zeros.
const std::string kImageVersionHex = "14150518010900000000";
const std::string kZeroVersionHex = "00000000000000000000";

// Builds reproducible bytes in which byte i is (i * 31 + seed) modulo 256, so seed 3 starts 3, 34,
// 65. The sequence repeats only after 256 bytes, so shifted or cut data is noticed, and different
// seeds keep the image and the blob distinguishable.
std::string Pattern(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 31 + seed) & 0xff);
    }
    return data;
}

// The record carries the blob in a fixed field of 4096 bytes filled up with zeros. At two hex
// digits per byte, a blob of 100 bytes gives 200 digits and 7992 zeros. The blob must not exceed
// 4096 bytes, or the unsigned subtraction wraps; callers use this only for accepted sizes.
std::string PaddedBlobHex(const std::string &blob)
{
    return Hex(blob) + std::string(2 * (4096 - blob.size()), '0');
}

// True when the log holds the message at the level, written by the upgrade.
bool Logged(const std::string &log, const std::string &level, const std::string &message)
{
    return logcapture::Logged(log, level, "fw_upgrade.cpp", message);
}

class FwUpgradeTest : public platform::ShimTest {
protected:
    // The upgrade ioctl the shim saw, or nothing.
    std::optional<std::map<std::string, std::string>> UpgradeCall() const
    {
        // Stays empty when no request was made, which tests for refused input rely on.
        std::optional<std::map<std::string, std::string>> found;
        for (const auto &line : shim_->Lines()) {
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test.
            if (line.rfind("ioctl upgrade ", 0) == 0) {
                // A second request fails the test but does not end the loop, and the later one is
                // returned.
                EXPECT_FALSE(found) << "more than one upgrade request";
                found = Fields(line);
            }
        }
        return found;
    }

    // The node is opened and closed exactly once around everything else.
    void ExpectNodeOpenedAndClosed() const
    {
        auto lines = shim_->Lines();
        // front() and back() need at least one line, so an empty record ends the helper here.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "open /dev/zt_firmware_upgrade0 -> ok");
        EXPECT_EQ(lines.back(), "close /dev/zt_firmware_upgrade0");
    }
};

// Follows one successful upgrade from the two files to the fields of the request and the log.
TEST_F(FwUpgradeTest, RecordCarriesImageVersionAndPaddedBlob)
{
    // The two lengths differ from each other and from the 4096-byte field, so a mixed-up length
    // cannot pass.
    const std::string image = Pattern(777, 3);
    const std::string blob = Pattern(100, 200);
    WriteFile(kImage, image);
    WriteFile(kBlob, blob);

    EXPECT_EQ(StartFwUpgrade(), 0);

    auto call = UpgradeCall();
    ASSERT_TRUE(call);
    // Reading a field that is not in the map yields an empty string, so a missing field appears as
    // a failed comparison.
    auto &f = *call;
    EXPECT_EQ(f["request"], "0x40046800");
    EXPECT_EQ(f["bufLen"], "777");
    // Ten version bytes match the 20 hex digits of kImageVersionHex.
    EXPECT_EQ(f["versionLen"], "10");
    // The length is that of the blob itself, while the encryption field below is compared with its
    // padding.
    EXPECT_EQ(f["encryptedLen"], "100");
    EXPECT_EQ(f["version"], kImageVersionHex);
    EXPECT_EQ(f["encryption"], PaddedBlobHex(blob));
    EXPECT_EQ(f["image"], Hex(image));
    ExpectNodeOpenedAndClosed();

    std::string log = ReadLog();
    EXPECT_TRUE(Logged(log, "INFO1", "g_fileName = FP_202105240109.bin\n")) << log;
    EXPECT_TRUE(Logged(log, "INFO1", "ENCRYPTED_FILE_PATH  = /var/log/pellart/encrypt.bin\n")) << log;
    EXPECT_TRUE(Logged(log, "INFO1", "UPGRADE_FILE_PATH  = /var/log/pellart/FP_202105240109.bin\n")) << log;
    EXPECT_TRUE(Logged(log, "INFO1", "zt_firm_upgrade success!")) << log;
    EXPECT_TRUE(Logged(log, "INFO1", "ZTVersion  = 202105240109")) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Tries sizes on both sides of the limit: 4096 bytes still fill the field exactly, 4097 are
// refused. An empty blob is accepted and gives length 0 with a field of zeros.
TEST_F(FwUpgradeTest, BlobSizeLimit)
{
    WriteFile(kImage, Pattern(64, 1));
    const struct {
        size_t size;
        bool accepted;
    } cases[] = {{0, true}, {1, true}, {4096, true}, {4097, false}, {10000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Both records are emptied for each size, so a request or an error line from an earlier
        // size cannot be taken for this one.
        shim_->Clear();
        fs::remove(kLogFile);
        const std::string blob = Pattern(c.size, 9);
        WriteFile(kBlob, blob);
        int result = StartFwUpgrade();
        std::string log = ReadLog();
        auto call = UpgradeCall();
        if (c.accepted) {
            EXPECT_EQ(result, 0);
            ASSERT_TRUE(call);
            EXPECT_EQ((*call)["encryptedLen"], std::to_string(c.size));
            EXPECT_EQ((*call)["encryption"], PaddedBlobHex(blob));
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_FALSE(call);
            // The refusal is logged three times as it passes up through the callers, and
            // StartFwUpgrade returns 1 without a request.
            EXPECT_TRUE(Logged(log, "ERROR", "The ciphertext is too large, no upgrade!\n")) << log;
            EXPECT_TRUE(Logged(log, "ERROR", "get encrypted data error!\n")) << log;
            EXPECT_TRUE(Logged(log, "ERROR", "get GetStartFwUpgradeDate data error!\n")) << log;
        }
        // Applies to both outcomes: the node is closed again even when the input was refused.
        ExpectNodeOpenedAndClosed();
    }
}

// Leaves out one input at a time and expects result 1, no request and a closed node, with messages
// that tell the cases apart.
TEST_F(FwUpgradeTest, MissingInputsStopBeforeTheDriver)
{
    const struct {
        const char *name;
        bool withImageName;  // "FP_202105240109.bin" present
        bool withBlob;
        const char *otherImageName;  // another file matching the image rule
        std::vector<std::string> errors;
    } cases[] = {
        {"no image", false, true, nullptr,
         {"open zt_firm_upgrade file error!", "get GetStartFwUpgradeDate data error!\n"}},
        {"no blob", true, false, nullptr,
         {"open encrypted file error!\n", "get GetStartFwUpgradeDate data error!\n"}},
        {"image only under another name", false, true, "FP_201901010000.bin",
         {"file open error!\n", "parsing bin error!\n", "get GetStartFwUpgradeDate data error!\n"}},
    };
    // In the last case the scan finds an image by the name rule, but the image is read from its
    // fixed path, which does not exist. The failure therefore shows up when the file is opened and
    // not in the scan.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs lie beside the log, so this removes the previous case's files and its
        // messages together.
        ClearLogDir();
        shim_->Clear();
        if (c.withImageName) {
            WriteFile(kImage, Pattern(32, 0));
        }
        if (c.withBlob) {
            WriteFile(kBlob, Pattern(32, 1));
        }
        if (c.otherImageName != nullptr) {
            WriteFile(kDir + c.otherImageName, Pattern(32, 2));
        }
        // Present in each case to show that a file matching neither name rule is not taken for an
        // input.
        WriteFile(kDir + "unrelated.txt", "x");
        EXPECT_EQ(StartFwUpgrade(), 1);
        EXPECT_FALSE(UpgradeCall());
        ExpectNodeOpenedAndClosed();
        std::string log = ReadLog();
        for (const auto &e : c.errors) {
            EXPECT_TRUE(Logged(log, "ERROR", e)) << e << "\n" << log;
        }
    }
}

// Without the folder the scan cannot start, and the request ends like one without an image.
TEST_F(FwUpgradeTest, MissingFolder)
{
    fs::remove_all(kDir);
    EXPECT_EQ(StartFwUpgrade(), 1);
    EXPECT_FALSE(UpgradeCall());
    ExpectNodeOpenedAndClosed();
    // The log recreates the folder for its own lines.
    std::string log = ReadLog();
    EXPECT_TRUE(Logged(log, "ERROR", "dp is NULL\n")) << log;
    EXPECT_TRUE(Logged(log, "ERROR", "open zt_firm_upgrade file error!")) << log;
}

// Both inputs are in place, so the failure can only come from the node.
TEST_F(FwUpgradeTest, NoDeviceNodeMeansNoScan)
{
    WriteFile(kImage, Pattern(32, 0));
    WriteFile(kBlob, Pattern(32, 1));
    platform::ShimSession::Set("FP_SHIM_UPGRADE_NODE", "absent");
    EXPECT_EQ(StartFwUpgrade(), 1);
    // The failed open is the only device operation: there is no close for a node that was not
    // opened.
    EXPECT_EQ(shim_->Lines(), std::vector<std::string>{"open /dev/zt_firmware_upgrade0 -> missing"});
    std::string log = ReadLog();
    EXPECT_TRUE(Logged(log, "ERROR", "open dev error!\n")) << log;
    // The scan logs the name it keeps, so the absence of that line shows that it did not run.
    EXPECT_EQ(log.find("g_fileName"), std::string::npos) << log;
}

TEST_F(FwUpgradeTest, SubdirectoriesAreSkipped)
{
    // Folders (a template folder and folders named like the inputs) do not
    // end the scan.
    fs::create_directories(kDir + "corvane/user");
    // Named like an image with a later date. If it were taken as one, its name would appear in the
    // log and its digits in the version.
    fs::create_directories(kDir + "FP_209912312359.bin");
    fs::create_directories(kDir + "encrypt.dir");
    const std::string image = Pattern(50, 5);
    const std::string blob = Pattern(20, 6);
    WriteFile(kImage, image);
    WriteFile(kBlob, blob);

    EXPECT_EQ(StartFwUpgrade(), 0);
    auto call = UpgradeCall();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["version"], kImageVersionHex);
    EXPECT_EQ((*call)["image"], Hex(image));
    EXPECT_EQ((*call)["encryption"], PaddedBlobHex(blob));
    EXPECT_EQ(ReadLog().find("FP_209912312359"), std::string::npos) << ReadLog();

    // Only folders: nothing found.
    fs::remove(kImage);
    fs::remove(kBlob);
    // With the files gone, only folders with similar names are left, and both kinds of lookup must
    // report 1.
    EXPECT_EQ(GetFwFileName(0), 1);
    EXPECT_EQ(GetFwFileName(1), 1);
}

TEST_F(FwUpgradeTest, VersionBytesOnlyFromAFullImageName)
{
    // Names the scan accepts but that lack the twelve digits: with such a
    // name kept, the version is all zeros; the image is still read from its
    // fixed path. Which of two matching names is kept depends on the order
    // the folder lists them, so each case is run with both creation orders.
    const char *shortNames[] = {"FP_1234.bin", "FP_20210524010.bin", "FP_2021052401xy.bin", "FP_"};
    const std::string image = Pattern(40, 7);
    // The names fall short in different ways: four digits, eleven digits, ten digits followed by
    // letters, and no digits at all.
    for (const char *shortName : shortNames) {
        // Guards against a test that passes without checking anything: if the full name were kept
        // in both orders, the zero version would not have been tested.
        bool sawShort = false;
        for (bool shortFirst : {true, false}) {
            SCOPED_TRACE(std::string(shortName) + (shortFirst ? " created first" : " created last"));
            ClearLogDir();
            shim_->Clear();
            if (shortFirst) {
                WriteFile(kDir + shortName, "s");
            }
            WriteFile(kImage, image);
            WriteFile(kBlob, "b");
            if (!shortFirst) {
                WriteFile(kDir + shortName, "s");
            }
            EXPECT_EQ(StartFwUpgrade(), 0);
            auto call = UpgradeCall();
            ASSERT_TRUE(call);
            EXPECT_EQ((*call)["image"], Hex(image));
            // g_fileName is a plain pointer, and building a string from null is undefined, so this
            // has to stop the test first.
            ASSERT_NE(g_fileName, nullptr);
            // The expected version follows the name that was really kept, since the creation order
            // does not settle the listing order.
            if (std::string(g_fileName) == kImageName) {
                EXPECT_EQ((*call)["version"], kImageVersionHex);
            } else {
                EXPECT_EQ(std::string(g_fileName), shortName);
                EXPECT_EQ((*call)["version"], kZeroVersionHex);
                sawShort = true;
            }
        }
        EXPECT_TRUE(sawShort) << "the short name was never the one kept";
    }
}

// The driver's answer becomes the result of StartFwUpgrade. Answer 2 logs the success line as well
// as its own, 3 logs an error line after its own, 7 is returned without a message, and a failing
// ioctl gives -1.
TEST_F(FwUpgradeTest, DriverAnswers)
{
    WriteFile(kImage, Pattern(16, 0));
    WriteFile(kBlob, Pattern(16, 1));
    const struct {
        const char *answer;
        int result;
        std::vector<std::pair<std::string, std::string>> lines;  // level, text
    } cases[] = {
        {"0", 0, {{"INFO1", "zt_firm_upgrade success!"}}},
        {"1", 1, {{"ERROR", "zt_firm_upgrade error!"}}},
        {"2",
         2,
         {{"INFO1", "The upgrade version is lower than the firmware version, no need to upgrade!\n"},
          {"INFO1", "zt_firm_upgrade success!"}}},
        {"3",
         3,
         {{"ERROR", "The received seq does not match, and the data is abnormal!\n"},
          {"ERROR", "zt_firm_upgrade error!"}}},
        {"7", 7, {}},
        {"fail", -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        shim_->Clear();
        fs::remove(kLogFile);
        platform::ShimSession::Set("FP_SHIM_UPGRADE_RESULT", c.answer);
        EXPECT_EQ(StartFwUpgrade(), c.result);
        // Whatever the answer, the request itself was made.
        EXPECT_TRUE(UpgradeCall());
        ExpectNodeOpenedAndClosed();
        std::string log = ReadLog();
        // After reading the image: the answer's lines, then the version line.
        std::vector<std::pair<std::string, std::string>> expected{
            {"INFO1", "UPGRADE_FILE_PATH  = /var/log/pellart/FP_202105240109.bin\n"}};
        // The answer's lines go between the image path and the version line, so answer "2" expects
        // four entries and "7" only two.
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.emplace_back("INFO1", "ZTVersion  = 202105240109");
        auto entries = Entries(log);
        // With fewer entries the subtraction below would wrap around, so the test stops here.
        ASSERT_GE(entries.size(), expected.size()) << log;
        std::vector<std::pair<std::string, std::string>> tail;
        // Compares only the last entries, as many as are expected. Lines from the scan and the
        // blob come earlier and are left out.
        for (size_t i = entries.size() - expected.size(); i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].file, "fw_upgrade.cpp");
            tail.emplace_back(entries[i].level, logcapture::WithoutFinalNewline(entries[i].message));
        }
        // Some expected texts end in a newline and others do not, so it is removed on both sides
        // before comparing.
        for (auto &line : expected) {
            line.second = logcapture::WithoutFinalNewline(line.second);
        }
        EXPECT_EQ(tail, expected) << log;
        // Searches the whole log, so a success or error line outside the compared tail is noticed
        // too. For 7 and the failed call neither may appear.
        EXPECT_EQ(log.find("zt_firm_upgrade success!") != std::string::npos, c.result == 0 || c.result == 2);
        EXPECT_EQ(log.find("zt_firm_upgrade error!") != std::string::npos, c.result == 1 || c.result == 3);
    }
}

}  // namespace
