// The DAW device requests and the driver's saved state, without a server: what is refused, and
// files that are torn, too large, links or not the user's.
#include "driver/daw_devices.h"
#include "driver/default_output_lease.h"
#include "driver/state_directory.h"
#include "tests/support/test_environment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using korvane::driver::DawDevice;
using korvane::driver::DawRequest;
using korvane::driver::StateDirectory;
using korvane::test::readFile;
using korvane::test::writeFile;
namespace fs = std::filesystem;

// The type every request row passes except one; a row with an empty type is refused even though
// its JSON is well formed.
constexpr const char* kJson = "Spa:String:JSON";

TEST(DawRequests, OnlyWellFormedRequestsAreTaken) {
    // The prefix is 17 bytes, so this uid is 257 bytes; its first 256 bytes are taken below and
    // all 257 are refused, which puts the uid limit at 256 bytes.
    const std::string longUid = "audio.ravlin.daw." + std::string(240, 'A');  // 257 bytes
    const std::string longName = std::string(257, 'n');
    // One request case: the metadata key, its type, the JSON value, and whether parseDawRequest
    // should accept it.
    struct Row {
        const char* key;
        const char* type;
        std::string value;
        bool taken;
    };
    // Accepted rows include unknown extra fields and a non-ASCII UTF-8 name. Refused rows cover a
    // bare or foreign prefix, a space, a NUL, an empty or 257-byte name, a lone 0xff byte, a
    // missing output, an output naming KORVANE or another DAW device, a non-string name, an array,
    // torn JSON, a 4 KiB pad, and an unknown key.
    const Row rows[] = {
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.dXNi+/=._-","name":"KORVANE + USB","output":"usb.if"})", true},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":"ü","output":"o","extra":[1]})", true},
        {"korvane.daw.remove", kJson, R"({"uid":"audio.ravlin.daw.dXNi"})", true},
        {"korvane.daw.create", kJson, R"({"uid":")" + longUid.substr(0, 256) + R"(","name":"n","output":"o"})", true},
        {"korvane.daw.create", kJson, R"({"uid":")" + longUid + R"(","name":"n","output":"o"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.","name":"n","output":"o"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.stereo.v1","name":"n","output":"o"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.a b","name":"n","output":"o"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.a\u0000","name":"n","output":"o"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":"","output":"o"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":")" + longName + R"(","output":"o"})", false},
        {"korvane.daw.create", kJson, "{\"uid\":\"audio.ravlin.daw.A\",\"name\":\"\xff\",\"output\":\"o\"}", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":"n"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":"n","output":"audio.ravlin.stereo.v1"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":"n","output":"audio.ravlin.daw.B"})", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":7,"output":"o"})", false},
        {"korvane.daw.create", kJson, R"(["audio.ravlin.daw.A","n","o"])", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A",)", false},
        {"korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.A","name":"n","output":"o","pad":")" +
                                          std::string(4096, 'x') + "\"}", false},
        {"korvane.daw.create", "", R"({"uid":"audio.ravlin.daw.A","name":"n","output":"o"})", false},
        {"korvane.daw.remove", kJson, R"({"uid":"elsewhere.A"})", false},
        {"korvane.daw.rename", kJson, R"({"uid":"audio.ravlin.daw.A"})", false},
    };
    for (const Row& row : rows) {
        // Cut to 120 characters so the row with the 4096-byte pad does not flood the failure
        // output.
        SCOPED_TRACE(row.value.substr(0, 120));
        std::string problem;
        const auto request = korvane::driver::parseDawRequest(row.key, row.type, row.value.c_str(), problem);
        EXPECT_EQ(request.has_value(), row.taken) << problem;
        // The problem text must be filled on every refusal and left empty on every acceptance, so
        // callers can rely on either signal.
        EXPECT_EQ(problem.empty(), row.taken);
    }
    // The table above checks only acceptance, so one request is parsed again here to check the
    // kind and each field it yields.
    std::string problem;
    const auto create = korvane::driver::parseDawRequest(
        "korvane.daw.create", kJson, R"({"uid":"audio.ravlin.daw.dXNi","name":"KORVANE + USB","output":"usb.if"})", problem);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->kind, DawRequest::Kind::create);
    EXPECT_EQ(create->device, (DawDevice{"audio.ravlin.daw.dXNi", "KORVANE + USB", "usb.if"}));
}

