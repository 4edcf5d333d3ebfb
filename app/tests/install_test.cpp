// Installing: `cmake --install` of this build tree into a fresh prefix, as a user would put the
// program into /usr/local or ~/.local, and what the desktop finds there.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::read_file;
using testsupport::TempDir;

const fs::path kEntry = "share/applications/app.vellamor.desktop.desktop";
const fs::path kIconFolder = "share/icons/hicolor/256x256/apps";

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::istringstream in(read_file(file));
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (in_group && eq != std::string::npos && !line.starts_with("#"))
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Width and height from a PNG's IHDR chunk, which always comes first.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

class Install : public testing::Test {
protected:
    void SetUp() override {
        CommandResult r = testsupport::run_command(
            {VELLAMOR_CMAKE, "--install", VELLAMOR_BINARY_DIR, "--prefix", prefix_.path()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    TempDir prefix_;
};

TEST_F(Install, ProgramEntryAndIconWithTheirModes) {
    const fs::path& p = prefix_.path();
    const auto rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
    const auto rwx_rx_rx = rw_r_r | fs::perms::owner_exec | fs::perms::group_exec |
                           fs::perms::others_exec;
    struct Case {
        fs::path installed;
        fs::perms mode;
    };
    const Case cases[] = {
        {"bin/vellamor", rwx_rx_rx},
        {kEntry, rw_r_r},
        {kIconFolder / "vellamor.png", rw_r_r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.string());
        ASSERT_TRUE(fs::is_regular_file(p / c.installed));
        EXPECT_EQ(fs::status(p / c.installed).permissions(), c.mode);
    }
    EXPECT_EQ(read_file(p / kEntry),
              read_file(VELLAMOR_SOURCE_DIR "/assets/app.vellamor.desktop.desktop"));
    EXPECT_EQ(read_file(p / kIconFolder / "vellamor.png"),
              read_file(VELLAMOR_SOURCE_DIR "/assets/vellamor.png"));
}

// The entry names the program and the icon that were installed beside it, the icon has the
// size of the theme folder it went to, and the installed program is the real one: it runs from
// there up to the window, which fails for want of a display.
TEST_F(Install, EntryNamesWhatWasInstalled) {
    const fs::path& p = prefix_.path();
    auto keys = desktop_entry(p / kEntry);
    ASSERT_TRUE(keys.contains("Exec"));
    ASSERT_TRUE(keys.contains("Icon"));
    const std::string exec = keys["Exec"].substr(0, keys["Exec"].find(' '));
    EXPECT_TRUE(fs::is_regular_file(p / "bin" / exec)) << exec;
    const fs::path icon = p / kIconFolder / (keys["Icon"] + ".png");
    ASSERT_TRUE(fs::is_regular_file(icon)) << keys["Icon"];
    EXPECT_EQ(png_size(read_file(icon)), std::make_pair(256u, 256u));

    TempDir data;
    CommandResult r = testsupport::run_command(
        {(p / "bin" / exec).string()},
        {"DISPLAY=", "WAYLAND_DISPLAY=", "PULSE_SERVER=unix:/nonexistent/vellamor-no-audio",
         "XDG_DATA_HOME=" + data.path().string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("falha ao iniciar a janela do Vellamor: "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(data / "Vellamor/index.db"));
}

// desktop-file-validate prints nothing for an entry without errors, warnings or hints.
TEST_F(Install, EntryPassesDesktopFileValidate) {
    CommandResult r =
        testsupport::run_command({"desktop-file-validate", (prefix_.path() / kEntry).string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

} // namespace
