// Tags from files: tags_csv (checked as [[plc.tag]] is, problems named by
// file:line:column), the export read back, range tags, include = [...] and
// the programming software's device-comment exports in their encodings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/device_comments.h"
#include "core/tags_csv.h"

namespace {

using namespace fxgate;
using testing::HasSubstr;

// Fixture giving each test its own scratch directory with a "lines" subdirectory for the include
// test, removed again in TearDown.
class TagFiles : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep concurrent test binaries and separate tests from
        // sharing or deleting each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("fxgate-tags-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "lines");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes in binary mode so CRLF, BOM and non-UTF-8 bytes reach the file exactly as given; an
    // existing file is overwritten, which lets a test swap a file's content and load again.
    std::string put(const std::string& name, const std::string& bytes) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A plant of one PLC with these extra [[plc]] lines.
    LoadResult load(const std::string& plcKeys, const std::string& top = "") {
        return loadConfig(put("plant.toml", top +
                                                "[[plc]]\nname = \"press1\"\nport = "
                                                "\"tcp://127.0.0.1:5020\"\nfamily = \"fx3u\"\n" +
                                                plcKeys));
    }
    // Joins every error, one per line, so HasSubstr searches them all at once and a failed
    // assertion prints the full list.
    static std::string errors(const LoadResult& r) {
        std::string all;
        for (const auto& e : r.errors) {
            all += e.text() + "\n";
        }
        return all;
    }
    std::filesystem::path dir_;
};

TEST_F(TagFiles, SpreadsheetCsvGivesTheSameTagsAsToml) {
    // A BOM, semicolons, a decimal comma, quotes around a delimiter and a
    // quote, a blank line, padding spaces.
    put("tags.csv",
        "\xEF\xBB\xBFName;Device;Type;Scale;Unit;Writable;Description;Min;Max\r\n"
        "temp;D100;int16;0,1;degC;yes;\"Oven; zone \"\"1\"\"\";0;250\r\n"
        "\r\n"
        " run ;M10;;;;;\"Line running\";;\r\n");
    // The semicolon delimiter is what lets "0,1" be read as a decimal comma, giving scale 0.1.
    const LoadResult r = load("tags_csv = \"tags.csv\"\n");
    ASSERT_TRUE(r.config) << errors(r);
    const auto& tags = r.config->plcs[0].tags;
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].name, "temp");
    EXPECT_EQ(tags[0].deviceText, "D100");
    EXPECT_DOUBLE_EQ(tags[0].scale, 0.1);
    EXPECT_TRUE(tags[0].writable);
    // Inside quotes the semicolon is text and each doubled quote becomes one quote.
    EXPECT_EQ(tags[0].description, "Oven; zone \"1\"");
    EXPECT_EQ(*tags[0].max, 250);
    // The padding spaces around " run " are trimmed from the name.
    EXPECT_EQ(tags[1].name, "run");
    // The empty Type column still yields bool, because M10 is a bit device.
    EXPECT_EQ(tags[1].typeText, "bool");
    EXPECT_EQ(tags[1].sourceLine, 4u);  // after the blank line

    // The export reads back to the same tags.
    const std::string exported = tagsCsv(r.config->plcs[0]);
    put("back.csv", exported);
    const LoadResult back = load("tags_csv = \"back.csv\"\n");
    ASSERT_TRUE(back.config) << errors(back) << exported;
    const auto& again = back.config->plcs[0].tags;
    ASSERT_EQ(again.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(again[i].name, tags[i].name);
        EXPECT_EQ(again[i].device, tags[i].device);
        EXPECT_EQ(again[i].typeText, tags[i].typeText);
        EXPECT_EQ(again[i].scale, tags[i].scale);
        EXPECT_EQ(again[i].min, tags[i].min);
        EXPECT_EQ(again[i].writable, tags[i].writable);
        EXPECT_EQ(again[i].description, tags[i].description);
    }
}

