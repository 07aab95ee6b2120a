// SPDX-License-Identifier: Apache-2.0
// The SPEC text form of a sensor: defaults, every key, and the errors.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

namespace qv::sim::test {
namespace {

TEST(SimConfig, DefaultsDescribeAHealthyCurrentSensor) {
    const TSimSensorConfig c = Config("");
    EXPECT_EQ(c.FirmwareVersion, 33);
    EXPECT_EQ(c.EffectiveProtocolMajor(), 18);
    EXPECT_EQ(c.Binding, TSimBinding::Driver);
    ASSERT_TRUE(c.DriverVersion);
    EXPECT_GE(*c.DriverVersion, 0x217);
    EXPECT_TRUE(c.Faults.Refuse.empty());
    EXPECT_EQ(c.Faults.DisconnectAt, TSimDisconnectAt::Never);
}

// Formatting, parsing that text and formatting again must give the same string, so each key the
// formatter writes is one the parser takes back. Here protocol=16.2 sets the major to 16 apart
// from fw, disconnect=request:0x80 sets both the disconnect kind and its trigger, and
// replug=1000:50 yields a gap of 50 ms.
TEST(SimConfig, ParsesEveryKeyAndFormatsItBack) {
    const std::string spec =
        "name=bench,serial=00112233445566FF,hw=2,fw=0x10,protocol=16.2,binding=winusb,driver=none,model=2,center=300:200,fps=250,"
        "pid=0x42,stub=1:2,picture=5,fullframe=10,errors=7,refuse=0x82:0x8B,short=0x40,stall=0xA3,garbage=3,drop=4,"
        "reorder=5,disconnect=request:0x80,replug=1000:50,mute=0";
    const TSimSensorConfig c = Config(spec);
    EXPECT_EQ(c.Name, "bench");
    EXPECT_EQ(c.Serial[0], 0x00);
    EXPECT_EQ(c.Serial[7], 0xFF);
    EXPECT_EQ(c.HardwareVersion, 2);
    EXPECT_EQ(c.FirmwareVersion, 16);
    EXPECT_EQ(c.EffectiveProtocolMajor(), 16);
    EXPECT_EQ(c.ProtocolMinor, 2);
    EXPECT_EQ(c.Binding, TSimBinding::WinUsb);
    EXPECT_FALSE(c.DriverVersion);
    EXPECT_EQ(c.Model, 2);
    EXPECT_EQ(c.Center, (std::array<uint16_t, 2>{300, 200}));
    EXPECT_EQ(c.Fps, 250);
    EXPECT_EQ(c.ProductId, 0x42);
    EXPECT_EQ(c.UpdateStubVersion, 2);
    EXPECT_EQ(c.PictureId, 5);
    EXPECT_EQ(c.Faults.Refuse, (std::set<uint8_t>{0x82, 0x8B}));
    EXPECT_EQ(c.Faults.DisconnectAt, TSimDisconnectAt::Request);
    EXPECT_EQ(c.Faults.DisconnectAfter, 0x80u);
    EXPECT_EQ(c.Faults.ReplugGapMs, 50u);
    EXPECT_EQ(c.Faults.MuteAfter, 0u);  // set, and silent from the start
    const std::string formatted = FormatSensorSpec(c);
    EXPECT_EQ(FormatSensorSpec(Config(formatted)), formatted);
}

// The serial takes three forms. The first is sixteen hex digits as the eight bytes in order. The
// second is ZT-, a middle part and a decimal counter stored low byte first in bytes 0 and 1, so
// 12345 = 0x3039 gives 0x39, 0x30, with the middle part setting byte 2 as the cases show, in any
// letter case. The third is eight decimal bytes joined by dashes.
TEST(SimConfig, TakesASerialInEveryFormQvtoolShows) {
    using TBytes = std::array<uint8_t, 8>;
    const struct {
        const char* Text;
        TBytes Bytes;
    } cases[] = {
        {"2a00045700000000", {0x2A, 0, 0x04, 0x57, 0, 0, 0, 0}},
        {"ZT-01-12345", {0x39, 0x30, 0x01, 0x57, 0, 0, 0, 0}},
        {"zt-k01-65535", {0xFF, 0xFF, 0x00, 0x57, 0, 0, 0, 0}},
        {"ZT-02-0", {0, 0, 0x04, 0x57, 0, 0, 0, 0}},
        {"1-2-3-4-5-6-7-8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"255-255-255-255-255-255-255-255", {255, 255, 255, 255, 255, 255, 255, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(Config(std::string("serial=") + c.Text).Serial, c.Bytes) << c.Text;
}

TEST(SimConfig, RejectsWhatItCannotTake) {
    for (const char* bad : {"nme=x", "name=", "name=.hidden", "name=a/b", "serial=0011", "serial=00112233445566GG",
                            "serial=ZT-01-65536", "serial=ZT-01-", "serial=ZT-03-1", "serial=1-2-3-4-5-6-7",
                            "serial=1-2-3-4-5-6-7-256", "serial=1-2-3-4-5-6--8",
                            "fw=70000", "fw=", "binding=usb", "picture=4", "fps=0", "refuse=0x100", "name=a,name=b",
                            "disconnect=later", "protocol=x", "hw", "center=300", "center=300,200", "center=752:0",
                            "center=0:480"}) {
        std::string error;
        // Each bad spec must fail and leave a message. The cases include a counter past 16 bits
        // (65536), seven bytes of eight, a byte of 256, an empty dash part, a repeated key and a
        // center without its colon.
        EXPECT_FALSE(ParseSensorSpec(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(SimConfig, EmulatedUsbKeysParseAndFormatBack) {
    // usbid takes two four-digit hex ids joined by a colon, and its product id is the same field
    // pid sets. The guid must be braced and hyphenated, and port 7 is taken while 0 and 16 are
    // refused.
    const TSimSensorConfig c = Config("usbid=1234:ABCD,msos=0,guid={00112233-4455-6677-8899-AABBCCDDEEFF},port=7");
    EXPECT_EQ(c.VendorId, 0x1234);
    EXPECT_EQ(c.ProductId, 0xABCD);
    EXPECT_FALSE(c.MsOsDescriptors);
    EXPECT_EQ(c.InterfaceGuid, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(c.UsbPort, 7);
    const std::string formatted = FormatSensorSpec(c);
    EXPECT_EQ(FormatSensorSpec(Config(formatted)), formatted);
    EXPECT_TRUE(Config("").MsOsDescriptors);
    for (const char* bad : {"usbid=1234", "usbid=12345:0001", "usbid=12G4:0001", "msos=2", "guid=6DD29847",
                            "guid={6DD29847-8B42-4AB4-AB06-4B9BF751334C", "guid={6DD29847+8B42-4AB4-AB06-4B9BF751334C}",
                            "port=0", "port=16"}) {
        std::string error;
        EXPECT_FALSE(ParseSensorSpec(bad, error)) << bad;
    }
}

// The message names the unknown key and, when a known key is near enough, suggests it; colour has
// none near, so no suggestion follows.
TEST(SimConfig, AnUnknownKeyIsAnsweredWithTheNearestKeys) {
    const struct {
        const char* Spec;
        const char* Error;
    } cases[] = {
        {"nmae=x", "unknown key 'nmae' (did you mean 'name'?)"},
        {"name=x,seriel=1", "unknown key 'seriel' (did you mean 'serial'?)"},
        {"fsp=10", "unknown key 'fsp' (did you mean 'fps'?)"},
        {"repl=100", "unknown key 'repl' (did you mean 'replug'?)"},
        {"colour=red", "unknown key 'colour'"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseSensorSpec(c.Spec, error)) << c.Spec;
        EXPECT_EQ(error, c.Error) << c.Spec;
    }
}

// Each sensor has a serial of its own without a key, the same from run to run: the README's sensors
// qv0, qv1, qv2 are ZT-02-42, 43, 44.
TEST(SimConfig, DefaultSerialsComeFromTheName) {
    const struct {
        const char* Spec;
        const char* Serial;
    } cases[] = {
        {"", "2A00045700000000"},
        {"name=qv0", "2A00045700000000"},
        {"name=qv1", "2B00045700000000"},
        {"name=qv2", "2C00045700000000"},
        {"name=qv957", "E703045700000000"},
        {"name=qv2,serial=0000045700000000", "0000045700000000"},
    };
    // A qvN name counts up from 42, held low byte first, so qv957 gives 42 + 957 = 999 = 0x03E7,
    // written E703. An explicit serial key wins over the name.
    for (const auto& c : cases) EXPECT_EQ(SerialHex(Config(c.Spec).Serial), c.Serial) << c.Spec;
    // SerialFromName separates a derived serial from a given one, even when the given ZT-02-43
    // equals what qv1 derives.
    EXPECT_TRUE(Config("name=qv1").SerialFromName);
    EXPECT_FALSE(Config("name=qv1,serial=ZT-02-43").SerialFromName);
    // Any other name: a counter of 1000 or more from its hash, the same each time.
    for (const char* name : {"qv01", "qv958", "left", "s0", "s1"}) {
        const auto serial = Config(std::string("name=") + name).Serial;
        EXPECT_EQ(serial, DefaultSerial(name)) << name;
        // The counter is bytes 0 and 1, low byte first; for these names it must be 1000 or more,
        // past the 999 that qv957 reaches.
        EXPECT_GE(serial[0] | serial[1] << 8, 1000) << name;
        EXPECT_EQ(serial[2], 0x04) << name;
        EXPECT_EQ(serial[3], 0x57) << name;
    }
    EXPECT_NE(DefaultSerial("s0"), DefaultSerial("s1"));
    // Stepping qv0's default serial once gives qv1's, counter 42 to 43.
    EXPECT_EQ(NextDefaultSerial(DefaultSerial("qv0")), DefaultSerial("qv1"));
}

TEST(SimConfig, HelpNamesEveryKey) {
    // Each key is sought with its equals sign, as written in a spec; keys such as center, pid or
    // usbid are not checked here.
    const std::string help = SensorSpecHelp();
    for (const char* key : {"name=", "serial=", "hw=", "fw=", "protocol=", "binding=", "driver=", "model=", "fps=",
                            "refuse=", "short=", "stall=", "garbage=", "drop=", "reorder=", "disconnect=", "replug=", "mute="})
        EXPECT_NE(help.find(key), std::string::npos) << key;
}

}  // namespace
}  // namespace qv::sim::test