TEST(DawDeviceList, ReadsBackWhatWasSavedAndRefusesAnyFlaw) {
    const std::vector<DawDevice> devices{{"audio.ravlin.daw.QQ==", "KORVANE + A", "a"},
                                         {"audio.ravlin.daw.Qg==", "KORVANE + \"B\"", "alsa_output.b"}};
    std::string problem;
    // A round trip through dawDevicesText must return the same devices in the same order,
    // including a name with quotes that must be escaped.
    EXPECT_EQ(korvane::driver::parseDawDevices(korvane::driver::dawDevicesText(devices), problem), devices) << problem;
    // An empty list also writes text that reads back, as an empty vector rather than a failure.
    EXPECT_EQ(korvane::driver::parseDawDevices(korvane::driver::dawDevicesText({}), problem), std::vector<DawDevice>{});
    std::string many = R"({"devices":[)";
    // i runs from 0 to 32, giving 33 entries with distinct uids, so the refusal of `many` comes
    // from the entry count alone.
    for (int i = 0; i <= 32; ++i)
        many += std::string(i ? "," : "") + R"({"uid":"audio.ravlin.daw.)" + std::to_string(i) + R"(","name":"n","output":"o"})";
    many += "]}";
    // Each text has one flaw: a repeated uid, a missing output, devices as an object, a non-object
    // entry, a torn file, a top-level array, and too many entries.
    for (const std::string& text : {
             std::string(R"({"devices":[{"uid":"audio.ravlin.daw.A","name":"n","output":"o"},)"
                         R"({"uid":"audio.ravlin.daw.A","name":"m","output":"p"}]})"),
             std::string(R"({"devices":[{"uid":"audio.ravlin.daw.A","name":"n"}]})"),
             std::string(R"({"devices":{"uid":"audio.ravlin.daw.A"}})"),
             std::string(R"({"devices":[7]})"),
             std::string(R"({"devices":[{"uid":"audio.ravlin.daw.A","name":"n","output":"o"})"),  // torn
             std::string("[]"),
             many,
         }) {
        SCOPED_TRACE(text.substr(0, 120));
        EXPECT_FALSE(korvane::driver::parseDawDevices(text, problem));
        EXPECT_FALSE(problem.empty());
    }
}

TEST(LeaseRecord, KeepsTheExactTextOrAbsenceAndRefusesOtherValues) {
    using korvane::driver::LeaseRecord;
    std::string problem;
    // Both an empty record and one whose configured text has odd spacing read back equal, so the
    // text is kept byte for byte and not reformatted.
    for (const LeaseRecord& record : {LeaseRecord{}, LeaseRecord{"{ \"name\":  \"usb.if\" }", "usb.if"}})
        EXPECT_EQ(korvane::driver::parseLeaseRecord(korvane::driver::leaseRecordText(record), problem), record);
    // The older form holding only a null configured value is still read, as an empty record.
    EXPECT_EQ(korvane::driver::parseLeaseRecord(R"({"configured":null})", problem), LeaseRecord{})
        << "a record of the earlier form";
    // Each of these is refused, including a null configured with a numeric effective value and a
    // truncated literal.
    for (const char* text : {R"({"configured":"usb.if"})", R"({"configured":7})", R"({})", R"({"configured":"[1]"})",
                             R"({"configured":null,"effective":3})", "nul"})
        EXPECT_FALSE(korvane::driver::parseLeaseRecord(text, problem)) << text;
    // Surrounding whitespace is allowed, but the name must match exactly, and the value must be an
    // object with a name.
    EXPECT_TRUE(korvane::driver::namesKorvaneSink(R"({ "name": "audio.ravlin.stereo.v1" })"));
    EXPECT_FALSE(korvane::driver::namesKorvaneSink(R"({"name":"audio.ravlin.stereo.v1.input"})"));
    EXPECT_FALSE(korvane::driver::namesKorvaneSink(R"("audio.ravlin.stereo.v1")"));
}