TEST_F(TagFiles, EveryBadRowIsNamedByLineAndColumn) {
    struct Case {
        const char* csv;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        {"name,device,scale,writable\n"
         "a,D1,abc,maybe\n"
         "b,D99999,,\n"
         "c,D2,,\n"
         "c,D3,,\n",
         {"tags.csv:2:6: scale: 'abc' is not a number",
          "tags.csv:2:10: writable: 'maybe' is not true or false", "tags.csv:3:3: D99999",
          "tags.csv:5: tag 'c' appears twice"}},
        {"name,device,colour\n", {"tags.csv:1:13: unknown column 'colour'"}},
        {"name,name,device\n", {"tags.csv:1:6: column 'name' appears twice"}},
        {"device,type\nD1,int16\n", {"tags.csv:1:1: the header has no 'name' column"}},
        {"name,device\na,D1,extra\n", {"tags.csv:2:6: this row has 3 fields, the header 2"}},
        {"name,device\n\"a,D1\n", {"tags.csv:2:1: a quoted field has no closing quote"}},
        {"name,device,type\nx,M1,int16\n", {"tags.csv:2:6: device M1 is a bit"}},
        {"name,device,count\nbad name,D1,\n", {"tags.csv:2:1: tag name 'bad name'"}},
        {"name,device\n\xC3\x28,D1\n", {"tags.csv: not valid UTF-8"}},
        {"name,device,description\na,D1,\"two\nlines\"\nb,D99999,\n",
         {"tags.csv:2:6: 'description' must be one line", "tags.csv:4:3: D99999"}},
    };
    // Every case must refuse the whole configuration, and each expected message must carry the
    // CSV's full path, hence the dir_ prefix.
    for (const Case& c : cases) {
        put("tags.csv", c.csv);
        const LoadResult r = load("tags_csv = \"tags.csv\"\n");
        EXPECT_FALSE(r.config) << c.csv;
        for (const char* say : c.says) {
            EXPECT_THAT(errors(r), HasSubstr(std::string(dir_ / "") + say)) << c.csv;
        }
    }
    EXPECT_THAT(errors(load("tags_csv = \"none.csv\"\n")),
                HasSubstr("plant.toml:5: tags_csv 'none.csv': cannot read"));
}

TEST_F(TagFiles, RangeTagsStepByTheirType) {
    // level{i} is int32 and so steps two words (D100, D102, D104); lamp steps Y6, Y7, Y10,
    // skipping 8 and 9; a name without {i} gets _0, _1, _2 appended.
    const LoadResult r = load(R"(
[[plc.tag]]
name = "level{i}"
device = "D100"
type = "int32"
count = 3
description = "Tank {i}"
[[plc.tag]]
name = "lamp"
device = "Y6"
count = 3
)");
    ASSERT_TRUE(r.config) << errors(r);
    std::vector<std::string> got;
    for (const auto& t : r.config->plcs[0].tags) {
        got.push_back(t.name + "=" + t.deviceText + ":" + t.description);
    }
    EXPECT_THAT(
        got, testing::ElementsAre("level0=D100:Tank 0", "level1=D102:Tank 1", "level2=D104:Tank 2",
                                  "lamp_0=Y6:", "lamp_1=Y7:", "lamp_2=Y10:"));
    // count is refused on a bit of a word, on a range that runs past the PLC's devices, and {i} is
    // refused on a tag without count.
    EXPECT_THAT(errors(load("[[plc.tag]]\nname = \"b\"\ndevice = \"D20.3\"\ncount = 2\n")),
                HasSubstr("'count' does not apply to a bit of a word"));
    EXPECT_THAT(errors(load("[[plc.tag]]\nname = \"r\"\ndevice = \"D8510\"\ncount = 4\n")),
                HasSubstr("range tag 'r' runs past the PLC's devices"));
    EXPECT_THAT(errors(load("[[plc.tag]]\nname = \"r{i}\"\ndevice = \"D1\"\n")),
                HasSubstr("'{i}' is for range tags"));
}

TEST_F(TagFiles, IncludedFilesAddPlcsAndNameTheirOwnProblems) {
    // b.toml is written before a.toml, so the expected order below comes from file names, not
    // creation order.
    put("lines/b.toml", "[[plc]]\nname = \"press3\"\nport = \"tcp://127.0.0.1:5022\"\n");
    put("lines/a.toml", "[[plc]]\nname = \"press2\"\nport = \"tcp://127.0.0.1:5021\"\n");
    // A pattern that also matches the configuration itself leaves it out.
    const LoadResult r = load("", "include = [\"lines/*.toml\", \"*.toml\"]\n");
    ASSERT_TRUE(r.config) << errors(r);
    ASSERT_EQ(r.config->plcs.size(), 3u);
    EXPECT_EQ(r.config->plcs[1].name, "press2");  // in name order
    EXPECT_EQ(r.config->plcs[2].name, "press3");

    // The rewritten b.toml holds a top-level table and a duplicate PLC name, so the errors must
    // point into b.toml's own lines rather than plant.toml.
    put("lines/b.toml", "[mqtt]\nhost = \"x\"\n[[plc]]\nname = \"press1\"\nport = \"COM3\"\n");
    const std::string e = errors(load("", "include = [\"lines/*.toml\", \"none/*.toml\"]\n"));
    EXPECT_THAT(e, HasSubstr("plant.toml:1: include 'none/*.toml': no file matches"));
    EXPECT_THAT(e, HasSubstr("lines/b.toml:1: unknown key 'mqtt' in an included file"));
    EXPECT_THAT(e, HasSubstr("lines/b.toml:3: PLC 'press1' appears twice"));
}

