// The MCU's device information (command 0x98) over the product's USB reader
// on a umockdev testbed against the simulated MCU: the bytes on the wire,
// the reply, and the template key the storage derives from it for product
// 0x5117.
#include <gtest/gtest.h>

#include <cstring>

#include "key_settings_env.h"
#include "log_capture.h"
#include "mcu/mcu_cmd.h"
#include "mcu_test_support.h"
#include "storage_test_support.h"

namespace {

using namespace sattest;
using namespace std::chrono_literals;

const Bytes kInfo = {0x01, 0x5a, 0x17, 0x00, 0x42, 0x99, 0x10, 0x20, 0x30, 0xc0, 0xc1, 0xc2, 0xc3};

class DeviceInfoUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
        ResetEngine();
        ASSERT_TRUE(link_.Open());
        link_.sim->SetDeviceInfo(kInfo);
    }
    void TearDown() override { link_.Close(); }

    LogCapture log_;
    mcutest::UsbLink link_;
};

TEST_F(DeviceInfoUsbTest, CommandAndReply) {
    u8 reply[MCU_DEVICE_INFO_SIZE];
    u32 size = sizeof(reply);
    ASSERT_EQ(McuGetDeviceInfo(link_.ctx, reply, &size), 1u);
    EXPECT_EQ(Bytes(reply, reply + size), kInfo);
    // One 64-byte packet: command frame header, 0x98, message length 3, two
    // zero bytes, checksum; zero-filled.
    Bytes expected = {0xA0, 0x06, 0x00, 0xA6, 0x98, 0x03, 0x00, 0x00, 0x00, 0x0F};
    expected.resize(64, 0);
    ASSERT_FALSE(link_.sim->OutPackets().empty());
    EXPECT_EQ(link_.sim->OutPackets().back(), expected);
    EXPECT_EQ(link_.sim->BadFrames(), 0);
    // Bad arguments send nothing.
    size = 0;
    EXPECT_EQ(McuGetDeviceInfo(link_.ctx, reply, &size), 0u);
    EXPECT_EQ(McuGetDeviceInfo(nullptr, reply, &size), 0u);
    EXPECT_EQ(link_.sim->CountReceived(0x98), 1u);
}

TEST_F(DeviceInfoUsbTest, InfoProductSealsWithTheKeyOfItsInformation) {
    const std::string root = "/var/lib/fp-storage-usb";
    RemoveTree(root);
    MakeDir(root);
    MakeDir(root + "/quinn");
    link_.config.usbProductId = kInfoProduct;
    snprintf(link_.config.templateRoot, sizeof(link_.config.templateRoot), "%s", root.c_str());
    void* handle = nullptr;
    ASSERT_EQ(SAadapter_create(&handle), 0);
    ASSERT_EQ(SAadapter_init(handle, &link_.fp), 0);
    EXPECT_EQ(link_.sim->CountReceived(0x98), 1u);
    const Bytes node = MakeNode(5);
    ASSERT_EQ(SAadapter_store_template(handle, node.data(), static_cast<u32>(node.size()),
                                       (root + "/quinn/a.dat").c_str(), "quinn", 0),
              0);
    const Bytes file = ReadAll(root + "/quinn/a.dat");
    ASSERT_GT(file.size(), 4u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'B', 'L', 'G', 'T'}));
    EXPECT_EQ(Open(InfoKey(Bytes(kInfo.begin() + 1, kInfo.end())), Bytes(file.begin() + 4, file.end())),
              WithAccount(node, "quinn"));
    EXPECT_EQ(SAadapter_unload_tmpls(handle), 0);
    EXPECT_EQ(SAadapter_free(&handle), 0);

    // An MCU that never answers: three attempts, then no session.
    link_.sim->SetHandler(0x98, [](const mcusim::Command&) { return mcusim::Response{}; });
    ASSERT_EQ(SAadapter_create(&handle), 0);
    EXPECT_EQ(SAadapter_init(handle, &link_.fp), SA_ERR_NO_LIST);
    EXPECT_GE(link_.sim->CountReceived(0x98), 4u);
    EXPECT_EQ(SAadapter_free(&handle), 0);
    RemoveTree(root);
}

}  // namespace