// Each test gets a fresh environment root, and the state directory under it does not exist until
// the first write.
class StateDirectoryTest : public ::testing::Test {
protected:
    korvane::test::TestEnvironment environment;
    fs::path path = environment.root() / "state" / "korvane";
    // Declared after path because members are initialised in declaration order and this one reads
    // path.
    StateDirectory state{path};
};

TEST_F(StateDirectoryTest, WritesPrivatelyAndReadsBack) {
    // Reading from a directory that does not exist yet reports absent rather than unusable.
    EXPECT_EQ(state.read("f.json", 100).outcome, StateDirectory::Read::Outcome::absent);
    ASSERT_EQ(state.write("f.json", "first"), "");
    ASSERT_EQ(state.write("f.json", "second"), "");
    const auto read = state.read("f.json", 100);
    EXPECT_EQ(read.outcome, StateDirectory::Read::Outcome::read);
    EXPECT_EQ(read.text, "second");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The directory is created with mode 0700 and the file with mode 0600.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((path / "f.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A single entry shows that the replace-by-write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1) << "a temporary file was left";
    // A directory opened up by someone is made private again before it is used.
    fs::permissions(path, fs::perms::all);
    ASSERT_EQ(state.write("f.json", "third"), "");
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StateDirectoryTest, LinksOversizedFilesAndLinkedDirectoriesAreUnusableAndSetAside) {
    // The size limit is inclusive: 101 bytes is unusable at a limit of 100 but read at a limit of
    // 101.
    ASSERT_EQ(state.write("f.json", std::string(101, 'x')), "");
    EXPECT_EQ(state.read("f.json", 100).outcome, StateDirectory::Read::Outcome::unusable);
    EXPECT_EQ(state.read("f.json", 101).outcome, StateDirectory::Read::Outcome::read);

    const fs::path target = environment.root() / "elsewhere.json";
    writeFile(target, "secret");
    fs::remove(path / "f.json");
    // The file is replaced by a link that points outside the state directory.
    fs::create_symlink(target, path / "f.json");
    const auto read = state.read("f.json", 100);
    EXPECT_EQ(read.outcome, StateDirectory::Read::Outcome::unusable);
    // An unusable read returns no text, so nothing of the link's target reaches the caller.
    EXPECT_TRUE(read.text.empty());
    // setAside renames the entry itself to f.json.bad, so the link moves and its target stays
    // untouched.
    state.setAside("f.json");
    EXPECT_TRUE(fs::is_symlink(path / "f.json.bad"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path / "f.json")));
    // Writing after the link was set aside creates a new file and leaves the target's contents as
    // they were.
    ASSERT_EQ(state.write("f.json", "new"), "");
    EXPECT_EQ(readFile(target), "secret") << "a link was followed";

    const fs::path real = environment.root() / "real";
    fs::create_directories(real);
    const fs::path linked = environment.root() / "linked";
    fs::create_symlink(real, linked);
    // The state path is itself a link to a real directory, and that is refused too.
    StateDirectory throughLink{linked};
    // write returns an empty string on success and error text otherwise; here it fails, and
    // nothing appears in the real directory.
    EXPECT_NE(throughLink.write("f.json", "x"), "");
    EXPECT_FALSE(fs::exists(real / "f.json"));
    EXPECT_EQ(throughLink.read("f.json", 100).outcome, StateDirectory::Read::Outcome::unusable);
}

}  // namespace