TEST_F(TagFiles, DeviceCommentsInEachEncodingBecomeNamedTags) {
    // "ポンプ" (pump) in Shift-JIS, UTF-8 and UTF-16.
    const std::string sjis = "\x83\x7C\x83\x93\x83\x76";
    const std::string utf8 = "\xE3\x83\x9D\xE3\x83\xB3\xE3\x83\x97";
    const std::string body =
        "Device,Comment\nD100,Speed set\nX0,Start PB\nM5," + utf8 + "\nD101,Speed set\nM6,\n";
    // Builds UTF-16LE with a leading FF FE mark; it handles only single bytes and three-byte UTF-8
    // sequences, which is all this body contains.
    auto utf16 = [](const std::string& u8) {
        std::string out = "\xFF\xFE";
        // ASCII and the three katakana of the test, as UTF-16LE.
        for (size_t i = 0; i < u8.size();) {
            const auto c = static_cast<unsigned char>(u8[i]);
            uint32_t cp = c;
            size_t n = 1;
            if (c >= 0xE0) {
                cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(u8[i + 1]) & 0x3Fu) << 6) |
                     (static_cast<unsigned char>(u8[i + 2]) & 0x3Fu);
                n = 3;
            }
            out += static_cast<char>(cp & 0xFF);
            out += static_cast<char>(cp >> 8);
            i += n;
        }
        return out;
    };
    std::string sjisBody = body;
    // Only the comment bytes change; every other byte is ASCII and identical in both bodies.
    sjisBody.replace(sjisBody.find(utf8), utf8.size(), sjis);
    struct Case {
        const char* name;
        std::string bytes;
        const char* encoding;
    };
    const Case cases[] = {
        {"utf-8", body, "auto"},
        {"utf-8 with BOM", "\xEF\xBB\xBF" + body, "auto"},
        {"shift-jis found", sjisBody, "auto"},
        {"shift-jis named", sjisBody, "shift-jis"},
        {"utf-16", utf16(body), "auto"},
        {"utf-16 named, no BOM", utf16(body).substr(2), "utf-16"},
    };
    for (const Case& c : cases) {
        const CommentImport r = importDeviceComments(c.bytes, c.encoding);
        // The message streamed after ASSERT_TRUE is built only when the assertion fails, so
        // problems[0] is read only when a problem exists.
        ASSERT_TRUE(r.problems.empty()) << c.name << ": " << r.problems[0].what;
        std::vector<std::string> got;
        for (const auto& t : r.tags) {
            got.push_back(t.name + "=" + t.device + ":" + t.type + ":" + t.description);
        }
        // Spaces in a comment become underscores; M5's non-ASCII comment leaves the device as its
        // name; M6's empty comment gives no tag; the second "Speed set" gets its device appended
        // and is reported once in renamed.
        EXPECT_THAT(
            got, testing::ElementsAre("Speed_set=D100:int16:Speed set", "Start_PB=X0:bool:Start PB",
                                      "M5=M5:bool:" + utf8, "Speed_set_D101=D101:int16:Speed set"))
            << c.name;
        ASSERT_EQ(r.renamed.size(), 1u) << c.name;
        EXPECT_THAT(r.renamed[0], HasSubstr("'Speed_set' is also line 2's"));
    }
    EXPECT_FALSE(importDeviceComments("Device,Comment\nD1,\xFF\xFE\xFD", "utf-8").problems.empty());
    EXPECT_THAT(importDeviceComments("Device,Comment\nD1,a\nQ9,b\n", "").problems.at(0).what,
                HasSubstr("'Q9' is not a device"));

    // In a plant: the comments fill a known tag's description and add the rest.
    put("comments.csv", "\xEF\xBB\xBF" + body);
    // The explicit tag at D100 takes the comment as its description instead of a new Speed_set
    // tag, so four tags result, and D101 keeps its renamed name.
    const LoadResult r = load(
        "device_comments = \"comments.csv\"\n[[plc.tag]]\nname = \"speed\"\ndevice = \"D100\"\n");
    ASSERT_TRUE(r.config) << errors(r);
    const auto& tags = r.config->plcs[0].tags;
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags[0].name, "speed");
    EXPECT_EQ(tags[0].description, "Speed set");
    EXPECT_EQ(tags[3].name, "Speed_set_D101");
}

}  // namespace
